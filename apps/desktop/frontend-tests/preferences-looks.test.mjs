// The settings page's preferences as drawn: the log level list in the page's own colours and
// the organisation's lock without an emoji font.
import { it } from "node:test";
import assert from "node:assert/strict";
import { eventually } from "./harness.mjs";
import { describeSettingsPage, text } from "./settings-page.mjs";

describeSettingsPage("settings page preferences: looks", (pages, open) => {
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
