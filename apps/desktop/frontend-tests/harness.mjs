// The pages as the shell serves them (from a loopback server, so fetches of assets work) in
// headless Chromium, with a fake bridge that answers the bound methods from a script the
// test writes and changes while the page runs.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import os from "node:os";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const frontend = path.resolve(here, "../frontend");
export const chromiumPath = process.env.TORVANE_CHROMIUM || "/usr/bin/chromium";
export const screenshotDir = process.env.TORVANE_PAGE_SCREENSHOTS || path.join(os.tmpdir(), "torvane-page-screenshots");

// Why the page tests cannot run here, or null.
export function unavailable() {
  if (!fs.existsSync(chromiumPath)) return `chromium not found at ${chromiumPath}`;
  try {
    fs.accessSync(path.join(here, "node_modules/playwright-core/package.json"));
  } catch {
    return "playwright-core is not installed (scripts/frontend-deps runs npm ci)";
  }
  return null;
}

const TYPES = { ".html": "text/html", ".css": "text/css", ".svg": "image/svg+xml", ".json": "application/json", ".js": "text/javascript" };

export function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    const file = path.join(frontend, path.normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, ""));
    if (!file.startsWith(frontend) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[path.extname(file)] || "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Runs in the page before its own scripts: window.torvane as the shell builds it, answering
// from window.__fake. An answer is {value} or {error}; {hold: true} keeps the call open
// until the test releases it, for the in-flight cases. A function (set from the page's own
// script) gives the answer from the call's arguments, for a fake that keeps state.
function fakeBridge(script) {
  const fake = {
    script: script || {},
    calls: [],
    held: [],
    opened: [],
    shell: [],
    answer(method, args) {
      fake.calls.push({ method, args });
      // Calls made before a navigation stay countable after it.
      try {
        const all = JSON.parse(sessionStorage.getItem("fake.calls") || "[]");
        all.push(method);
        sessionStorage.setItem("fake.calls", JSON.stringify(all));
      } catch {}
      let a = fake.script[method];
      if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
      if (typeof a === "function") a = a(args);
      if (a === undefined) a = { value: null };
      const settle = () => (a.error !== undefined ? Promise.reject(a.error) : Promise.resolve(JSON.parse(JSON.stringify(a.value ?? null))));
      if (a.hold) return new Promise((resolve) => fake.held.push({ method, resolve })).then(settle);
      return settle();
    },
    release(method) {
      const rest = [];
      for (const h of fake.held) (h.method === method ? h.resolve() : rest.push(h));
      fake.held = rest;
    },
    count(method) {
      return fake.calls.filter((c) => c.method === method).length;
    },
  };
  const names = ["ApplySettings", "CancelUpdate", "CheckForUpdate", "CopyDiagnostics", "CopyText", "ExportDiagnostics",
    "FarwayStatus", "GetSettings", "GetStatus", "GetVersion", "HideWindow", "InstallUpdate", "ListAccounts", "LoginStatus",
    "Logout", "OpenLogsFolder", "Quit", "RefreshPolicy", "SelectExitNode", "SetExitNodeEnabled", "ShowWindow",
    "ShowWindowPath", "Start", "StartLogin", "Stop", "TailLogs"];
  const app = {};
  for (const n of names) app[n] = (...args) => fake.answer(n, args);
  const runtime = {
    BrowserOpenURL: (url) => { fake.opened.push(String(url)); return Promise.resolve(null); },
    WindowMinimise: () => { fake.shell.push("WindowMinimise"); return Promise.resolve(null); },
    WindowStartMove: () => { fake.shell.push("WindowStartMove"); return Promise.resolve(null); },
    WindowHide: () => { fake.shell.push("WindowHide"); return Promise.resolve(null); },
    Quit: () => { fake.shell.push("Quit"); return Promise.resolve(null); },
  };
  window.__fake = fake;
  // Markup run by mistake would call this; the tests check it is never called.
  window.__pwned = [];
  Object.defineProperty(window, "torvane", { value: Object.freeze({ App: Object.freeze(app), runtime: Object.freeze(runtime) }) });
}

export async function launch() {
  const { chromium } = await import("playwright-core");
  // Headless, with no display and no session bus of the machine's.
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: "disabled:", DISPLAY: "" };
  return chromium.launch({ executablePath: chromiumPath, headless: true, env, args: ["--no-sandbox", "--disable-gpu"], timeout: 30000 });
}

