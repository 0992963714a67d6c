// The dashboard's fixture, shared by its test files (one per topic, so that they run side by
// side): scripted agent states, and the page opened against them.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { Pages, eventually, unavailable } from "./harness.mjs";

export const SIGNED_IN = { value: { authorized: true, agent_id: "agent-1" } };

export function status(extra) {
  return { value: { connection_state: "disconnected", gateways_total: 1, gateways_connected: 0, peers: [], ...extra } };
}
export const PEERS = [
  { id: "gw-fra", name: "Frankfurt", region: "eu-central", status: "connected", lat: 50.1, lon: 8.7,
    last_handshake: "12s ago", allowed_ips: ["10.20.0.0/16"], exit_capable: false },
  { id: "exit-ams", name: "Amsterdam exit", region: "eu-west", status: "connected", lat: 52.4, lon: 4.9, exit_capable: true },
  { id: "exit-nyc", name: "New York exit", region: "us-east", status: "connected", lat: 40.7, lon: -74, exit_capable: true },
];
export const CONNECTED = {
  connection_state: "connected", gateways_total: 1, gateways_connected: 1, tunnel_ip: "100.64.0.7", latency_ms: 23,
  session_duration: "5m12s", posture_policy_enabled: true, posture_checks: [{ type: "firewall" }], posture_compliant: true,
  gateway_id: "gw-fra", gateway_region: "eu-central", peers: PEERS.slice(0, 1), agent_lat: 48.1, agent_lon: 11.6,
};

export const text = (page, sel) => page.locator(sel).first().textContent();
export const visible = (page, sel) => page.locator(sel).first().isVisible();

// A suite of dashboard cases in one browser: body(pages, dashboard) declares them, where
// dashboard(statusAnswer, more, waitForPoll) opens the page signed in, GetStatus answered
// with statusAnswer and the calls in `more` as scripted.
export function describeDashboard(name, body) {
  describe(name, { skip: unavailable() || false }, () => {
    const pages = new Pages();
    before(() => pages.start());
    after(() => pages.stop());

    async function dashboard(statusAnswer, more = {}, waitForPoll = true) {
      const page = await pages.open("index.html", {
        LoginStatus: SIGNED_IN, GetVersion: { value: { display: "v1.4.2-DEV" } },
        FarwayStatus: { value: { state: "inactive" } }, GetStatus: statusAnswer, ...more,
      });
      if (waitForPoll) await eventually(async () => (await page.evaluate(() => window.__fake.count("GetStatus"))) >= 1, "the first poll");
      return page;
    }
    body(pages, dashboard);
  });
}

// A case for each of `states` as the user sees it: the badge, the status bar, the buttons.
export function showsStates(pages, dashboard, states) {
  for (const c of states) {
    it(`shows the ${c.name} state`, async () => {
      const page = await dashboard(status(c.s));
      await eventually(async () => (await text(page, "#st-status")) === c.badge, `badge ${c.badge}`);
      if (c.bar) await eventually(async () => (await text(page, "#sb-text")) === c.bar, `status bar ${c.bar}`);
      if (c.tunnel) assert.equal(await text(page, "#st-tunnel"), c.tunnel);
      if (c.latency) assert.equal(await text(page, "#st-latency"), c.latency);
      if (c.posture) assert.equal(await text(page, "#st-posture"), c.posture);
      assert.equal(await visible(page, "#connect"), c.connect, "connect button");
      assert.equal(await visible(page, "#disconnect"), c.disconnect, "disconnect button");
      assert.equal(await visible(page, "#managed"), !!c.managed, "managed badge");
      assert.equal(await text(page, "#sb-version"), "v1.4.2-DEV");
      await pages.shot(page, "dashboard-" + c.name);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
}
