// The dashboard in each of the agent's states: what a user reads and can press, the posture
// denial and the organisation's lock on the controls.
import { it } from "node:test";
import assert from "node:assert/strict";
import { setScript, eventually } from "./harness.mjs";
import { describeDashboard, status, CONNECTED, text, visible } from "./dashboard.mjs";

describeDashboard("dashboard: states", (pages, dashboard) => {
  // Each state as the user sees it: the badge, the status bar, the buttons.
  const STATES = [
    { name: "connected", s: CONNECTED, badge: "Connected", bar: "Connected - gw-fra (eu-central)", tunnel: "100.64.0.7",
      latency: "23 ms", posture: "Compliant", connect: false, disconnect: true },
    { name: "connected-admitted-by-control-plane",
      s: { ...CONNECTED, posture_compliant: true, posture_verdict_source: "control_plane", posture_checks: [{ type: "firewall", passed: false }] },
      badge: "Connected", posture: "Compliant (control plane)", connect: false, disconnect: true },
    { name: "connected-failing-local-checks",
      s: { ...CONNECTED, posture_compliant: false, posture_verdict_source: "local", posture_checks: [{ type: "firewall", passed: false }] },
      badge: "Connected", posture: "Non-Compliant (local checks)", connect: false, disconnect: true },
    { name: "connected-partial-gateways", s: { ...CONNECTED, gateways_total: 3, gateways_connected: 2 }, badge: "Connected (2/3)",
      bar: "Connected · 2/3 Gateways", connect: false, disconnect: true },
    { name: "partial", s: { ...CONNECTED, connection_state: "partial", gateways_total: 3, gateways_connected: 1, connection_subtext: "1 gateway down" },
      badge: "Partial (1/3)", bar: "Partial · 1/3 Gateways Connected · 1 gateway down", connect: false, disconnect: true },
    { name: "connecting", s: { connection_state: "connecting", gateways_total: 2 }, badge: "Connecting", bar: "Connecting to 2 gateways",
      tunnel: "-", latency: "-", posture: "-", connect: false, disconnect: true },
    { name: "reconnecting", s: { connection_state: "reconnecting", last_error: "handshake timed out" }, badge: "Reconnecting",
      bar: "handshake timed out", connect: false, disconnect: true },
    { name: "disconnected", s: { connection_state: "" }, badge: "Disconnected", bar: "Disconnected", tunnel: "-", connect: true, disconnect: false },
    { name: "unreachable", s: { connection_state: "unreachable", gateways_total: 3 }, badge: "Unreachable", bar: "Unreachable · 3 Gateways",
      connect: false, disconnect: true },
    { name: "connection-lost", s: { connection_state: "connection_lost", connection_subtext: "Network changed" }, badge: "Connection Lost",
      bar: "Network changed", connect: false, disconnect: true },
    { name: "managed-no-disconnect", s: { ...CONNECTED, enforced_disable_disconnect: "enforce_on" }, badge: "Connected",
      connect: false, disconnect: false, managed: true },
    { name: "managed-no-connect", s: { connection_state: "disconnected", enforced_auto_connect: "enforce_off" }, badge: "Disconnected",
      connect: false, disconnect: false, managed: true },
  ];
  for (const c of STATES) {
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

  it("shows the posture denial with its remediation cards, as text", async () => {
    const page = await dashboard(status({
      connection_state: "disconnected", access_denied: true,
      access_denial: {
        reason: "posture_violation", failed_count: 2, total_checks: 5, policy_name: "Corp <b>baseline</b>",
        evaluated_at: "not a date", can_self_remediate: true,
        failed_checks: [
          { type: "firewall", remediation: "Turn on the firewall <img src=x onerror=\"window.__pwned.push(1)\">",
            remediation_url: "https://help.example/firewall" },
          { type: "disk_encryption", details: "Disk is not encrypted" },
          { type: "usb_policy" },
        ],
      },
    }));
    await eventually(() => visible(page, "#denial"), "the denial panel");
    assert.equal(await text(page, "#denial-title"), "Access blocked");
    assert.equal(await text(page, "#denial-description"), "2 of 5 security checks failed");
    const cards = await page.locator("#denial-cards .card").allTextContents();
    assert.deepEqual(cards, [
      "FirewallTurn on the firewall <img src=x onerror=\"window.__pwned.push(1)\">Learn more",
      "Disk is not encrypted",
      "usb_policy",
    ]);
    assert.equal(await text(page, "#denial-meta"), "Policy: Corp <b>baseline</b> · Evaluated: not a date");
    assert.equal(await text(page, "#connect"), "Retry connection");
    assert.equal(await visible(page, "#denial-retry"), true);
    await page.click("#denial-cards a");
    assert.deepEqual(await page.evaluate(() => window.__fake.opened), ["https://help.example/firewall"]);
    await pages.shot(page, "dashboard-access-denied");
    // The retry stops and starts the agent.
    await page.click("#denial-retry");
    await eventually(async () => (await page.evaluate(() => window.__fake.calls.map((c) => c.method)
      .filter((m) => m === "Stop" || m === "Start").join(","))) === "Stop,Start", "stop then start");
    await eventually(async () => (await text(page, "#denial-retry")) === "Retry connection", "the retry button back");
    assert.deepEqual(await page.evaluate(() => window.__pwned), []);
    assert.equal(await page.locator("#denial img").count(), 0);
    await page.context().close();
  });

  it("words the denial when it has no description", async () => {
    const cases = [
      [{ failed_checks: [{ type: "firewall" }] }, "1 security check failed"],
      [{ failed_checks: [] }, "Your device does not meet the security requirements."],
      [{ description: "Ask IT", title: "Blocked by policy", failed_checks: [] }, "Ask IT"],
    ];
    for (const [denial, want] of cases) {
      const page = await dashboard(status({ access_denied: true, access_denial: { reason: "posture_violation", ...denial } }));
      await eventually(async () => (await text(page, "#denial-description")) === want, want);
      assert.equal(await visible(page, "#denial-retry"), false);
      await page.context().close();
    }
  });

  it("shows the managed badge when the policy blocks a disconnect", async () => {
    const page = await dashboard(status(CONNECTED), { Stop: { error: "disconnect blocked by device policy" } });
    await eventually(() => visible(page, "#disconnect"), "disconnect");
    // Polls wait from here on. The next one draws the controls from the agent's status, and
    // this one does not carry the policy yet: it would hide the badge again within a second,
    // before a slow check could see it.
    await setScript(page, { GetStatus: { ...status(CONNECTED), hold: true } });
    await page.click("#disconnect");
    await eventually(() => visible(page, "#managed"), "managed badge");
    assert.equal(await visible(page, "#connect"), false);
    await page.context().close();
  });

  it("draws the managed badge's lock without an emoji font", async () => {
    const page = await dashboard(status({ ...CONNECTED, enforced_disable_disconnect: "enforce_on" }));
    await eventually(() => visible(page, "#managed"), "managed badge");
    assert.equal((await text(page, "#managed")).trim(), "Managed by your organization");
    const lock = page.locator("#managed svg");
    assert.equal(await lock.count(), 1);
    const box = await lock.boundingBox();
    assert.ok(box && box.width > 0 && box.height > 0, "the lock takes room beside the text");
    const pictographs = await page.evaluate(() => document.getElementById("managed").innerHTML.match(/\p{Extended_Pictographic}/gu));
    assert.equal(pictographs, null);
    await pages.shot(page, "dashboard-managed");
    await page.context().close();
  });
});
