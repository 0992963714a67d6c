// The dashboard under the organisation's lock on its controls.
import { it } from "node:test";
import assert from "node:assert/strict";
import { setScript, eventually } from "./harness.mjs";
import { describeDashboard, status, CONNECTED, text, visible, showsStates } from "./dashboard.mjs";

describeDashboard("dashboard: managed", (pages, dashboard) => {
  // The controls the organisation takes away, as the user sees them.
  showsStates(pages, dashboard, [
    { name: "managed-no-disconnect", s: { ...CONNECTED, enforced_disable_disconnect: "enforce_on" }, badge: "Connected",
      connect: false, disconnect: false, managed: true },
    { name: "managed-no-connect", s: { connection_state: "disconnected", enforced_auto_connect: "enforce_off" }, badge: "Disconnected",
      connect: false, disconnect: false, managed: true },
  ]);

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
