// The dashboard's own TopoJSON decoder and globe projection, loaded out of index.html as the
// page runs them, checked against the reference decoder on the real world map.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { createRequire } from "node:module";
import { frontend } from "./harness.mjs";

const require = createRequire(import.meta.url);

function loadDecoder() {
  const html = fs.readFileSync(path.join(frontend, "index.html"), "utf8");
  const m = /<script id="topojson-decoder">([\s\S]*?)<\/script>/.exec(html);
  assert.ok(m, "index.html carries the decoder script");
  const sandbox = { module: { exports: null } };
  vm.runInNewContext(m[1], sandbox);
  return sandbox.module.exports;
}

function referenceRings(topo, name) {
  const { feature } = require("topojson-client");
  const f = feature(topo, topo.objects[name]);
  const rings = [];
  const add = (g) => {
    if (!g) return;
    if (g.type === "Polygon") g.coordinates.forEach((r) => rings.push(r));
    else if (g.type === "MultiPolygon") g.coordinates.forEach((p) => p.forEach((r) => rings.push(r)));
  };
  if (f.type === "FeatureCollection") f.features.forEach((x) => add(x.geometry));
  else add(f.geometry);
  return rings;
}

function sameRings(ours, theirs) {
  assert.equal(ours.length, theirs.length, "ring count");
  ours.forEach((r, i) => {
    assert.equal(r.length, theirs[i].length, `ring ${i} length`);
    r.forEach((p, k) => {
      assert.ok(Math.abs(p[0] - theirs[i][k][0]) < 1e-9 && Math.abs(p[1] - theirs[i][k][1]) < 1e-9,
        `ring ${i} point ${k}: ${p} vs ${theirs[i][k]}`);
    });
  });
}

const T = loadDecoder();
let hasReference = true;
try { require.resolve("topojson-client"); } catch { hasReference = false; }
const mapPath = path.join(frontend, "assets/world-110m.json");

describe("topojson decoder", () => {
  it("decodes the embedded world map as the reference decoder does", { skip: !hasReference || !fs.existsSync(mapPath) ? "topojson-client or the map missing (scripts/frontend-deps)" : false }, () => {
    const topo = JSON.parse(fs.readFileSync(mapPath, "utf8"));
    assert.ok(topo.objects.countries, "a countries object");
    sameRings(T.ringsDegrees(topo), referenceRings(topo, topo.objects.land ? "land" : "countries"));
    const rad = T.rings(topo);
    assert.ok(rad.length > 100);
    assert.ok(rad.every((r) => r.every((p) => Math.abs(p[0]) <= Math.PI + 1e-9 && Math.abs(p[1]) <= Math.PI / 2 + 1e-9)));
  });

  // Hand-made maps for the rules the world map may not exercise.
  const SQUARE_ARCS = [[[0, 0], [10, 0], [0, 10]], [[10, 10], [-10, 0], [0, -10]]];
  const CASES = [
    { name: "quantised, with a transform, negative arc reversed",
      topo: { type: "Topology", transform: { scale: [0.5, 0.25], translate: [-10, 20] }, arcs: SQUARE_ARCS,
              objects: { land: { type: "Polygon", arcs: [[0, 1]] } } } },
    { name: "no transform: plain positions",
      topo: { type: "Topology", arcs: [[[1, 2], [3, 4], [5, 6]], [[5, 6], [1, 2]]],
              objects: { countries: { type: "GeometryCollection", geometries: [
                { type: "Polygon", arcs: [[0, 1]] }, { type: "MultiPolygon", arcs: [[[-1, -2]]] }, { type: "Point", coordinates: [0, 0] }] } } } },
    { name: "land preferred over countries",
      topo: { type: "Topology", arcs: [[[0, 0], [1, 0], [1, 1], [0, 0]], [[2, 2], [3, 2], [3, 3], [2, 2]]],
              objects: { countries: { type: "Polygon", arcs: [[1]] }, land: { type: "Polygon", arcs: [[0]] } } } },
  ];
  for (const c of CASES) {
    it(c.name, { skip: !hasReference ? "topojson-client missing" : false }, () => {
      const name = c.topo.objects.land ? "land" : "countries";
      sameRings(T.ringsDegrees(c.topo), referenceRings(c.topo, name));
    });
  }

  it("leaves a map without land or countries empty", () => {
    assert.equal(T.rings({ type: "Topology", arcs: [], objects: { rivers: { type: "Polygon", arcs: [] } } }).length, 0);
    assert.equal(T.rings({}).length, 0);
  });
});

describe("globe projection", () => {
  const R = 100, cx = 200, cy = 150;
  const D = Math.PI / 180;
  // Longitude 0 faces +x; the screen mirrors x, so it lands left of the centre.
  const CASES = [
    { lon: 0, lat: 0, a: 0, t: 0, want: { x: 100, y: 150, front: false } },
    { lon: 90 * D, lat: 0, a: 0, t: 0, want: { x: 200, y: 150, front: true } },
    { lon: 0, lat: 90 * D, a: 0, t: 0, want: { x: 200, y: 50, front: false } },
    // Tilting by 90° brings the north pole to face the viewer.
    { lon: 0, lat: 90 * D, a: 0, t: 90 * D, want: { x: 200, y: 150, front: true } },
    // Tilting the other way lifts the facing point of the equator to the top of the disc.
    { lon: 90 * D, lat: 0, a: 0, t: -90 * D, want: { x: 200, y: 50, front: true } },
    { lon: 0, lat: 0, a: -90 * D, t: -90 * D, want: { x: 200, y: 50, front: true } },
  ];
  for (const c of CASES) {
    it(`projects (${(c.lon / D).toFixed(0)}°, ${(c.lat / D).toFixed(0)}°) turned ${(c.a / D).toFixed(0)}° tilted ${(c.t / D).toFixed(0)}°`, () => {
      const p = T.project(c.lon, c.lat, c.a, c.t, R, cx, cy);
      assert.ok(Math.abs(p.x - c.want.x) < 1e-9 && Math.abs(p.y - c.want.y) < 1e-9, JSON.stringify(p));
      assert.equal(p.front, c.want.front);
    });
  }
});
