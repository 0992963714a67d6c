// The settings page's preferences under the organisation's locks: how each shows, what Save
// sends, and that a save never makes the organisation's value the user's.
import { it } from "node:test";
import assert from "node:assert/strict";
import { eventually } from "./harness.mjs";
import { describeSettingsPage, keepSettings, prefs, text } from "./settings-page.mjs";

describeSettingsPage("settings page preferences: locks", (pages, open) => {
  // Each lock as the user sees it, and what Save then sends: nothing for a locked field (an
  // empty level, no switch), whose shown value is the organisation's.
  const LOCKS = [
    { name: "unlocked", s: { launch_on_startup: false, auto_connect: true, log_level: "debug" },
      launch: [false, false], auto: [true, false], level: ["debug", false], sent: ["debug", null, false, true] },
    { name: "locked", s: { launch_on_startup: false, auto_connect: true, log_level: "debug", enforced_launch_on_startup: "enforce_on",
      enforced_auto_connect: "enforce_off", enforced_log_level_override: "info" },
      launch: [true, true], auto: [false, true], level: ["info", true], sent: ["", null, null, null] },
    { name: "level-outside-list", s: { log_level: "info", enforced_log_level_override: "trace" },
      launch: [false, false], auto: [false, false], level: ["", true], sent: ["", null, false, false] },
  ];
  for (const c of LOCKS) {
    it(`shows preferences ${c.name} and saves those the user decides`, async () => {
      const page = await open("settings.html?section=preferences", { GetSettings: { value: c.s }, ApplySettings: { value: null } });
      await eventually(async () => (await page.locator("#pref-launch").isChecked()) === c.launch[0] &&
                                   (await page.locator("#pref-level").inputValue()) === c.level[0], "the loaded settings");
      assert.equal(await page.locator("#pref-launch").isDisabled(), c.launch[1]);
      assert.equal(await page.locator("#pref-auto").isChecked(), c.auto[0]);
      assert.equal(await page.locator("#pref-auto").isDisabled(), c.auto[1]);
      assert.equal(await page.locator("#pref-level").isDisabled(), c.level[1]);
      assert.equal(await page.locator("#lock-auto").isVisible(), c.auto[1]);
      await page.click("#save");
      await eventually(async () => (await text(page, "#save-msg")) === "Saved.", "saved");
      assert.deepEqual(await page.evaluate(() => window.__fake.calls.filter((x) => x.method === "ApplySettings").map((x) => x.args)), [c.sent]);
      await pages.shot(page, "settings-preferences-" + c.name);
      await page.context().close();
    });
  }

  // A save while the organisation locks a field, of a change to another: once the
  // organisation frees the field, it shows the user's own value again, never the
  // organisation's.
  const OWN = { launch_on_startup: false, auto_connect: false, log_level: "info" };
  const SAVED_UNDER_LOCK = [
    { name: "Auto-connect locked on, the level changed", lock: { enforced_auto_connect: "enforce_on" },
      locked: "#pref-auto", change: (page) => page.selectOption("#pref-level", "debug"),
      after: { ...OWN, log_level: "debug" } },
    { name: "the level locked at debug, Auto-connect changed", lock: { enforced_log_level_override: "debug" },
      locked: "#pref-level", change: (page) => page.click("#pref-auto"), after: { ...OWN, auto_connect: true } },
    { name: "start at logon locked on, the level changed", lock: { enforced_launch_on_startup: "enforce_on" },
      locked: "#pref-launch", change: (page) => page.selectOption("#pref-level", "debug"),
      after: { ...OWN, log_level: "debug" } },
  ];
  for (const c of SAVED_UNDER_LOCK) {
    it(`keeps the user's own value of a locked field through a save: ${c.name}`, async () => {
      const page = await open("settings.html?section=preferences");
      await keepSettings(page, { ...OWN }, c.lock);
      await eventually(async () => (await page.locator(c.locked).isDisabled()) && !(await page.locator("#save").isDisabled()),
        "the lock shown");
      await c.change(page);
      await page.click("#save");
      await eventually(async () => (await text(page, "#save-msg")) === "Saved.", "saved");
      assert.deepEqual(await page.evaluate(() => window.__agent.own), c.after, "the user's own settings after the save");
      await page.evaluate(() => { window.__agent.locks = {}; });
      await eventually(async () => !(await page.locator(c.locked).isDisabled()), "the field freed");
      assert.deepEqual(await prefs(page), [c.after.launch_on_startup, c.after.auto_connect, c.after.log_level]);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});
