// The settings page's preferences before the agent has given them, and after it did not
// answer for a while: nothing saved until they are read (again), and the user's unsaved
// changes kept when they still apply.
import { it } from "node:test";
import assert from "node:assert/strict";
import { eventually, setScript } from "./harness.mjs";
import { describeSettingsPage, STATUS, OLD, NEW, prefs, text } from "./settings-page.mjs";

describeSettingsPage("settings page preferences: read again", (pages, open) => {
  // Until the agent has given the user's settings the page does not know them: it shows none,
  // and nothing can be saved that would overwrite them with values the user never chose.
  it("lets nothing be saved until the settings are read", async () => {
    const OWN = { launch_on_startup: true, auto_connect: true, log_level: "debug" };
    // The second read is held until the test has tried to save, so that the settings cannot
    // arrive (and Save come alive) between the test's look and its click.
    const page = await open("settings.html?section=preferences", {
      GetSettings: [{ error: "use of closed network connection" }, { value: OWN, hold: true }], ApplySettings: { value: null } });
    await eventually(async () => (await text(page, "#pref-state")) !== "", "the note that the settings are not known");
    const unknown = async () => ({
      note: await text(page, "#pref-state"), save: await page.locator("#save").isDisabled(),
      launch: await page.locator("#pref-launch").isDisabled(), auto: await page.locator("#pref-auto").isDisabled(),
      level: [await page.locator("#pref-level").isDisabled(), await page.locator("#pref-level").inputValue()],
      switches: await page.evaluate(() => ["pref-launch", "pref-auto"].map((id) => document.getElementById(id).indeterminate)),
    });
    const before = await unknown();
    assert.deepEqual({ ...before, note: undefined }, { note: undefined, save: true, launch: true, auto: true, level: [true, ""], switches: [true, true] });
    assert.match(before.note, /not known/);
    await pages.shot(page, "settings-preferences-unknown");
    // The settings are asked for again until they arrive, and only then can be changed and saved.
    await eventually(async () => (await page.evaluate(() => window.__fake.held.length)) >= 1, "the settings asked for again");
    assert.equal(await page.locator("#save").isDisabled(), true, "Save while the settings are being read");
    await page.locator("#save").click({ force: true });
    // The page goes on reading the settings: later reads answer at once.
    await setScript(page, { GetSettings: { value: OWN } });
    await page.evaluate(() => window.__fake.release("GetSettings"));
    await eventually(async () => (await page.locator("#pref-level").inputValue()) === "debug", "the settings read again");
    assert.equal(await text(page, "#pref-state"), "");
    assert.equal(await page.locator("#save").isDisabled(), false);
    assert.equal(await page.locator("#pref-auto").isChecked(), true);
    assert.equal(await page.evaluate(() => window.__fake.count("ApplySettings")), 0, "a save before the settings were known");
    await page.click("#save");
    await eventually(async () => (await text(page, "#save-msg")) === "Saved.", "saved");
    assert.deepEqual(await page.evaluate(() => window.__fake.calls.filter((x) => x.method === "ApplySettings").map((x) => x.args)),
      [["debug", null, true, true]]);
    await page.context().close();
  });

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
