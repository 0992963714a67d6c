#!/bin/sh
# Runs the notification-area end-to-end test under its own X server (Xvfb) and its own
# session bus, never the machine's. Exits 77 (skipped) when those tools are missing.
for tool in xvfb-run dbus-run-session dbus-monitor; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/packages/desktop.txt)"
    exit 77
  fi
done
if [ ! -x /usr/lib/notification-daemon/notification-daemon ]; then
  echo "SKIP: notification-daemon is not installed (scripts/packages/desktop.txt)"
  exit 77
fi
exec xvfb-run -a dbus-run-session -- env TORVANE_TRAY_E2E_PRIVATE_SESSION=1 NO_AT_BRIDGE=1 "$@"
