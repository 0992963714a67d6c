// What the settings page's test files share (one per topic, so that they run side by side):
// the agent's answers the page reads, and the page opened with them.
import { describe, before, after } from "node:test";
import { Pages, unavailable } from "./harness.mjs";

export const SIGNED_IN = { value: { authorized: true, agent_id: "agent-7", org_name: "Acme <i>Corp</i>", email: "ada@acme.test" } };
export const VERSION = { value: { display: "v1.4.2-DEV", version: "1.4.2", commit: "0123456789abcdef0123", build_date: "2026-03-04T05:06:07Z",
  platform: "linux/amd64" } };
export const STATUS = { value: { connected: true, connection_state: "connected", gateway_id: "gw-fra", tunnel_ip: "100.64.0.7",
  rx_bytes: 1234, tx_bytes: 567, policy_version: "v42", last_policy_sync: "never", posture_policy_enabled: true,
  posture_checks: [{ type: "firewall" }], posture_compliant: false } };

// The user's settings as the page first reads them, and as changed elsewhere meanwhile.
export const OLD = { launch_on_startup: false, auto_connect: true, log_level: "info" };
export const NEW = { launch_on_startup: true, auto_connect: false, log_level: "debug" };

// `file` of the pages, with the answers above and `more` over them.
export function opener(pages) {
  return (file, more = {}) => pages.open(file, { LoginStatus: SIGNED_IN, GetVersion: VERSION, GetStatus: STATUS,
    GetSettings: { value: { launch_on_startup: true, auto_connect: true, log_level: "debug" } }, ...more });
}

export const text = (page, sel) => page.locator(sel).textContent();

// The preferences as shown: launch on startup, Auto-connect, the log level.
export const prefs = async (page) => [await page.locator("#pref-launch").isChecked(), await page.locator("#pref-auto").isChecked(),
  await page.locator("#pref-level").inputValue()];

// A suite of settings page cases in one browser: body(pages, open) declares them, where
// open(file, more) opens the page with the answers above and `more` over them.
export function describeSettingsPage(name, body) {
  describe(name, { skip: unavailable() || false }, () => {
    const pages = new Pages();
    before(() => pages.start());
    after(() => pages.stop());
    body(pages, opener(pages));
  });
}

// An agent that keeps the user's own settings as the pipe's "ApplySettings" reads a request
// (an empty level or an absent switch leaves its value, any other value is stored, locked or
// not), with the organisation's locks laid over them as "GetSettings" answers. Its store and
// locks are window.__agent's, for the test to read and change.
export function keepSettings(page, own, locks) {
  return page.evaluate(([own, locks]) => {
    const agent = (window.__agent = { own, locks });
    Object.assign(window.__fake.script, {
      GetSettings: () => ({ value: { ...agent.own, ...agent.locks } }),
      ApplySettings: ([level, , launch, auto]) => {
        if (level) agent.own.log_level = level;
        if (typeof launch === "boolean") agent.own.launch_on_startup = launch;
        if (typeof auto === "boolean") agent.own.auto_connect = auto;
        return { value: null };
      },
    });
  }, [own, locks]);
}
