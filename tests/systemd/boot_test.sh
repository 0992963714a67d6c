#!/usr/bin/env bash
# The agent's package under a real systemd: a minimal Debian root of its own (mmdebstrap from
# Debian's packages) booted with systemd-nspawn in a private network namespace. Installing the
# package starts the agent; killed with SIGKILL while its resolver file points at its DNS
# proxy, the unit restarts it and the restarted agent puts the root's own resolver file back;
# its milestones reach the journal; removing the package stops it first. systemd never runs
# over this machine's own files: its boot cleans /tmp and /run.
#   tests/systemd/boot_test.sh BUILD_DIR
# Exits 77 (skipped) where the root cannot be built or booted here. Every wait is bounded.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: boot_test.sh BUILD_DIR}" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root to build and boot a root"
for tool in mmdebstrap systemd-nspawn nsenter dpkg-deb; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d /var/tmp/torvane-boot.XXXXXX)
machine="torvane-boot-$$-$RANDOM"
nspawn=""
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if [ -n "${leader:-}" ]; then
    inside journalctl --no-pager -n 60 >&2 || true
  fi
  exit 1
}

DEB_COMPRESSION=none "$here/../../scripts/package" "$build" "$work/debs" > "$work/debs.txt"
wardend_deb=$(grep '/wardend_' "$work/debs.txt")
# What the agent's package needs, from its own Depends (version constraints aside).
needs=$(dpkg-deb --field "$wardend_deb" Depends | tr ',' '\n' | sed -e 's/(.*)//' -e 's/|.*//' -e 's/[[:space:]]//g' |
  grep -v '^$' | paste -sd, -)

root="$work/root"
rc=0
timeout 240 mmdebstrap --quiet --variant=minbase --include="systemd,systemd-sysv,dbus,$needs" bookworm "$root" \
  > "$work/mmdebstrap.log" 2>&1 || rc=$?
if [ "$rc" -eq 124 ]; then
  skip "mmdebstrap did not build the root within 240 s (a slow mirror or a loaded machine)"
elif [ "$rc" -ne 0 ]; then
  tail -5 "$work/mmdebstrap.log" >&2
  skip "mmdebstrap could not build a Debian root here (no mirror?)"
fi
cp "$wardend_deb" "$root/root/wardend.deb"
echo "$machine" > "$root/etc/hostname"
# The root's own resolver file, which the agent replaces while it steers name resolution.
original=$'# the root\'s own resolver file\nnameserver 192.0.2.53\n'
printf '%s' "$original" > "$root/etc/resolv.conf"

systemd-nspawn --quiet -D "$root" --machine="$machine" --register=no --keep-unit --private-network \
  --resolv-conf=off -b \
  > "$work/console.log" 2>&1 < /dev/null &
nspawn=$!

# The container's init is nspawn's child named systemd (an earlier child is a short-lived
# helper); commands run inside through its namespaces.
leader=""
for _ in $(seq 100); do
  leader=$(ps -o pid=,comm= --ppid "$nspawn" | awk '$2 == "systemd" { print $1; exit }') || true
  [ -n "$leader" ] && break
  kill -0 "$nspawn" 2>/dev/null || { cat "$work/console.log" >&2; skip "systemd-nspawn cannot boot here"; }
  sleep 0.2
done
[ -n "$leader" ] || skip "systemd-nspawn started no init within 20 s"
inside() { nsenter --target "$leader" --mount --uts --ipc --net --pid -- "$@"; }

booted=""
for _ in $(seq 90); do
  state=$(inside systemctl is-system-running 2>/dev/null) || true
  case "$state" in running|degraded) booted=yes; break ;; esac
  sleep 1
done
[ -n "$booted" ] || { cat "$work/console.log" >&2; fail "the root did not finish booting within 90 s (state: ${state:-none})"; }

# prop NAME: one property of the agent's unit.
prop() { inside systemctl show --property="$1" --value TorvaneAgent.service; }
# until LIMIT COMMAND...: true once the command succeeds, false after LIMIT seconds.
until_ok() {
  local limit=$1; shift
  for _ in $(seq $((limit * 5))); do "$@" && return 0; sleep 0.2; done
  return 1
}
active_with_pid_other_than() { [ "$(prop ActiveState)" = active ] && [ "$(prop MainPID)" != 0 ] && [ "$(prop MainPID)" != "$1" ]; }

timeout 120 nsenter --target "$leader" --mount --uts --ipc --net --pid -- dpkg -i /root/wardend.deb > "$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "installing the package failed"; }
[ "$(prop UnitFileState)" = enabled ] || fail "the unit is not enabled after installation: $(prop UnitFileState)"
until_ok 30 active_with_pid_other_than 0 || fail "the agent did not start on installation: $(prop ActiveState)"
until_ok 30 inside test -S /run/torvane/agent.sock || fail "the agent's pipe did not appear"

# What a connected agent leaves when it is killed: its resolver file, naming its DNS proxy on
# 127.0.0.1 (which died with it), and the root's own file kept beside it. (The root has no
# control plane or gateway to connect to; the network tests see a connected agent write it.)
inside mv /etc/resolv.conf /etc/resolv.conf.torvane-previous
inside sh -c 'cat > /etc/resolv.conf' <<'STEERED'
# Torvane Exit DNS
# torvane-rule {f6f0a5c4-6d5b-4d0a-9a3e-7c1b2a8d9e42}
# Written by the Torvane agent while it steers name resolution; the file it replaced
# is kept beside this one and put back when the steering ends.
nameserver 127.0.0.1
STEERED

first=$(prop MainPID)
inside sh -c "kill -KILL $first"  # a minimal root has no kill program
until_ok 30 active_with_pid_other_than "$first" || fail "the unit did not restart the killed agent: $(prop ActiveState)"
[ "$(prop NRestarts)" = 1 ] || fail "restarts counted: $(prop NRestarts)"
until_ok 30 inside test -S /run/torvane/agent.sock || fail "the restarted agent's pipe did not appear"
resolver_restored() {
  [ "$(inside cat /etc/resolv.conf; echo .)" = "$original." ] && inside test ! -e /etc/resolv.conf.torvane-previous
}
until_ok 30 resolver_restored ||
  fail "the restarted agent left the resolver file pointing at the dead proxy: $(inside cat /etc/resolv.conf)
$(inside ls -la /etc/ | grep resolv)"

journal=$(inside journalctl --no-pager -o cat -t TorvaneAgent)
for entry in "service starting" "log file opened successfully"; do
  grep -qxF "$entry" <<<"$journal" || fail "the journal lacks \"$entry\": $journal"
done

timeout 120 nsenter --target "$leader" --mount --uts --ipc --net --pid -- dpkg --purge wardend > "$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "removing the package failed"; }
case "$(prop ActiveState)" in
  inactive|failed) ;;
  *) fail "the agent still runs after the package's removal: $(prop ActiveState)" ;;
esac
inside test ! -e /opt/Torvane/bin/wardend || fail "the agent's program stayed"
grep -q "service stopped" <<<"$(inside journalctl --no-pager -o cat -t TorvaneAgent)" || fail "the agent did not stop cleanly"
echo "PASS"
