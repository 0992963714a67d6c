// The dashboard's globe: what it shows, and how often it draws.
import { it } from "node:test";
import assert from "node:assert/strict";
import { eventually, hideable, setHidden } from "./harness.mjs";
import { describeDashboard, SIGNED_IN, status, PEERS, CONNECTED } from "./dashboard.mjs";

describeDashboard("dashboard: the globe", (pages, dashboard) => {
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
