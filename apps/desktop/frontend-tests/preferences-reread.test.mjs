// The settings page's preferences after the agent did not answer for a while: read again
// before anything can be saved, and the user's unsaved changes kept when they still apply.
import { it } from "node:test";
import assert from "node:assert/strict";
import { eventually, setScript } from "./harness.mjs";
import { describeSettingsPage, STATUS, OLD, NEW, prefs, text } from "./settings-page.mjs";

describeSettingsPage("settings page preferences: read again", (pages, open) => {
  // An agent that did not answer for a while may come back with other settings (restarted
  // after its configuration changed): the page reads them again, and until it has, a save
  // cannot put back the ones it read before.
  const AWAY = [
    ["stopped", "dial pipe: connect /run/torvane/agent.sock: No such file or directory"],
    ["hung", "the Torvane service did not answer in time"],
  ];
  for (const [how, error] of AWAY) {
    it(`reads the settings again when an agent that ${how} answers again`, async () => {
      const page = await open("settings.html?section=preferences", { GetSettings: { value: OLD }, ApplySettings: { value: null } });
      await eventually(async () => (await prefs(page)).join() === "false,true,info" && !(await page.locator("#save").isDisabled()),
        "the settings read at load");
      const polls = await page.evaluate(() => window.__fake.count("GetStatus"));
      await page.evaluate((e) => Object.assign(window.__fake.script, { GetStatus: { error: e } }), error);
      await eventually(async () => (await page.evaluate(() => window.__fake.count("GetStatus"))) > polls + 1, "a failed poll");
      await page.evaluate((n) => Object.assign(window.__fake.script, { GetSettings: { value: n, hold: true } }), NEW);
      await page.evaluate((s) => Object.assign(window.__fake.script, { GetStatus: s }), STATUS);
      await eventually(async () => (await page.evaluate(() => window.__fake.held.length)) >= 1, "the settings read again");
      assert.equal(await page.locator("#save").isDisabled(), true, "Save before the settings were read again");
      assert.match(await text(page, "#pref-state"), /not known/);
      await page.locator("#save").click({ force: true });
      await setScript(page, { GetSettings: { value: NEW } });
      await page.evaluate(() => window.__fake.release("GetSettings"));
      await eventually(async () => (await prefs(page)).join() === "true,false,debug", "the agent's settings as they are now");
      assert.equal(await text(page, "#pref-state"), "");
      assert.equal(await page.evaluate(() => window.__fake.count("ApplySettings")), 0, "a save of the settings read before");
      await page.click("#save");
      await eventually(async () => (await text(page, "#save-msg")) === "Saved.", "saved");
      assert.deepEqual(await page.evaluate(() => window.__fake.calls.filter((x) => x.method === "ApplySettings").map((x) => x.args)),
        [["debug", null, true, false]]);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }


  // What the user changed and has not saved yet survives an agent that comes back with the
  // settings the page had read.
  it("keeps the user's unsaved changes when the agent's settings did not change meanwhile", async () => {
    const page = await open("settings.html?section=preferences", { GetSettings: { value: OLD } });
    await eventually(async () => (await prefs(page)).join() === "false,true,info", "the settings read at load");
    await page.click("#pref-launch");
    await page.selectOption("#pref-level", "debug");
    const reads = await page.evaluate(() => window.__fake.count("GetSettings"));
    await page.evaluate(() => Object.assign(window.__fake.script, { GetStatus: { error: "the Torvane service did not answer in time" } }));
    await eventually(() => page.locator("#save").isDisabled(), "the settings no longer known");
    await page.evaluate((s) => Object.assign(window.__fake.script, { GetStatus: s }), STATUS);
    await eventually(async () => (await page.evaluate(() => window.__fake.count("GetSettings"))) > reads &&
                                 !(await page.locator("#save").isDisabled()), "the settings read again");
    assert.deepEqual(await prefs(page), [true, true, "debug"]);
    await page.context().close();
  });

});
