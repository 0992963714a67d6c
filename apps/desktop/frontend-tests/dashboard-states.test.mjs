// The dashboard while the agent is not connected (on its way, disconnected, unreachable):
// what a user reads and can press.
import { describeDashboard, showsStates } from "./dashboard.mjs";

describeDashboard("dashboard: states", (pages, dashboard) => {
  // Each state as the user sees it: the badge, the status bar, the buttons.
  showsStates(pages, dashboard, [
    { name: "connecting", s: { connection_state: "connecting", gateways_total: 2 }, badge: "Connecting", bar: "Connecting to 2 gateways",
      tunnel: "-", latency: "-", posture: "-", connect: false, disconnect: true },
    { name: "reconnecting", s: { connection_state: "reconnecting", last_error: "handshake timed out" }, badge: "Reconnecting",
      bar: "handshake timed out", connect: false, disconnect: true },
    { name: "disconnected", s: { connection_state: "" }, badge: "Disconnected", bar: "Disconnected", tunnel: "-", connect: true, disconnect: false },
    { name: "unreachable", s: { connection_state: "unreachable", gateways_total: 3 }, badge: "Unreachable", bar: "Unreachable · 3 Gateways",
      connect: false, disconnect: true },
    { name: "connection-lost", s: { connection_state: "connection_lost", connection_subtext: "Network changed" }, badge: "Connection Lost",
      bar: "Network changed", connect: false, disconnect: true },
  ]);
});
