// The dashboard's gateway list and exit-node controls under each exit policy.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { Pages, setScript, eventually, unavailable } from "./harness.mjs";

const skip = unavailable();
const PEERS = [
  { id: "gw-fra", name: "Frankfurt <img src=x onerror=\"window.__pwned.push('name')\">", region: "eu-central", status: "connected",
    last_handshake: "4s ago", allowed_ips: ["10.1.0.0/16", "10.2.0.0/16"], exit_capable: false },
  { id: "gw-par", name: "", region: "", status: "offline", exit_capable: false },
  { id: "exit-ams", name: "Amsterdam", region: "eu-west", status: "connected", exit_capable: true },
  { id: "exit-dub", name: "Dublin", region: "eu-west", status: "connecting", exit_capable: true },
];
function status(extra) {
  return { value: { connection_state: "connected", gateways_total: 4, gateways_connected: 2, peers: PEERS, ...extra } };
}

describe("gateway list", { skip: skip || false }, () => {
  const pages = new Pages();
  before(() => pages.start());
  after(() => pages.stop());

  async function open(s, more = {}) {
    const page = await pages.open("index.html", { LoginStatus: { value: { authorized: true, agent_id: "a" } },
      FarwayStatus: { value: { state: "inactive" } }, GetStatus: s, ...more });
    await eventually(async () => (await page.locator("#gw-list .gw-item").count()) > 0, "the gateway list");
    return page;
  }
  const items = (page) => page.locator("#gw-list .gw-item").evaluateAll((els) => els.map((e) => ({
    id: e.dataset.id, title: e.querySelector(".title").textContent, sub: e.querySelector(".sub").textContent,
    state: e.querySelector(".state").textContent, chosen: e.classList.contains("chosen"), clickable: e.classList.contains("clickable") })));
  const headings = (page) => page.locator("#gw-list .gw-heading").allTextContents();

  it("lists service and exit gateways with markup as text (optional mode)", async () => {
    const page = await open(status({ exit_node_mode: "optional", exit_node_enabled: true, selected_exit_node_id: "exit-ams", exit_node_id: "exit-ams" }));
    assert.deepEqual(await headings(page), ["Service Gateways", "Exit Node(click to select)On"]);
    assert.deepEqual(await items(page), [
      { id: "gw-fra", title: PEERS[0].name, sub: "eu-central • 4s ago • 2 routes", state: "Connected", chosen: false, clickable: false },
      { id: "gw-par", title: "Unknown Gateway", sub: "No location", state: "Offline", chosen: false, clickable: false },
      { id: "exit-ams", title: "Amsterdam", sub: "eu-west • Internet Traffic", state: "Connected", chosen: true, clickable: true },
      { id: "exit-dub", title: "Dublin", sub: "eu-west • Internet Traffic", state: "Connecting", chosen: false, clickable: true },
    ]);
    assert.equal(await page.locator("#gw-list img").count(), 0);
    assert.deepEqual(await page.evaluate(() => window.__pwned), []);
    await pages.shot(page, "fabric-optional");
    await page.context().close();
  });

  it("highlights the active exit in mode require and offers no controls", async () => {
    const page = await open(status({ exit_node_mode: "require", exit_node_id: "exit-dub", selected_exit_node_id: "exit-ams" }));
    assert.deepEqual(await headings(page), ["Service Gateways", "Exit Node"]);
    const list = await items(page);
    assert.deepEqual(list.filter((i) => i.chosen).map((i) => i.id), ["exit-dub"]);
    assert.ok(list.every((i) => !i.clickable));
    // A connected exit not in use reads "Available".
    assert.equal(list.find((i) => i.id === "exit-ams").state, "Available");
    await pages.shot(page, "fabric-require");
    await page.context().close();
  });

  it("hides exit gateways in mode disallow and with no mode shows them without controls", async () => {
    let page = await open(status({ exit_node_mode: "disallow" }));
    assert.deepEqual(await headings(page), ["Service Gateways"]);
    await pages.shot(page, "fabric-none-disallow");
    await page.context().close();
    page = await open(status({ exit_node_mode: "" }));
    assert.deepEqual(await headings(page), ["Service Gateways", "Exit Node"]);
    assert.equal(await page.locator("#gw-switch").count(), 0);
    await page.context().close();
  });

  it("keeps the list through a reconnect and empties it on disconnect", async () => {
    const page = await open(status({}));
    await setScript(page, { GetStatus: { value: { connection_state: "connecting", peers: [] } } });
    const polls = await page.evaluate(() => window.__fake.count("GetStatus"));
    await eventually(async () => (await page.evaluate(() => window.__fake.count("GetStatus"))) >= polls + 2, "two polls");
    assert.equal(await page.locator("#gw-list .gw-item").count(), 4);
    await setScript(page, { GetStatus: { value: { connection_state: "disconnected", peers: [] } } });
    await eventually(async () => (await page.locator("#gw-list").textContent()) === "No gateways configured", "the empty list");
    await page.context().close();
  });

  it("finds gateways by region, service and exit alike", async () => {
    const page = await open(status({ exit_node_mode: "optional" }));
    await page.click("#gw-search-toggle");
    await page.fill("#gw-search", "EU-W");
    assert.deepEqual((await items(page)).map((i) => i.id), ["exit-ams", "exit-dub"]);
    await page.fill("#gw-search", "central");
    assert.deepEqual((await items(page)).map((i) => i.id), ["gw-fra"]);
    await page.click("#gw-search-toggle");
    assert.equal(await page.locator("#gw-list .gw-item").count(), 4);
    await page.context().close();
  });

  it("selects an exit, holding polls back while the switch runs", async () => {
    const page = await open(status({ exit_node_mode: "optional", exit_node_enabled: true, selected_exit_node_id: "exit-ams" }),
      { SelectExitNode: { hold: true, value: null } });
    // The already selected one does nothing.
    await page.click("#gw-list .gw-item[data-id=exit-ams]");
    assert.equal(await page.evaluate(() => window.__fake.count("SelectExitNode")), 0);
    await page.click("#gw-list .gw-item[data-id=exit-dub]");
    await eventually(async () => (await page.locator("#gw-list .gw-item[data-id=exit-dub] .state").textContent()) === "Switching...", "the spinner");
    assert.deepEqual(await page.evaluate(() => window.__fake.calls.filter((c) => c.method === "SelectExitNode").map((c) => c.args)), [["exit-dub"]]);
    await pages.shot(page, "fabric-switching");
    // Polls during the switch neither redraw nor empty the list (the agent may briefly report
    // no peers while it moves the exit); clicks are ignored.
    await setScript(page, { GetStatus: { value: { connection_state: "disconnected", peers: [], exit_node_mode: "optional" } } });
    const polls = await page.evaluate(() => window.__fake.count("GetStatus"));
    await eventually(async () => (await page.evaluate(() => window.__fake.count("GetStatus"))) >= polls + 2, "two polls");
    assert.equal(await page.locator("#gw-list .gw-item[data-id=exit-dub] .state").textContent(), "Switching...");
    assert.equal(await page.locator("#gw-list .gw-item").count(), 4);
    await page.click("#gw-list .gw-item[data-id=exit-ams]");
    assert.equal(await page.evaluate(() => window.__fake.count("SelectExitNode")), 1);
    await setScript(page, { GetStatus: status({ exit_node_mode: "optional", exit_node_enabled: true, selected_exit_node_id: "exit-dub", exit_node_id: "exit-dub" }) });
    await page.evaluate(() => window.__fake.release("SelectExitNode"));
    await eventually(async () => (await items(page)).find((i) => i.id === "exit-dub").chosen, "the new exit chosen");
    await page.context().close();
  });

  it("turns the exit node off and refuses while it settles", async () => {
    const page = await open(status({ exit_node_mode: "optional", exit_node_enabled: true, selected_exit_node_id: "exit-ams" }),
      { SetExitNodeEnabled: { hold: true, value: null } });
    await page.click("#gw-switch");
    await eventually(async () => (await page.locator("#gw-switch").getAttribute("class")).includes("busy"), "the busy switch");
    await page.click("#gw-switch");
    assert.deepEqual(await page.evaluate(() => window.__fake.calls.filter((c) => c.method === "SetExitNodeEnabled").map((c) => c.args)), [[false]]);
    await setScript(page, { GetStatus: status({ exit_node_mode: "optional", exit_node_enabled: false, exit_node_status: "disconnecting", selected_exit_node_id: "exit-ams" }) });
    await page.evaluate(() => window.__fake.release("SetExitNodeEnabled"));
    await eventually(async () => (await page.locator("#gw-switch").textContent()) === "Disconnecting…", "settling");
    await pages.shot(page, "fabric-settling");
    await page.click("#gw-switch");
    assert.equal(await page.evaluate(() => window.__fake.count("SetExitNodeEnabled")), 1);
    await setScript(page, { GetStatus: status({ exit_node_mode: "optional", exit_node_enabled: false, selected_exit_node_id: "exit-ams" }) });
    await eventually(async () => (await page.locator("#gw-switch").textContent()) === "Off", "the switch off");
    // Chosen but not in use: its connected state reads Available.
    assert.deepEqual((await items(page)).find((i) => i.id === "exit-ams"), { id: "exit-ams", title: "Amsterdam",
      sub: "eu-west • Internet Traffic", state: "Available", chosen: true, clickable: true });
    await page.context().close();
  });
});
