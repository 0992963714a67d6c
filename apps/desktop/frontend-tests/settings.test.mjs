// The settings page: sections, the rows it fills, and the actions' messages. Its preferences
// are tested in the preferences-*.test.mjs files.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { Pages, eventually, unavailable, navigatedTo } from "./harness.mjs";
import { STATUS, opener, text } from "./settings-page.mjs";

const skip = unavailable();

describe("settings page", { skip: skip || false }, () => {
  const pages = new Pages();
  before(() => pages.start());
  after(() => pages.stop());

  const open = opener(pages);
  const shown = (page) => page.locator("section.shown").getAttribute("id");

  it("opens the section named in the query, remembers it, and falls back to it", async () => {
    const page = await open("settings.html?section=about");
    assert.equal(await shown(page), "about");
    assert.equal(await page.evaluate(() => localStorage.getItem("settings.active")), "about");
    await page.goto(pages.base + "settings.html");
    assert.equal(await shown(page), "about");
    await page.goto(pages.base + "settings.html?section=bogus");
    assert.equal(await shown(page), "about");
    await page.click(".side button[data-section=diagnostics]");
    assert.equal(await page.evaluate(() => localStorage.getItem("settings.active")), "diagnostics");
    await page.context().close();
  });

  it("fills account, compliance and diagnostics rows as text", async () => {
    const page = await open("settings.html?section=account");
    await eventually(async () => (await text(page, "#acc-org")) === "Acme <i>Corp</i>", "the account rows");
    assert.equal(await text(page, "#acc-agent"), "agent-7");
    assert.equal(await page.locator("#acc-org i").count(), 0);
    await eventually(async () => (await text(page, "#sb-text")) === "Connected - gw-fra", "the status bar");
    assert.equal(await text(page, "#dg-bytes"), "1234 / 567");
    assert.equal(await text(page, "#cmp-status"), "Non-Compliant");
    assert.equal(await text(page, "#cmp-sync"), "never");
    await pages.shot(page, "settings-account");
    await page.click(".side button[data-section=compliance]");
    await pages.shot(page, "settings-compliance");
    await page.context().close();
  });

  it("claims no connection before the agent answers, nor while it cannot", async () => {
    const REFUSED = "the Torvane agent accepts connections only from root, members of its administrators group " +
      "(sudo unless TORVANE_IPC_ADMIN_GROUP names another) and the user signed in at this computer's own screen: ask an administrator to add your account to that group, " +
      "then sign in to this computer again";
    const DOWN = "dial pipe: connect /run/torvane/agent.sock: No such file or directory";
    const page = await open("settings.html?section=diagnostics", { GetStatus: { ...STATUS, hold: true } });
    await eventually(async () => (await page.evaluate(() => window.__fake.held.length)) >= 1, "the first poll under way");
    const rows = async () => [await text(page, "#sb-text"), await text(page, "#dg-status"), await text(page, "#dg-tunnel"),
      await text(page, "#dg-bytes"), await page.locator("#sb-dot").getAttribute("class")];
    assert.deepEqual(await rows(), ["Checking status...", "Checking...", "-", "-", "dot grey"]);
    await page.evaluate(() => window.__fake.release("GetStatus"));
    await eventually(async () => (await text(page, "#sb-text")) === "Connected - gw-fra", "the agent's state");
    for (const [error, bar] of [[REFUSED, "No access to the service"], [DOWN, "Service not reachable"]]) {
      await page.evaluate((e) => Object.assign(window.__fake.script, { GetStatus: { error: e } }), error);
      await eventually(async () => (await text(page, "#sb-text")) === bar, bar);
      assert.deepEqual(await rows(), [bar, "Unknown", "-", "-", "dot grey"]);
      assert.equal(await text(page, "#cmp-status"), "-");
    }
    await page.evaluate((s) => Object.assign(window.__fake.script, { GetStatus: s }), STATUS);
    await eventually(async () => (await text(page, "#sb-text")) === "Connected - gw-fra", "the agent's state again");
    assert.equal(await text(page, "#dg-status"), "Connected");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  // As the dashboard does: a failure that says nothing of the agent (a hung agent's time-out)
  // keeps the last status for a few seconds, and then the page no longer claims it.
  it("stops claiming the connection while the agent does not answer", async () => {
    const page = await open("settings.html?section=diagnostics");
    await eventually(async () => (await text(page, "#sb-text")) === "Connected - gw-fra", "the agent's state");
    const polls = await page.evaluate(() => window.__fake.count("GetStatus"));
    await page.evaluate(() => Object.assign(window.__fake.script, { GetStatus: { error: "use of closed network connection" } }));
    await eventually(async () => (await page.evaluate(() => window.__fake.count("GetStatus"))) >= polls + 2, "two failed polls");
    assert.equal(await text(page, "#sb-text"), "Connected - gw-fra", "the last status is kept for a moment");
    await eventually(async () => (await text(page, "#sb-text")) === "Service not answering", "the status of an agent that hangs");
    assert.equal(await text(page, "#dg-status"), "Unknown");
    assert.equal(await text(page, "#dg-tunnel"), "-");
    assert.equal(await page.locator("#sb-dot").getAttribute("class"), "dot grey");
    await page.evaluate((s) => Object.assign(window.__fake.script, { GetStatus: s }), STATUS);
    await eventually(async () => (await text(page, "#sb-text")) === "Connected - gw-fra", "the agent's state again");
    await page.context().close();
  });

  it("reports failed actions and their outcomes", async () => {
    const page = await open("settings.html?section=diagnostics", { ExportDiagnostics: [{ value: "/home/ada/torvane-diag.zip" }, { error: "disk full" }],
      CopyDiagnostics: { error: "no clipboard" }, RefreshPolicy: { error: "offline" }, Logout: { error: "pipe" } });
    await page.click("#export");
    await eventually(async () => (await text(page, "#diag-msg")) === "Diagnostics bundle saved to /home/ada/torvane-diag.zip", "saved path");
    await page.click("#export");
    await eventually(async () => (await text(page, "#diag-msg")) === "Export failed: disk full", "export failure");
    await page.click("#copy-diag");
    await eventually(async () => (await text(page, "#diag-msg")) === "Copy failed: no clipboard", "copy failure");
    await page.click("#ping");
    assert.equal(await text(page, "#diag-output"), "Set a gateway host first.");
    await page.click("#report");
    assert.deepEqual(await page.evaluate(() => window.__fake.opened), ["https://console.torvane.net/support/new"]);
    await pages.shot(page, "settings-diagnostics");
    await page.click(".side button[data-section=compliance]");
    await page.click("#refresh");
    await eventually(async () => (await text(page, "#refresh-msg")) === "Refresh failed", "refresh failure");
    await page.click(".side button[data-section=account]");
    await page.click("#logout");
    await eventually(async () => (await text(page, "#logout-msg")) === "Logout failed", "logout failure");
    await page.context().close();
  });

  it("pings a reachable host whether or not it lets the page read its answer", async () => {
    // Two loopback hosts other than the page's: one answers with a CORS header, one without.
    const listen = (headers) => new Promise((resolve) => {
      const srv = http.createServer((req, res) => { res.writeHead(204, headers); res.end(); });
      srv.listen(0, "127.0.0.1", () => resolve(srv));
    });
    const open_ = await listen({ "access-control-allow-origin": "*" });
    const closed = await listen({});
    const gone = await listen({});
    const gonePort = gone.address().port;
    await new Promise((r) => gone.close(r));
    try {
      const page = await open("settings.html?section=diagnostics");
      const cases = [
        [`http://127.0.0.1:${open_.address().port}`, new RegExp(`^Ping 127\\.0\\.0\\.1:${open_.address().port}: \\d+ ms \\(status 204\\)$`)],
        [`http://127.0.0.1:${closed.address().port}`, new RegExp(`^Ping 127\\.0\\.0\\.1:${closed.address().port}: \\d+ ms \\(reachable\\)$`)],
        [`http://127.0.0.1:${gonePort}`, /^Ping failed$/],
      ];
      for (const [host, want] of cases) {
        await page.fill("#diag-host", host);
        await page.evaluate(() => { document.getElementById("diag-output").textContent = ""; });
        await page.click("#ping");
        await eventually(async () => want.test(await text(page, "#diag-output")), `${host}: ${want}`);
      }
      await page.context().close();
    } finally {
      for (const srv of [open_, closed]) {
        srv.closeAllConnections();
        await new Promise((r) => srv.close(r));
      }
    }
  });

  it("shows the build and copies the version info", async () => {
    const page = await open("settings.html?section=about", { CopyText: { value: null } });
    await eventually(async () => (await text(page, "#ab-commit")) === "0123456789ab", "the build rows");
    assert.equal(await text(page, "#ab-built"), "2026-03-04 05:06 UTC");
    await eventually(async () => (await text(page, "#acc-agent")) === "agent-7", "the kept sign-in");
    await page.click("#copy-version");
    await eventually(async () => (await page.evaluate(() => window.__fake.count("CopyText"))) === 1, "the copy");
    const copied = await page.evaluate(() => window.__fake.calls.find((x) => x.method === "CopyText").args[0]);
    assert.equal(copied, ["Torvane Network v1.4.2-DEV", "Version:      1.4.2", "Commit:       0123456789abcdef0123",
      "Built:        2026-03-04 05:06 UTC", "Platform:     linux/amd64", "Node ID:      agent-7", "Organization: Acme <i>Corp</i>"].join("\n"));
    await page.waitForTimeout(2400); // the mark resolves over 2.2 s
    await pages.shot(page, "settings-about");
    await page.context().close();
  });

  it("copies unknown build values before the version arrives", async () => {
    const page = await open("settings.html?section=about", { GetVersion: { hold: true, value: {} }, LoginStatus: { error: "dial pipe" }, CopyText: { value: null } });
    await page.click("#copy-version");
    await eventually(async () => (await page.evaluate(() => window.__fake.count("CopyText"))) === 1, "the copy");
    const copied = await page.evaluate(() => window.__fake.calls.find((x) => x.method === "CopyText").args[0]);
    assert.ok(copied.split("\n").every((l) => l.endsWith("unknown")), copied);
    await page.context().close();
  });

  it("sends a signed-out user to the sign-in page", async () => {
    const page = await open("settings.html", { LoginStatus: { value: { authorized: true, agent_id: "" } } });
    await eventually(async () => navigatedTo(page, "login.html"), "the sign-in page");
    await page.context().close();
  });
});