export class Pages {
  async start() {
    this.server = await serve();
    this.browser = await launch();
    this.base = `http://127.0.0.1:${this.server.address().port}/`;
    fs.mkdirSync(screenshotDir, { recursive: true });
  }
  async stop() {
    if (this.browser) {
      try {
        await bounded(this.browser.close(), 30000, "closing the browser");
      } catch (e) {
        // Nothing else would end it, and this process would wait on it for ever.
        console.error(`${e.message}: killing it`);
        killChildren();
      }
    }
    if (this.server) await new Promise((r) => this.server.close(r));
  }
  // A page at `file` with the bridge answering from `script`.
  async open(file, script, prepare) {
    const context = await this.browser.newContext({ viewport: { width: 960, height: 600 } });
    if (prepare) await prepare(context);
    // Generous: CI runs these beside the whole build and test load of the machine.
    context.setDefaultTimeout(20000);
    await context.addInitScript(fakeBridge, script);
    // Chromium at times never finishes closing a context whose page began a navigation as the
    // close began (the sign-in page moving on to the dashboard): the case goes on without it,
    // and the browser's own close at the end takes it away.
    const close = context.close.bind(context);
    context.close = () => bounded(close(), 20000, "closing the page").catch((e) => console.error(e.message));
    const page = await context.newPage();
    // Playwright's evaluate has no time limit of its own: a renderer that stops answering
    // would hold the test until CTest kills the whole file, with nothing said.
    const evaluate = page.evaluate.bind(page);
    page.evaluate = (fn, arg) => bounded(evaluate(fn, arg), 20000, "the page's script");
    page.dialogs = [];
    page.on("dialog", (d) => { page.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
    page.navigations = [];
    page.on("framenavigated", (f) => { if (f === page.mainFrame()) page.navigations.push(f.url()); });
    page.errors = [];
    page.on("pageerror", (e) => page.errors.push(String(e)));
    await page.goto(this.base + file);
    return page;
  }
  async shot(page, name) {
    await page.screenshot({ path: path.join(screenshotDir, name + ".png") });
  }
}

// Runs in the page before its own scripts: the page's visibility as the test sets it with
// setHidden, as the window's engine reports a hidden window.
export function hideable() {
  window.__hidden = false;
  Object.defineProperty(document, "hidden", { get: () => window.__hidden });
  Object.defineProperty(document, "visibilityState", { get: () => (window.__hidden ? "hidden" : "visible") });
}
export function setHidden(page, hidden) {
  return page.evaluate((h) => { window.__hidden = h; document.dispatchEvent(new Event("visibilitychange")); }, hidden);
}

// Ends the programs this process started (the browser with its helpers), each with its group.
function killChildren() {
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue;
    }
    // The fields after the command's closing parenthesis: state, parent, group.
    const [, ppid, pgid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (Number(ppid) !== process.pid) continue;
    for (const target of Number(pgid) === Number(entry) ? [-Number(entry), Number(entry)] : [Number(entry)]) {
      try {
        process.kill(target, "SIGKILL");
      } catch {
        /* gone already */
      }
    }
  }
}

// What `promise` gives, or an error naming `what` once ms have passed without an answer.
export function bounded(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not answer in ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Changes the fake's answers while the page runs.
export function setScript(page, patch) {
  return page.evaluate((p) => Object.assign(window.__fake.script, p), patch);
}

// The one bounded wait of these tests: a hang fails with the message.
export async function eventually(pred, what, limitMs = 15000) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      last = await pred();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out after ${limitMs} ms waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// How often a method was called on this tab, across navigations.
export function callsOf(page, method) {
  return page.evaluate((m) => JSON.parse(sessionStorage.getItem("fake.calls") || "[]").filter((x) => x === m).length, method);
}

export function navigatedTo(page, file) {
  return page.navigations.some((u) => new URL(u).pathname.endsWith("/" + file) || u.endsWith(file));
}
