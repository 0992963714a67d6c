// The dashboard while the agent is connected, to all of its gateways or some: what a user
// reads and can press.
import { describeDashboard, CONNECTED, showsStates } from "./dashboard.mjs";

describeDashboard("dashboard: connected states", (pages, dashboard) => {
  // Each state as the user sees it: the badge, the status bar, the buttons.
  showsStates(pages, dashboard, [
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
  ]);
});
