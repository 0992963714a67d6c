// The dashboard when the control plane denies access for the device's posture.
import { it } from "node:test";
import assert from "node:assert/strict";
import { eventually, setScript } from "./harness.mjs";
import { describeDashboard, status, text, visible } from "./dashboard.mjs";

const DENIAL = {
  reason: "posture_violation", failed_count: 1, total_checks: 3, policy_name: "Corp baseline", evaluated_at: "at one",
  failed_checks: [{ type: "firewall", remediation: "Turn on the firewall", remediation_url: "https://help.example/firewall" }],
};
const denied = (denial) => status({ access_denied: true, access_denial: { ...DENIAL, ...denial } });

describeDashboard("dashboard: posture denial", (pages, dashboard) => {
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

  // A status poll that brings the same denial leaves the cards as they are: one built again
  // under the pointer loses the click that spans the poll. A denial that shows otherwise
  // builds them again.
  it("keeps the remediation cards across polls until what they show changes", async () => {
    const page = await dashboard(denied({}));
    const polls = () => page.evaluate(() => window.__fake.count("GetStatus"));
    // Two more calls: the one between has been answered and drawn.
    const twoPolls = async (what) => {
      const n = await polls();
      await eventually(async () => (await polls()) >= n + 2, what);
    };
    await eventually(() => visible(page, "#denial-cards a"), "the remediation link");

    // A user's press and release with a poll between them.
    const box = await page.locator("#denial-cards a").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await twoPolls("a poll during the click");
    await page.mouse.up();
    assert.deepEqual(await page.evaluate(() => window.__fake.opened), ["https://help.example/firewall"], "the click spanning a poll");

    const cases = [
      { name: "the same denial", denial: {}, rebuilt: false, cards: ["FirewallTurn on the firewallLearn more"] },
      { name: "another evaluation time", denial: { evaluated_at: "at two" }, rebuilt: false,
        cards: ["FirewallTurn on the firewallLearn more"], meta: "Policy: Corp baseline · Evaluated: at two" },
      { name: "another link", rebuilt: true, cards: ["FirewallTurn on the firewallLearn more"],
        denial: { failed_checks: [{ type: "firewall", remediation: "Turn on the firewall", remediation_url: "https://help.example/fw2" }] },
        opens: "https://help.example/fw2" },
      { name: "another check", rebuilt: true, cards: ["FirewallTurn on the firewallLearn more", "Disk is not encrypted"],
        denial: { failed_checks: [{ type: "firewall", remediation: "Turn on the firewall", remediation_url: "https://help.example/fw2" },
                                  { type: "disk_encryption", details: "Disk is not encrypted" }] } },
    ];
    for (const c of cases) {
      const card = await page.$("#denial-cards .card");
      await setScript(page, { GetStatus: denied(c.denial) });
      await twoPolls(c.name);
      assert.equal(await card.evaluate((e) => e.isConnected), !c.rebuilt, `${c.name}: the first card still attached`);
      assert.deepEqual(await page.locator("#denial-cards .card").allTextContents(), c.cards, c.name);
      if (c.meta) assert.equal(await text(page, "#denial-meta"), c.meta, c.name);
      if (c.opens) {
        await page.evaluate(() => { window.__fake.opened = []; });
        await page.click("#denial-cards a");
        assert.deepEqual(await page.evaluate(() => window.__fake.opened), [c.opens], c.name);
      }
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
