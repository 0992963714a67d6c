// The dashboard while the agent fails, is away, refuses the user or lags behind a click: it
// claims nothing it does not know.
import { it } from "node:test";
import assert from "node:assert/strict";
import { setScript, eventually, navigatedTo } from "./harness.mjs";
import { describeDashboard, SIGNED_IN, status, PEERS, CONNECTED, text, visible } from "./dashboard.mjs";

describeDashboard("dashboard: an agent away, refusing or behind", (pages, dashboard) => {
  it("changes nothing when a poll fails", async () => {
    const page = await dashboard(status({ ...CONNECTED, peers: PEERS }));
    await eventually(async () => (await text(page, "#st-status")) === "Connected", "connected");
    const before = await page.evaluate(() => document.querySelector(".window").innerText);
    const polls = await page.evaluate(() => window.__fake.count("GetStatus"));
    // A hung agent: the program's client gives up on the connection it waited on.
    const HUNG = { error: "use of closed network connection" };
    await setScript(page, { GetStatus: HUNG, LoginStatus: HUNG });
    // Two failures come within the 5 s for which the page keeps the last status.
    await eventually(async () => (await page.evaluate(() => window.__fake.count("GetStatus"))) >= polls + 2, "two failed polls");
    assert.equal(await page.evaluate(() => document.querySelector(".window").innerText), before);
    assert.ok(page.url().endsWith("index.html"), "a failed gate stays on the dashboard");
    // Failures that last stop the page claiming the old status, and say why.
    await eventually(async () => (await text(page, "#error-banner .text")) === "The Torvane service does not answer in time.",
      "the banner of an agent that does not answer");
    const shown = await page.evaluate(() => document.querySelector(".window").innerText);
    assert.doesNotMatch(shown, /\bConnected\b|100\.64\.0\.7|Frankfurt/, `the page still claims what it cannot know:\n${shown}`);
    assert.equal(await text(page, "#st-status"), "Unknown");
    assert.equal(await text(page, "#sb-text"), "Service not answering");
    assert.equal(await visible(page, "#disconnect"), false);
    await setScript(page, { GetStatus: status({ ...CONNECTED, peers: PEERS }) });
    await eventually(async () => (await text(page, "#st-status")) === "Connected", "connected again once the agent answers");
    assert.equal(await visible(page, "#error-banner"), false);
    await page.context().close();
  });

  it("shows that the state is not known before the agent first answers", async () => {
    const page = await dashboard({ ...status(CONNECTED), hold: true }, {}, false);
    await eventually(async () => (await page.evaluate(() => window.__fake.held.length)) >= 1, "the first poll under way");
    const shown = await page.evaluate(() => document.querySelector(".window").innerText);
    assert.doesNotMatch(shown, /Disconnected|No gateways configured|\bConnected\b/, `the page claims a state before it knows one:\n${shown}`);
    assert.equal(await text(page, "#st-status"), "Checking...");
    assert.equal(await text(page, "#sb-text"), "Checking status...");
    assert.equal(await page.locator("#sb-dot").getAttribute("class"), "dot grey");
    assert.equal(await page.locator("#gw-list").innerText(), "Not known yet");
    assert.equal(await visible(page, "#connect"), false, "Connect before the state is known");
    assert.equal(await visible(page, "#disconnect"), false, "Disconnect before the state is known");
    await pages.shot(page, "dashboard-opening");
    await page.evaluate(() => window.__fake.release("GetStatus"));
    await eventually(async () => (await text(page, "#st-status")) === "Connected", "the agent's state once it answers");
    assert.equal(await visible(page, "#disconnect"), true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  // What the program answers, for every call, to a user the agent's access list turns away.
  const REFUSED = "the Torvane agent accepts connections only from root, members of its administrators group " +
    "(sudo unless TORVANE_IPC_ADMIN_GROUP names another) and the user signed in at this computer's own screen: ask an administrator to add your account to that group, " +
    "then sign in to this computer again";
  it("tells a user the agent turns away whom it admits, and claims no connection", async () => {
    const TOLD = "The Torvane agent accepts connections only from root, members of its administrators group " +
      "(sudo unless TORVANE_IPC_ADMIN_GROUP names another) and the user signed in at this computer's own screen: ask an administrator to add your account to that group, " +
      "then sign in to this computer again.";
    const NOT_RUNNING = "Torvane service not running. Start the service or reboot, then try again.";
    const DOWN = { error: "dial pipe: connect /run/torvane/agent.sock: No such file or directory" };
    const all = (answer) => ({ GetStatus: answer, LoginStatus: answer, FarwayStatus: answer, Start: answer });
    const page = await dashboard({ error: REFUSED }, all({ error: REFUSED }));
    const refusedShown = async (what) => {
      await eventually(async () => (await visible(page, "#error-banner")) && (await text(page, "#error-banner .text")) === TOLD, what);
      const shown = await page.evaluate(() => document.querySelector(".window").innerText);
      assert.doesNotMatch(shown, /Disconnected|No gateways configured|\bConnected\b|Checking/, `${what}: the page claims a state:\n${shown}`);
      assert.equal(await text(page, "#st-status"), "Unknown");
      assert.equal(await text(page, "#sb-text"), "No access to the service");
      assert.equal(await page.locator("#gw-list").innerText(), "Not known without access to the service");
      assert.equal(await visible(page, "#error-banner button"), false);
    };
    await refusedShown("the refusal");
    await pages.shot(page, "dashboard-refused");
    await page.click("#connect");
    await eventually(() => visible(page, "#alert"), "the alert");
    assert.equal(await text(page, "#alert .text"), "Connect failed: " + REFUSED);
    await page.click("#alert button");
    await eventually(async () => (await text(page, "#connect")) === "Connect" && (await page.locator("#connect").isEnabled()), "connect again");

    // The agent restarts: while it is away it is not running, and once it is back it still
    // turns this user away, which the next poll shows.
    await setScript(page, all(DOWN));
    await eventually(async () => (await text(page, "#error-banner .text")) === NOT_RUNNING, "the not-running banner");
    await setScript(page, all({ error: REFUSED }));
    await refusedShown("the refusal once the agent is back");

    // Admitted at last: the agent's own state.
    await setScript(page, { ...all(status({ ...CONNECTED, gateways_total: 2, gateways_connected: 2, peers: PEERS.slice(0, 2) })),
      LoginStatus: SIGNED_IN, FarwayStatus: { value: { state: "inactive" } } });
    await eventually(async () => (await text(page, "#st-status")) === "Connected (2/2)", "the agent's state once admitted");
    assert.equal(await visible(page, "#error-banner"), false);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("sends a signed-out user to the sign-in page", async () => {
    const page = await dashboard(status({}), { LoginStatus: { value: { authorized: false } } }, false);
    await eventually(async () => navigatedTo(page, "login.html"), "the sign-in page");
    await page.context().close();
  });

  it("keeps Disconnect away while the agent still reports the old state", async () => {
    const page = await dashboard(status(CONNECTED), { Stop: { hold: true, value: null } });
    await eventually(() => visible(page, "#disconnect"), "disconnect");
    await page.click("#disconnect");
    assert.equal(await text(page, "#disconnect"), "Disconnecting...");
    // While the stop is on its way the agent still says connecting; the button must not come back.
    await setScript(page, { GetStatus: status({ connection_state: "connecting" }) });
    const polls = await page.evaluate(() => window.__fake.count("GetStatus"));
    await eventually(async () => (await page.evaluate(() => window.__fake.count("GetStatus"))) >= polls + 2, "two polls");
    assert.equal(await visible(page, "#disconnect"), false);
    await page.evaluate(() => window.__fake.release("Stop"));
    await eventually(async () => (await visible(page, "#connect")) && (await text(page, "#connect")) === "Connect", "connect back");
    // Still inside the guard's two seconds, a late "connecting" keeps Connect.
    assert.equal(await visible(page, "#disconnect"), false);
    await page.context().close();
  });

  it("reports a failed connect and offers Connect again", async () => {
    const page = await dashboard(status({}), { Start: { error: "no gateways <configured>" } });
    await eventually(() => visible(page, "#connect"), "connect");
    await page.click("#connect");
    // The program's own box, headed by its name, not the web view's headed by the page address.
    await eventually(() => visible(page, "#alert"), "the alert");
    assert.equal(await text(page, "#alert .head"), "Torvane Network");
    assert.equal(await text(page, "#alert .text"), "Connect failed: no gateways <configured>");
    assert.deepEqual(page.dialogs, []);
    await pages.shot(page, "dashboard-connect-failed");
    await page.click("#alert button");
    assert.equal(await visible(page, "#alert"), false);
    await eventually(async () => (await text(page, "#connect")) === "Connect" && (await page.locator("#connect").isEnabled()), "connect again");
    await page.context().close();
  });

  it("says so when the agent is not running, and forgets it once the agent answers", async () => {
    const NOT_RUNNING = "Torvane service not running. Start the service or reboot, then try again.";
    const DOWN = "dial pipe: dial unix /run/torvane/agent.sock: connect: no such file or directory";
    const page = await dashboard({ error: DOWN }, { LoginStatus: { error: DOWN }, Start: { error: DOWN } });
    await eventually(async () => (await visible(page, "#error-banner")) && (await text(page, "#error-banner .text")) === NOT_RUNNING,
      "the not-running banner");
    assert.equal(await visible(page, "#error-banner button"), false);
    await pages.shot(page, "dashboard-agent-not-running");
    await page.click("#connect");
    await eventually(async () => (await text(page, "#connect")) === "Connect" && (await page.locator("#connect").isEnabled()), "connect again");
    assert.deepEqual(page.dialogs, []);
    assert.equal(await visible(page, "#alert"), false, "no box for a stopped agent");
    assert.equal(await text(page, "#error-banner .text"), NOT_RUNNING);
    await setScript(page, { GetStatus: status({}) });
    await eventually(async () => !(await visible(page, "#error-banner")), "the banner gone once the agent answers");
    await page.context().close();
  });

  it("shows no connection while the agent cannot be reached, and the agent's state once it answers", async () => {
    const NOT_RUNNING = "Torvane service not running. Start the service or reboot, then try again.";
    const DOWN = { error: "reconnect failed: dial pipe: dial unix /run/torvane/agent.sock: connect: no such file or directory (original: EOF)" };
    const TWO = { ...CONNECTED, gateways_total: 2, gateways_connected: 2, peers: PEERS.slice(0, 2), exit_node_status: "" };
    // What the page showed before the agent went away: everything that claims a connection.
    const BEFORE = [
      { name: "connected", s: TWO, farway: true },
      // Connected by the user's own click: the button then hidden is still disabled.
      { name: "connected-by-click", s: TWO, before: { connection_state: "disconnected" } },
      { name: "managed", s: { ...TWO, enforced_disable_disconnect: "enforce_on", dns_resolver_pool_unavailable: true } },
      { name: "denied", s: { connection_state: "disconnected", access_denied: true,
        access_denial: { reason: "posture_violation", can_self_remediate: true, failed_checks: [{ type: "firewall" }] } } },
    ];
    for (const c of BEFORE) {
      const page = await dashboard(status(c.before || c.s), { FarwayStatus: { value: { state: c.farway ? "active" : "inactive" } } });
      const badgeBefore = c.s.connection_state === "connected" ? "Connected (2/2)" : "Disconnected";
      if (c.before) {
        await eventually(() => visible(page, "#connect"), "connect");
        await page.click("#connect");
        // The agent connects as it answers the click: a poll that still saw it disconnected
        // would take Disconnect away again before a slow look found it.
        await setScript(page, { GetStatus: status(c.s) });
        await eventually(() => visible(page, "#disconnect"), "disconnect after the click");
      }
      await eventually(async () => (await text(page, "#st-status")) === badgeBefore, badgeBefore);
      if (c.farway) await eventually(() => visible(page, "#farway"), "the FARWAY label");

      await setScript(page, { GetStatus: DOWN, FarwayStatus: DOWN, LoginStatus: DOWN });
      await eventually(async () => (await visible(page, "#error-banner")) && (await text(page, "#error-banner .text")) === NOT_RUNNING,
        `${c.name}: the not-running banner`);
      const shown = await page.evaluate(() => document.querySelector(".window").innerText);
      assert.doesNotMatch(shown, /\bConnected\b|100\.64\.0\.7|2\/2|Gateways|Frankfurt|FARWAY|Managed|Filtered DNS|security check/,
        `${c.name}: the page still claims what it cannot know:\n${shown}`);
      assert.equal(await visible(page, "#disconnect"), false, `${c.name}: a Disconnect that cannot work`);
      assert.equal(await visible(page, "#managed"), false, `${c.name}: the managed badge`);
      assert.equal(await visible(page, "#denial"), false, `${c.name}: the denial panel`);
      assert.equal(await visible(page, "#connect"), true, `${c.name}: Connect`);
      assert.equal(await page.locator("#connect").isEnabled(), true, `${c.name}: Connect enabled`);
      assert.equal(await text(page, "#connect"), "Connect");
      for (const row of ["#st-tunnel", "#st-latency", "#st-session", "#st-posture"]) assert.equal(await text(page, row), "-", row);
      assert.equal(await page.locator("#sb-dot").getAttribute("class"), "dot grey", `${c.name}: the status bar's dot`);
      const globe = await page.evaluate(() => Globe.snapshot());
      assert.equal(globe.state, "idle", `${c.name}: the globe's state`);
      assert.equal(globe.gateways, 0, `${c.name}: the globe's gateways`);
      assert.equal(globe.farway, false, `${c.name}: the globe's Farway view`);
      if (c.name === "connected") await pages.shot(page, "dashboard-agent-gone");

      // The agent is back: the page shows what it says.
      await setScript(page, { GetStatus: status(c.s), FarwayStatus: { value: { state: c.farway ? "active" : "inactive" } }, LoginStatus: SIGNED_IN });
      await eventually(async () => (await text(page, "#st-status")) === badgeBefore, `${c.name}: ${badgeBefore} again`);
      await eventually(async () => !(await visible(page, "#error-banner")), `${c.name}: the banner gone`);
      if (c.name.startsWith("connected")) {
        await eventually(async () => (await text(page, "#sb-text")) === "Connected · 2/2 Gateways", "the status bar again");
        assert.equal(await text(page, "#st-tunnel"), "100.64.0.7");
        assert.equal(await visible(page, "#disconnect"), true);
        await eventually(async () => (await page.evaluate(() => Globe.snapshot())).gateways === 2, "the globe's gateways again");
        await eventually(async () => (await page.locator("#gw-list").innerText()).includes("Frankfurt"), "the gateway list again");
        if (c.farway) await eventually(() => visible(page, "#farway"), "the FARWAY label again");
      }
      if (c.name === "managed") assert.equal(await visible(page, "#managed"), true, "the managed badge again");
      if (c.name === "denied") assert.equal(await visible(page, "#denial"), true, "the denial panel again");
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  });
});
