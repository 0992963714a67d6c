// The settings page's preferences while shown and hidden: changes made elsewhere followed at
// the pace of the poll, nothing asked while hidden, and the user's unsaved changes kept.
import { it } from "node:test";
import assert from "node:assert/strict";
import { eventually, hideable, setHidden, setScript } from "./harness.mjs";
import { describeSettingsPage, SIGNED_IN, VERSION, STATUS, OLD, NEW, prefs, text } from "./settings-page.mjs";

describeSettingsPage("settings page preferences: following the agent", (pages, open) => {
  // While shown, the page follows what changes elsewhere (the command line, the organisation
  // locking and freeing a value) at the pace of its poll; what the user changed stays as the
  // user left it; and a save sends the agent's current value of every field the user did not
  // change, also of one changed a moment before it.
  it("follows the agent's settings while shown, and saves only the user's changes over them", async () => {
    const page = await open("settings.html?section=preferences", { GetSettings: { value: OLD }, ApplySettings: { value: null } });
    const state = async () => [...(await prefs(page)), await page.locator("#pref-auto").isDisabled(), await page.locator("#lock-auto").isVisible()];
    await eventually(async () => (await prefs(page)).join() === "false,true,info", "the settings read at load");
    const elsewhere = [
      ["the level changed elsewhere", { ...OLD, log_level: "debug" }, [false, true, "debug", false, false]],
      ["Auto-connect locked on", { ...OLD, log_level: "debug", auto_connect: false, enforced_auto_connect: "enforce_on" },
        [false, true, "debug", true, true]],
      ["Auto-connect freed", { ...OLD, log_level: "debug", auto_connect: false }, [false, false, "debug", false, false]],
      ["the user's change kept while Auto-connect changes elsewhere", { ...OLD, log_level: "debug", auto_connect: true },
        [true, true, "debug", false, false], () => page.click("#pref-launch")],
    ];
    for (const [what, s, want, user] of elsewhere) {
      if (user) await user();
      await setScript(page, { GetSettings: { value: s } });
      await eventually(async () => JSON.stringify(await state()) === JSON.stringify(want), what);
    }
    // No poll answers, so nothing but the save itself can see the change made now.
    await setScript(page, { GetStatus: { ...STATUS, hold: true } });
    await eventually(async () => (await page.evaluate(() => window.__fake.held.length)) >= 1, "the poll held");
    await page.waitForTimeout(300); // a read already on its way
    await setScript(page, { GetSettings: { value: { ...OLD, log_level: "info", auto_connect: false } } });
    await page.click("#save");
    await eventually(async () => (await text(page, "#save-msg")) === "Saved.", "saved");
    assert.deepEqual(await page.evaluate(() => window.__fake.calls.filter((x) => x.method === "ApplySettings").map((x) => x.args)),
      [["info", null, true, false]]);
    assert.deepEqual(await prefs(page), [true, false, "info"]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });


  // As the dashboard does: a hidden page asks the agent nothing. Shown again, it cannot know
  // what changed meanwhile: it asks at once and reads the settings again, keeping what the
  // user changed and did not save yet when the agent's settings are those it had read.
  it("asks nothing while hidden, and reads again at once when shown", async () => {
    const page = await pages.open("settings.html?section=preferences", { LoginStatus: SIGNED_IN, GetVersion: VERSION, GetStatus: STATUS,
      GetSettings: { value: OLD } }, (ctx) => ctx.addInitScript(hideable));
    await eventually(async () => (await prefs(page)).join() === "false,true,info", "the settings read at load");
    await page.click("#pref-launch");
    await setHidden(page, true);
    await page.waitForTimeout(600); // a call already on its way
    const asked = () => page.evaluate(() => ["GetStatus", "LoginStatus", "GetSettings"].map((m) => window.__fake.count(m)));
    const before = await asked();
    await page.waitForTimeout(3500);
    assert.deepEqual(await asked(), before, "calls while hidden");
    await setHidden(page, false);
    assert.ok((await asked())[0] > before[0], "no poll at once when shown");
    await eventually(async () => (await asked())[2] > before[2] && !(await page.locator("#save").isDisabled()), "the settings read again when shown");
    assert.deepEqual(await prefs(page), [true, true, "info"], "the user's change not saved yet");

    await setHidden(page, true);
    await page.evaluate((n) => Object.assign(window.__fake.script, { GetSettings: { value: n } }), NEW);
    await setHidden(page, false);
    await eventually(async () => (await prefs(page)).join() === "true,false,debug", "the agent's other settings read when shown");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
