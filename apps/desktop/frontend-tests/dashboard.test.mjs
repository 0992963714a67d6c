// The dashboard against scripted agent states: what a user reads and can press in each.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { Pages, setScript, eventually, unavailable, navigatedTo, callsOf, hideable, setHidden } from "./harness.mjs";

const skip = unavailable();
const SIGNED_IN = { value: { authorized: true, agent_id: "agent-1" } };

function status(extra) {
  return { value: { connection_state: "disconnected", gateways_total: 1, gateways_connected: 0, peers: [], ...extra } };
}
const PEERS = [
  { id: "gw-fra", name: "Frankfurt", region: "eu-central", status: "connected", lat: 50.1, lon: 8.7,
    last_handshake: "12s ago", allowed_ips: ["10.20.0.0/16"], exit_capable: false },
  { id: "exit-ams", name: "Amsterdam exit", region: "eu-west", status: "connected", lat: 52.4, lon: 4.9, exit_capable: true },
  { id: "exit-nyc", name: "New York exit", region: "us-east", status: "connected", lat: 40.7, lon: -74, exit_capable: true },
];
const CONNECTED = {
  connection_state: "connected", gateways_total: 1, gateways_connected: 1, tunnel_ip: "100.64.0.7", latency_ms: 23,
  session_duration: "5m12s", posture_policy_enabled: true, posture_checks: [{ type: "firewall" }], posture_compliant: true,
  gateway_id: "gw-fra", gateway_region: "eu-central", peers: PEERS.slice(0, 1), agent_lat: 48.1, agent_lon: 11.6,
};

const text = (page, sel) => page.locator(sel).first().textContent();
const visible = (page, sel) => page.locator(sel).first().isVisible();

