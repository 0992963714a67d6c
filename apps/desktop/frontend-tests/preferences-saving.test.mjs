// The settings page's Save: nothing before the user's settings are known, and a save whose
// start at logon could not follow said for as long as that may hold.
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
});
