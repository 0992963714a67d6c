// The settings page's preferences: the organisation's locks, the settings as the agent holds
// them (read again and followed), and what Save sends.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { Pages, eventually, unavailable, hideable, setHidden, setScript } from "./harness.mjs";
import { SIGNED_IN, VERSION, STATUS, opener, text } from "./settings-page.mjs";

const skip = unavailable();

describe("settings page preferences", { skip: skip || false }, () => {
  const pages = new Pages();
  before(() => pages.start());
  after(() => pages.stop());

  const open = opener(pages);

  // Each lock as the user sees it, and what Save then sends.
  const LOCKS = [
    { name: "unlocked", s: { launch_on_startup: false, auto_connect: true, log_level: "debug" },
      launch: [false, false], auto: [true, false], level: ["debug", false], sent: ["debug", null, false, true] },
    { name: "locked", s: { launch_on_startup: false, auto_connect: true, log_level: "debug", enforced_launch_on_startup: "enforce_on",
      enforced_auto_connect: "enforce_off", enforced_log_level_override: "info" },
      launch: [true, true], auto: [false, true], level: ["info", true], sent: ["info", null, true, false] },
    { name: "level-outside-list", s: { log_level: "info", enforced_log_level_override: "trace" },
      launch: [false, false], auto: [false, false], level: ["", true], sent: ["", null, false, false] },
  ];
  for (const c of LOCKS) {
    it(`shows preferences ${c.name} and saves them as shown`, async () => {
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

  // An agent that did not answer for a while may come back with other settings (restarted
  // after its configuration changed): the page reads them again, and until it has, a save
  // cannot put back the ones it read before.
  const OLD = { launch_on_startup: false, auto_connect: true, log_level: "info" };
  const NEW = { launch_on_startup: true, auto_connect: false, log_level: "debug" };
  const prefs = async (page) => [await page.locator("#pref-launch").isChecked(), await page.locator("#pref-auto").isChecked(),
    await page.locator("#pref-level").inputValue()];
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

  // The window's engine draws a list in the system theme's light colours unless the page takes
  // over its drawing, and shows its entries in a light pop-up unless they have a background of
  // their own: the page's light text must stand on its own dark colours in both.
  it("keeps the log level list readable", async () => {
    const page = await open("settings.html?section=preferences");
    const looks = await page.evaluate(() => {
      const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
      const lum = ([r, g, b]) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
        .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
      const contrast = (e, popup) => {
        const st = getComputedStyle(e), bg = rgb(st.backgroundColor);
        // A transparent entry shows the pop-up's own light background.
        const back = bg.length === 4 && bg[3] === 0 ? (popup ? [255, 255, 255] : null) : bg;
        if (!back) return 0;
        const [a, b] = [lum(rgb(st.color)), lum(back)].sort((x, y) => y - x);
        return (a + 0.05) / (b + 0.05);
      };
      const list = document.getElementById("pref-level");
      return { appearance: getComputedStyle(list).appearance, list: contrast(list, false),
               entries: [...list.options].map((o) => contrast(o, true)) };
    });
    assert.equal(looks.appearance, "none", "the engine's themed drawing of the list");
    for (const c of [looks.list, ...looks.entries]) assert.ok(c >= 4.5, `contrast ${c.toFixed(2)} below 4.5: ${JSON.stringify(looks)}`);
    await page.context().close();
  });

  it("draws the lock without an emoji font", async () => {
    const page = await open("settings.html?section=preferences", { GetSettings: { value: { enforced_auto_connect: "enforce_on" } } });
    await eventually(() => page.locator("#lock-auto").isVisible(), "the lock");
    assert.equal(await page.locator("#lock-auto svg").count(), 1);
    assert.equal((await text(page, "#lock-auto")).trim(), "Enforced by organization policy");
    const pictographs = await page.evaluate(() => document.body.innerHTML.match(/\p{Extended_Pictographic}/gu));
    assert.equal(pictographs, null);
    await pages.shot(page, "settings-locked");
    await page.context().close();
  });
});
