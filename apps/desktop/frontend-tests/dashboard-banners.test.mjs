// The dashboard's banners and labels (errors, updates, DNS, Farway), where they sit, and the
// title bar's menus.
import { it } from "node:test";
import assert from "node:assert/strict";
import { setScript, eventually, navigatedTo, callsOf } from "./harness.mjs";
import { describeDashboard, status, PEERS, CONNECTED, text, visible } from "./dashboard.mjs";

describeDashboard("dashboard: banners and the title bar", (pages, dashboard) => {
  it("shows the error banners and holds the update banner back under them", async () => {
    const cases = [
      ["revoked", "This device has been revoked by your administrator.", null],
      ["key_mismatch", "Security key mismatch detected. Please re-login to restore connectivity.", "Re-login"],
      ["unauthorized", "Session expired. Please login again.", "Login"],
      ["login_required", "Session expired. Please login again.", "Login"],
    ];
    for (const [code, want, button] of cases) {
      const page = await dashboard(status({ last_error: code, update_available: true, update_version: "2.0.0" }));
      await eventually(() => visible(page, "#error-banner"), "the error banner");
      assert.equal(await text(page, "#error-banner .text"), want);
      assert.equal(await visible(page, "#error-banner button"), button !== null);
      if (button) assert.equal(await text(page, "#error-banner button"), button);
      assert.equal(await visible(page, "#update-banner"), false, "update banner under an error");
      if (code === "revoked") await pages.shot(page, "dashboard-revoked");
      if (code === "key_mismatch") {
        await page.click("#error-banner button");
        await eventually(async () => navigatedTo(page, "login.html"), "login page after re-login");
        await eventually(async () => (await callsOf(page, "Logout")) === 1, "one logout");
        // The fake agent still says signed in, so the sign-in page moves on to the dashboard:
        // closed only once there, not in the middle of that move.
        await eventually(async () => page.navigations.at(-1).endsWith("/index.html"), "the dashboard again");
        await page.waitForLoadState("load");
      }
      await page.context().close();
    }
  });

  it("offers the update as the agent reports it", async () => {
    const cases = [
      [{ update_available: true, update_version: "2.0.0" }, "Torvane v2.0.0 is available.", "Update now"],
      [{ update_available: true, update_state: "failed", update_version: "2.0.0", update_error: "" }, "Torvane v2.0.0 is available.", "Update now"],
      [{ update_available: true, update_state: "failed", update_version: "2.0.0", update_error: "signature <bad>" },
        "Update to v2.0.0 failed: signature <bad>", "Retry"],
      [{ update_state: "downloading" }, "Updating Torvane… the app will restart when the install finishes.", null],
    ];
    for (const [s, want, button] of cases) {
      const page = await dashboard(status({ connection_state: "connected", ...s }), { InstallUpdate: { error: "installer busy" } });
      await eventually(async () => (await text(page, "#update-banner .text")) === want, want);
      assert.equal(await visible(page, "#update-banner button"), button !== null);
      if (button) assert.equal(await text(page, "#update-banner button"), button);
      if (button === "Update now") {
        await pages.shot(page, "dashboard-upgrade");
        await page.click("#update-banner button");
        await eventually(async () => (await text(page, "#update-banner .text")) === "Update failed to start: installer busy", "install failure");
        assert.equal(await page.locator("#update-banner button").isEnabled(), true);
      }
      await page.context().close();
    }
  });

  it("shows the DNS conflict banner and the filtered DNS panel", async () => {
    const page = await dashboard(status({ ...CONNECTED, conflicting_dns_resolvers: ["OtherVPN", "<script>x</script>"],
      dns_resolver_pool_unavailable: true }));
    await eventually(() => visible(page, "#dns-banner"), "the DNS banner");
    assert.equal(await text(page, "#dns-banner .text"), "Another VPN appears to be installing a conflicting DNS rule (OtherVPN, <script>x</script>). " +
      "Internal hostnames may resolve incorrectly. Disable the other VPN to restore reliable DNS.");
    assert.equal(await visible(page, "#dns-pool"), true);
    await pages.shot(page, "dashboard-dns");
    // Under an update banner the conflict banner gives way.
    await setScript(page, { GetStatus: status({ ...CONNECTED, conflicting_dns_resolvers: ["OtherVPN"], update_available: true, update_version: "3.0" }) });
    await eventually(async () => !(await visible(page, "#dns-banner")) && (await visible(page, "#update-banner")), "update over DNS");
    assert.equal(await visible(page, "#dns-pool"), false);
    await page.context().close();
  });

  it("shows the Farway label and turns the globe's view on only when the exit is not in use", async () => {
    const page = await dashboard(status({ ...CONNECTED, exit_node_status: "" }), { FarwayStatus: { value: { state: "active" } } });
    await eventually(() => visible(page, "#farway"), "the FARWAY label");
    assert.equal(await text(page, "#farway"), "FARWAY");
    assert.equal((await page.evaluate(() => Globe.snapshot())).farway, true);
    await page.waitForTimeout(1500); // the globe shrinks gradually; the picture shows the stars
    await pages.shot(page, "dashboard-farway");
    await setScript(page, { GetStatus: status({ ...CONNECTED, exit_node_status: "connected" }) });
    await eventually(async () => !(await page.evaluate(() => Globe.snapshot())).farway, "the view off while the exit is used");
    await setScript(page, { FarwayStatus: { error: "dial pipe: refused" } });
    await eventually(async () => !(await visible(page, "#farway")), "label hidden when the call fails");
    await page.context().close();
  });

  it("keeps every banner above the panels, however many lines it takes", async () => {
    const many = Array.from({ length: 12 }, (_, i) => "Resolver number " + i);
    const cases = [
      ["error", { last_error: "key_mismatch" }, "#error-banner"],
      ["update", { update_available: true, update_version: "2.0.0" }, "#update-banner"],
      ["dns", { conflicting_dns_resolvers: many }, "#dns-banner"],
    ];
    for (const [name, s, banner] of cases) {
      const page = await dashboard(status({ ...CONNECTED, peers: PEERS, ...s }));
      await eventually(() => visible(page, banner), name + " banner");
      await eventually(async () => page.evaluate((sel) => {
        const b = document.querySelector(sel).getBoundingClientRect().bottom;
        return ["#status-panel", ".fabric"].every((p) => document.querySelector(p).getBoundingClientRect().top >= b);
      }, banner), `the panels below the ${name} banner`);
      await pages.shot(page, "dashboard-banner-" + name);
      await page.context().close();
    }
  });

  it("opens settings sections and help from the title bar", async () => {
    const page = await dashboard(status({}));
    await page.hover(".menu:nth-of-type(2) > span");
    await page.click("text=Documentation");
    assert.deepEqual(await page.evaluate(() => window.__fake.opened), ["https://console.torvane.net/docs"]);
    await page.click("#minimise");
    await page.click("#close");
    assert.deepEqual(await page.evaluate(() => window.__fake.shell), ["WindowMinimise"]);
    assert.equal(await page.evaluate(() => window.__fake.count("HideWindow")), 1);
    await page.hover(".menu:nth-of-type(1) > span");
    await page.click("[data-section=preferences]");
    await eventually(async () => page.navigations.some((u) => u.endsWith("settings.html?section=preferences")), "settings");
    await page.context().close();
  });
});