describe("dashboard", { skip: skip || false }, () => {
  const pages = new Pages();
  before(() => pages.start());
  after(() => pages.stop());

  async function dashboard(statusAnswer, more = {}, waitForPoll = true) {
    const page = await pages.open("index.html", {
      LoginStatus: SIGNED_IN, GetVersion: { value: { display: "v1.4.2-DEV" } },
      FarwayStatus: { value: { state: "inactive" } }, GetStatus: statusAnswer, ...more,
    });
    if (waitForPoll) await eventually(async () => (await page.evaluate(() => window.__fake.count("GetStatus"))) >= 1, "the first poll");
    return page;
  }

  // Each state as the user sees it: the badge, the status bar, the buttons.
  const STATES = [
    { name: "connected", s: CONNECTED, badge: "Connected", bar: "Connected - gw-fra (eu-central)", tunnel: "100.64.0.7",
      latency: "23 ms", posture: "Compliant", connect: false, disconnect: true },
    { name: "connected-admitted-by-control-plane",
      s: { ...CONNECTED, posture_compliant: true, posture_verdict_source: "control_plane", posture_checks: [{ type: "firewall", passed: false }] },
      badge: "Connected", posture: "Compliant (control plane)", connect: false, disconnect: true },
    { name: "connected-failing-local-checks",
      s: { ...CONNECTED, posture_compliant: false, posture_verdict_source: "local", posture_checks: [{ type: "firewall", passed: false }] },
      badge: "Connected", posture: "Non-Compliant (local checks)", connect: false, disconnect: true },
    { name: "connected-partial-gateways", s: { ...CONNECTED, gateways_total: 3, gateways_connected: 2 }, badge: "Connected (2/3)",
      bar: "Connected · 2/3 Gateways", connect: false, disconnect: true },
    { name: "partial", s: { ...CONNECTED, connection_state: "partial", gateways_total: 3, gateways_connected: 1, connection_subtext: "1 gateway down" },
      badge: "Partial (1/3)", bar: "Partial · 1/3 Gateways Connected · 1 gateway down", connect: false, disconnect: true },
    { name: "connecting", s: { connection_state: "connecting", gateways_total: 2 }, badge: "Connecting", bar: "Connecting to 2 gateways",
      tunnel: "-", latency: "-", posture: "-", connect: false, disconnect: true },
    { name: "reconnecting", s: { connection_state: "reconnecting", last_error: "handshake timed out" }, badge: "Reconnecting",
      bar: "handshake timed out", connect: false, disconnect: true },
    { name: "disconnected", s: { connection_state: "" }, badge: "Disconnected", bar: "Disconnected", tunnel: "-", connect: true, disconnect: false },
    { name: "unreachable", s: { connection_state: "unreachable", gateways_total: 3 }, badge: "Unreachable", bar: "Unreachable · 3 Gateways",
      connect: false, disconnect: true },
    { name: "connection-lost", s: { connection_state: "connection_lost", connection_subtext: "Network changed" }, badge: "Connection Lost",
      bar: "Network changed", connect: false, disconnect: true },
    { name: "managed-no-disconnect", s: { ...CONNECTED, enforced_disable_disconnect: "enforce_on" }, badge: "Connected",
      connect: false, disconnect: false, managed: true },
    { name: "managed-no-connect", s: { connection_state: "disconnected", enforced_auto_connect: "enforce_off" }, badge: "Disconnected",
      connect: false, disconnect: false, managed: true },
  ];
  for (const c of STATES) {
    it(`shows the ${c.name} state`, async () => {
      const page = await dashboard(status(c.s));
      await eventually(async () => (await text(page, "#st-status")) === c.badge, `badge ${c.badge}`);
      if (c.bar) await eventually(async () => (await text(page, "#sb-text")) === c.bar, `status bar ${c.bar}`);
      if (c.tunnel) assert.equal(await text(page, "#st-tunnel"), c.tunnel);
      if (c.latency) assert.equal(await text(page, "#st-latency"), c.latency);
      if (c.posture) assert.equal(await text(page, "#st-posture"), c.posture);
      assert.equal(await visible(page, "#connect"), c.connect, "connect button");
      assert.equal(await visible(page, "#disconnect"), c.disconnect, "disconnect button");
      assert.equal(await visible(page, "#managed"), !!c.managed, "managed badge");
      assert.equal(await text(page, "#sb-version"), "v1.4.2-DEV");
      await pages.shot(page, "dashboard-" + c.name);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }

  it("shows the posture denial with its remediation cards, as text", async () => {
    const page = await dashboard(status({
      connection_state: "disconnected", access_denied: true,
      access_denial: {
        reason: "posture_violation", failed_count: 2, total_checks: 5, policy_name: "Corp <b>baseline</b>",
        evaluated_at: "not a date", can_self_remediate: true,
        failed_checks: [
          { type: "firewall", remediation: "Turn on the firewall <img src=x onerror=\"window.__pwned.push(1)\">",
            remediation_url: "https://help.example/firewall" },
          { type: "disk_encryption", details: "Disk is not encrypted" },
          { type: "usb_policy" },
        ],
      },
    }));
    await eventually(() => visible(page, "#denial"), "the denial panel");
    assert.equal(await text(page, "#denial-title"), "Access blocked");
    assert.equal(await text(page, "#denial-description"), "2 of 5 security checks failed");
    const cards = await page.locator("#denial-cards .card").allTextContents();
    assert.deepEqual(cards, [
      "FirewallTurn on the firewall <img src=x onerror=\"window.__pwned.push(1)\">Learn more",
      "Disk is not encrypted",
      "usb_policy",
    ]);
    assert.equal(await text(page, "#denial-meta"), "Policy: Corp <b>baseline</b> · Evaluated: not a date");
    assert.equal(await text(page, "#connect"), "Retry connection");
    assert.equal(await visible(page, "#denial-retry"), true);
    await page.click("#denial-cards a");
    assert.deepEqual(await page.evaluate(() => window.__fake.opened), ["https://help.example/firewall"]);
    await pages.shot(page, "dashboard-access-denied");
    // The retry stops and starts the agent.
    await page.click("#denial-retry");
    await eventually(async () => (await page.evaluate(() => window.__fake.calls.map((c) => c.method)
      .filter((m) => m === "Stop" || m === "Start").join(","))) === "Stop,Start", "stop then start");
    await eventually(async () => (await text(page, "#denial-retry")) === "Retry connection", "the retry button back");
    assert.deepEqual(await page.evaluate(() => window.__pwned), []);
    assert.equal(await page.locator("#denial img").count(), 0);
    await page.context().close();
  });

  it("words the denial when it has no description", async () => {
    const cases = [
      [{ failed_checks: [{ type: "firewall" }] }, "1 security check failed"],
      [{ failed_checks: [] }, "Your device does not meet the security requirements."],
      [{ description: "Ask IT", title: "Blocked by policy", failed_checks: [] }, "Ask IT"],
    ];
    for (const [denial, want] of cases) {
      const page = await dashboard(status({ access_denied: true, access_denial: { reason: "posture_violation", ...denial } }));
      await eventually(async () => (await text(page, "#denial-description")) === want, want);
      assert.equal(await visible(page, "#denial-retry"), false);
      await page.context().close();
    }
  });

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

  it("shows the managed badge when the policy blocks a disconnect", async () => {
    const page = await dashboard(status(CONNECTED), { Stop: { error: "disconnect blocked by device policy" } });
    await eventually(() => visible(page, "#disconnect"), "disconnect");
    // Polls wait from here on. The next one draws the controls from the agent's status, and
    // this one does not carry the policy yet: it would hide the badge again within a second,
    // before a slow check could see it.
    await setScript(page, { GetStatus: { ...status(CONNECTED), hold: true } });
    await page.click("#disconnect");
    await eventually(() => visible(page, "#managed"), "managed badge");
    assert.equal(await visible(page, "#connect"), false);
    await page.context().close();
  });

  it("draws the managed badge's lock without an emoji font", async () => {
    const page = await dashboard(status({ ...CONNECTED, enforced_disable_disconnect: "enforce_on" }));
    await eventually(() => visible(page, "#managed"), "managed badge");
    assert.equal((await text(page, "#managed")).trim(), "Managed by your organization");
    const lock = page.locator("#managed svg");
    assert.equal(await lock.count(), 1);
    const box = await lock.boundingBox();
    assert.ok(box && box.width > 0 && box.height > 0, "the lock takes room beside the text");
    const pictographs = await page.evaluate(() => document.getElementById("managed").innerHTML.match(/\p{Extended_Pictographic}/gu));
    assert.equal(pictographs, null);
    await pages.shot(page, "dashboard-managed");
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
        await eventually(() => visible(page, "#disconnect"), "disconnect after the click");
        await setScript(page, { GetStatus: status(c.s) });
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
  it("puts only gateways with coordinates on the globe, and turns without a map", async () => {
    const page = await dashboard(status({ ...CONNECTED, agent_lat: 0, agent_lon: 0,
      peers: [{ id: "a", status: "connected", lat: 0, lon: 0 }, { id: "b", status: "connected", lat: 40, lon: -3 }] }));
    await eventually(async () => (await page.evaluate(() => Globe.snapshot())).state === "connected", "the globe connected");
    const g = await page.evaluate(() => Globe.snapshot());
    assert.equal(g.gateways, 1);
    assert.equal(g.device, false);
    await eventually(async () => (await page.evaluate(() => Globe.snapshot())).coast > 100, "the coastlines");
    await page.context().close();

    // A broken map: the grid and the markers go on, no script error.
    const broken = await pages.open("index.html", { LoginStatus: SIGNED_IN, GetStatus: status(CONNECTED), FarwayStatus: { value: {} } },
      (ctx) => ctx.route("**/world-110m.json", (r) => r.fulfill({ status: 200, body: "{not json" })));
    await eventually(async () => (await broken.evaluate(() => Globe.snapshot())).state === "connected", "the globe connected");
    await broken.waitForTimeout(500);
    assert.equal((await broken.evaluate(() => Globe.snapshot())).coast, 0);
    assert.deepEqual(broken.errors, []);
    await pages.shot(broken, "dashboard-globe-without-map");
    await broken.context().close();
  });
  // A page whose visibility the test sets, and a count of the globe's frames (each starts by
  // clearing the canvas), in all and per canvas.
  async function watchedDashboard(statusAnswer = status({})) {
    return pages.open("index.html", {
      LoginStatus: SIGNED_IN, GetVersion: { value: { display: "v1.4.2-DEV" } },
      FarwayStatus: { value: { state: "inactive" } }, GetStatus: statusAnswer,
    }, async (ctx) => {
      await ctx.addInitScript(hideable);
      await ctx.addInitScript(() => {
        window.__frames = 0;
        window.__draws = {};
        const clear = CanvasRenderingContext2D.prototype.clearRect;
        CanvasRenderingContext2D.prototype.clearRect = function (...a) {
          window.__frames++;
          window.__draws[this.canvas.id] = (window.__draws[this.canvas.id] || 0) + 1;
          return clear.apply(this, a);
        };
      });
    });
  }
  const frames = (page) => page.evaluate(() => window.__frames);

  it("draws the idle globe a few times a second, not at the display's rate", async () => {
    const page = await watchedDashboard();
    await eventually(async () => (await frames(page)) > 0, "the first frame");
    await page.waitForTimeout(3000); // the start-up easing is over
    const before = await frames(page), turn = (await page.evaluate(() => Globe.snapshot())).turn;
    await page.waitForTimeout(3000);
    const drawn = (await frames(page)) - before;
    assert.ok(drawn > 0 && drawn <= 30, `${drawn} frames in 3 s`);
    assert.notEqual((await page.evaluate(() => Globe.snapshot())).turn, turn, "the globe turns");
    await page.context().close();
  });
  it("holds the connected globe's disc still while its markers and arcs beat", async () => {
    const page = await watchedDashboard(status({ ...CONNECTED, gateways_total: 2, gateways_connected: 2, peers: [PEERS[0], PEERS[2]] }));
    // Turned to face the first gateway, done easing, and holding there: its turn stays within
    // a fraction of a pixel (1/1000 of the radius) over half a second.
    await eventually(async () => {
      const g = await page.evaluate(() => Globe.snapshot());
      if (g.state !== "connected" || g.gateways !== 2 || !g.coast || g.moving) return false;
      await page.waitForTimeout(500);
      return Math.abs((await page.evaluate(() => Globe.snapshot())).turn - g.turn) < 0.001;
    }, "the connected globe at rest facing its gateway");
    const draws = () => page.evaluate(() => ({ disc: window.__draws.globe || 0, marks: window.__draws["globe-marks"] || 0 }));
    // What the markers' layer shows: how many pixels are painted, and a digest of them.
    const marks = () => page.evaluate(() => {
      const c = document.getElementById("globe-marks");
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let painted = 0, digest = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i]) { painted++; digest = (digest * 31 + d[i] * 7 + i) | 0; }
      return { painted, digest };
    });
    const before = await draws(), beat = (await page.evaluate(() => Globe.snapshot())).beat;
    // Long enough for many frames: the disc had been drawn again on every one of them.
    await page.waitForTimeout(1500);
    const after = await draws();
    // At most once more, for a last sub-pixel step of the turn.
    assert.ok(after.disc - before.disc <= 1, `the disc was drawn ${after.disc - before.disc} times while its picture held still`);
    assert.ok(after.marks > before.marks, "the markers' layer is drawn again");
    assert.ok((await page.evaluate(() => Globe.snapshot())).beat > beat, "the beat goes on");
    const first = await marks();
    assert.ok(first.painted > 0, "the markers and arcs are drawn");
    await eventually(async () => (await marks()).digest !== first.digest, "the markers and arcs beating");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
  it("neither draws nor polls while hidden, and catches up at once when shown", async () => {
    const page = await watchedDashboard();
    await eventually(async () => (await page.evaluate(() => window.__fake.count("GetStatus"))) >= 1, "the first poll");
    await eventually(async () => (await frames(page)) > 0, "the first frame");
    await setHidden(page, true);
    await page.waitForTimeout(600); // a frame or call already on its way
    const drawn = await frames(page);
    const polls = await page.evaluate(() => window.__fake.count("GetStatus") + window.__fake.count("LoginStatus"));
    await page.waitForTimeout(3500);
    assert.equal(await frames(page), drawn, "frames drawn while hidden");
    assert.equal(await page.evaluate(() => window.__fake.count("GetStatus") + window.__fake.count("LoginStatus")), polls,
      "calls while hidden");

    const statusCalls = await page.evaluate(() => window.__fake.count("GetStatus"));
    await setHidden(page, false);
    assert.ok(await page.evaluate(() => window.__fake.count("GetStatus")) > statusCalls, "no poll at once when shown");
    await eventually(async () => (await frames(page)) > drawn, "frames again once shown");
    await page.context().close();
  });
});
