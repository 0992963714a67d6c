// The settings page's Save whose start at logon could not follow, said for as long as that
// may hold.
import { it } from "node:test";
import assert from "node:assert/strict";
import { eventually, setScript } from "./harness.mjs";
import { describeSettingsPage, text } from "./settings-page.mjs";

describeSettingsPage("settings page preferences: saving", (pages, open) => {
  // The service took the save, but this computer's start at logon could not follow: the page
  // says what was saved and what was not, as the program words it, for as long as that may
  // hold: a failed save leaves it standing, and it goes once a save writes the start at logon,
  // or once the switch no longer asks for what could not be done.
  const CAUSE = "open Run key: create registry store: mkdir /home/ada/.config/Torvane: Permission denied";
  const LOGON = [
    { name: "a later save writes it", s: { launch_on_startup: true }, error: "will not start at logon",
      more: [{ error: "cannot clear TLS pins via IPC: remove them from the config file directly" }, { value: null }],
      act: async (page, line) => {
        await page.click("#save");
        await eventually(async () => (await text(page, "#save-msg")) === "Save failed", "the refused save");
        await eventually(async () => (await text(page, "#save-msg")) === line, "the line back after the refused save");
        await page.click("#save");
        await eventually(async () => (await text(page, "#save-msg")) === "Saved.", "the save");
        assert.equal(await page.locator("#save-msg").getAttribute("class"), "msg");
      } },
    { name: "the user turns the switch off", s: { launch_on_startup: true }, error: "will not start at logon",
      act: (page) => page.click("#pref-launch") },
    { name: "the user turns the switch on", s: { launch_on_startup: false }, error: "will still start at logon",
      act: (page) => page.click("#pref-launch") },
    { name: "a change made elsewhere turns the switch off", s: { launch_on_startup: true }, error: "will not start at logon",
      act: (page) => setScript(page, { GetSettings: { value: { launch_on_startup: false } } }) },
    { name: "the organisation's policy decides it", s: { launch_on_startup: true }, error: "will not start at logon",
      act: (page) => setScript(page, { GetSettings: { value: { launch_on_startup: true, enforced_launch_on_startup: "enforce_on" } } }) },
    { name: "the organisation's policy leaves it to the user", s: { launch_on_startup: true, enforced_launch_on_startup: "enforce_on" },
      error: "will not start at logon", act: (page) => setScript(page, { GetSettings: { value: { launch_on_startup: true } } }) },
  ];
  it("tells of a save whose start at logon could not follow for as long as that may hold", async () => {
    const page = await open("settings.html?section=preferences");
    for (const c of LOGON) {
      if (c !== LOGON[0]) await page.reload();  // nothing the user changed in the case before
      const said = "settings saved, but Torvane " + c.error + ": " + CAUSE, line = "S" + said.slice(1);
      await setScript(page, { GetSettings: { value: c.s }, ApplySettings: [{ error: said }, ...(c.more || [{ value: null }])] });
      await eventually(async () => (await page.locator("#pref-launch").isChecked()) === (c.s.launch_on_startup ||
        c.s.enforced_launch_on_startup === "enforce_on") && (await page.locator("#pref-level").inputValue()) === "info", `${c.name}: the settings`);
      await page.click("#save");
      await eventually(async () => (await text(page, "#save-msg")) === line, `${c.name}: the answer to the save`);
      assert.equal(await page.locator("#save-msg").getAttribute("class"), "msg error", c.name);
      if (c === LOGON[0]) await pages.shot(page, "settings-preferences-start-at-logon-not-set");
      // The page reads the settings again and again meanwhile; the cause stands.
      const reads = await page.evaluate(() => window.__fake.count("GetSettings"));
      await eventually(async () => (await page.evaluate(() => window.__fake.count("GetSettings"))) >= reads + 2, `${c.name}: two more reads`);
      assert.equal(await text(page, "#save-msg"), line, c.name);
      await c.act(page, line);
      await eventually(async () => (await text(page, "#save-msg")) === "", `${c.name}: the line gone`);
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
