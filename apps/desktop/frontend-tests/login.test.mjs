// The sign-in page: how each way a sign-in can fail reads, and where a success leads.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { Pages, eventually, unavailable, navigatedTo, hideable, setHidden } from "./harness.mjs";

const skip = unavailable();
const SIGNED_OUT = { value: { authorized: false } };

describe("sign-in page", { skip: skip || false }, () => {
  const pages = new Pages();
  before(() => pages.start());
  after(() => pages.stop());

  const open = (script) => pages.open("login.html", { LoginStatus: SIGNED_OUT, ...script });
  const errorLine = (page) => page.locator("#error");

  // The rejection's text decides the message; first match wins.
  const FAILURES = [
    ["dial pipe: connect: no such file or directory", "Torvane service not running. Start the service or reboot, then try again."],
    ["HTTP 403 Forbidden", "Authentication denied by server. Please check your organization settings in the Torvane console."],
    ["context deadline exceeded (Client.Timeout exceeded)", "Connection timed out. Please check your network connection and try again."],
    ["read tcp: i/o timed out", "Connection timed out. Please check your network connection and try again."],
    ["lookup cp.example: no such host", "Cannot reach Torvane server. Please check your network connection."],
    ["x509: certificate signed by unknown authority", "TLS/certificate error. Please check your network for proxy interference."],
    ["pipe broken after 403", "Torvane service not running. Start the service or reboot, then try again."],
    ["device flow <b>refused</b>", "Login failed: device flow <b>refused</b>"],
    ["", "Unable to start login. Please ensure the Torvane service is running."],
  ];
  for (const [error, want] of FAILURES) {
    it(`explains a failed start: ${JSON.stringify(error)}`, async () => {
      const page = await open({ StartLogin: { error } });
      await page.click("#continue");
      await eventually(() => errorLine(page).isVisible(), "the error line");
      assert.equal(await errorLine(page).textContent(), want);
      await eventually(async () => (await page.locator("#continue").textContent()) === "Continue in Browser" &&
                                   (await page.locator("#continue").isEnabled()), "the button back");
      if (error.startsWith("dial pipe")) await pages.shot(page, "login-service-not-running");
      assert.equal(await page.locator("#error b").count(), 0);
      await page.context().close();
    });
  }

  it("fails a start without a device code", async () => {
    const page = await open({ StartLogin: { value: { device_code: "" } } });
    await page.click("#continue");
    await eventually(() => errorLine(page).isVisible(), "the error line");
    assert.equal(await errorLine(page).textContent(), "Login failed: No device code received from service");
    assert.deepEqual(await page.evaluate(() => window.__fake.opened), []);
    await page.context().close();
  });

  it("opens the console's device page with the code", async () => {
    const page = await open({ StartLogin: { value: { device_code: "AB C&D" } }, GetVersion: { value: { display: "v2.1.0" } } });
    await eventually(async () => (await page.locator("#sb-version").textContent()) === "v2.1.0", "the version");
    await pages.shot(page, "login");
    await page.click("#continue");
    await eventually(async () => (await page.evaluate(() => window.__fake.opened)).length === 1, "the browser");
    assert.deepEqual(await page.evaluate(() => window.__fake.opened), ["https://console.torvane.net/device?code=AB%20C%26D"]);
    assert.equal(await errorLine(page).isVisible(), false);
    await page.context().close();
  });

  it("goes to the dashboard when the agent signed in by itself", async () => {
    const page = await open({ StartLogin: { value: { auto_login_succeeded: true } } });
    await page.click("#continue");
    await eventually(async () => navigatedTo(page, "index.html"), "the dashboard");
    await page.context().close();
  });

  it("shows the agent's sign-in error and moves on once signed in", async () => {
    const page = await open({ LoginStatus: [{ error: "dial pipe: refused" }, { value: { authorized: false, error: "expired_token" } },
      { value: { authorized: true, agent_id: "" } }, { value: { authorized: true, agent_id: "agent-9" } }] });
    await eventually(() => errorLine(page).isVisible(), "the error line");
    assert.equal(await errorLine(page).textContent(), "Login failed: expired_token");
    await pages.shot(page, "login-error");
    await eventually(async () => navigatedTo(page, "index.html"), "the dashboard");
    await page.context().close();
  });

  // As the other pages do: a hidden page (its window closed) asks the agent nothing, and asks
  // at once when shown again.
  it("asks nothing while hidden, and at once when shown", async () => {
    const page = await pages.open("login.html", { LoginStatus: SIGNED_OUT }, (ctx) => ctx.addInitScript(hideable));
    const asked = () => page.evaluate(() => window.__fake.count("LoginStatus"));
    await eventually(async () => (await asked()) >= 1, "the first look");
    await setHidden(page, true);
    await page.waitForTimeout(600); // a call already on its way
    const before = await asked();
    await page.waitForTimeout(4500);
    assert.equal(await asked(), before, "calls while hidden");
    await setHidden(page, false);
    assert.ok((await asked()) > before, "no look at once when shown");
    await page.evaluate(() => Object.assign(window.__fake.script, { LoginStatus: { value: { authorized: true, agent_id: "agent-7" } } }));
    await eventually(async () => navigatedTo(page, "index.html"), "the dashboard once signed in");
    await page.context().close();
  });

  it("quits the program from its close button", async () => {
    const page = await open({});
    await page.click("#close");
    await page.click("#minimise");
    assert.deepEqual(await page.evaluate(() => window.__fake.shell), ["Quit", "WindowMinimise"]);
    await page.context().close();
  });

  it("draws at least 320 by 160 star pixels in a very small window", async () => {
    const page = await open({});
    await page.setViewportSize({ width: 200, height: 150 });
    await eventually(async () => {
      const s = await page.evaluate(() => [document.getElementById("stars").width, document.getElementById("stars").height]);
      return s[0] === 320 && s[1] === 160;
    }, "a 320 by 160 canvas");
    await page.context().close();
  });
});
