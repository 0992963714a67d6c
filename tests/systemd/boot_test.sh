#!/usr/bin/env bash
# Our packages under a real systemd: a minimal Debian root of its own (mmdebstrap from Debian's
# packages) booted with systemd-nspawn in a private network namespace. Installing the packages
# with apt starts the agent and puts the commands on the PATH of a login shell; the unit also
# answers to the package's name; the unit is ready only once the agent's pipe takes
# connections, start after start; a stop's signal reaches the agent and not the helpers it
# runs; killed with SIGKILL while its resolver file points at its DNS proxy, the unit restarts
# it and the restarted agent puts the root's own resolver file back; its milestones reach the
# journal. Under a device policy that enforces tamper protection and the kill switch, systemd
# refuses a stop from the moment the agent's start returns, and the agent raises the switch
# itself from the cached policy (the root has no netbase); a stop sent while it starts, which
# systemd accepts, ends it at once with the switch kept raised; an upgrade
# to a newer package needs no token and runs the new program, the switch up throughout.
# Removing all three packages without the uninstall token is refused with a message whose
# commands (the token typed, on no command line) then finish the removal; that removal ends
# the agent, which refuses to stop, and leaves none of its firewall tables, data or runtime
# files; an installation again is not held by the old token. Last, the root powers off under
# tamper protection: the agent stops for the shutdown at once. systemd never runs over this
# machine's own files: its boot cleans /tmp and /run. The packages are those listed in
# $TORVANE_TEST_PACKAGES/debs.txt (the test run's fixture, tests/build_packages.sh), and the
# root is unpacked from $TORVANE_TEST_BOOT_ROOT (the fixture boot_root,
# tests/systemd/build_root.sh); run by hand, the test makes both itself.
#   tests/systemd/boot_test.sh BUILD_DIR
# Exits 77 (skipped) where the root cannot be built or booted here. Every wait is bounded.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: boot_test.sh BUILD_DIR}" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root to build and boot a root"
for tool in systemd-nspawn nsenter unshare dpkg-deb tar; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
# The root lives in memory, on a file system of the test's own in a mount namespace of its
# own, which takes the file system with it however the test ends: deleting the root's ten
# thousand files from this machine's disk took longer than everything the test does in it.
if [ -z "${TORVANE_BOOT_TEST_MOUNTS:-}" ]; then
  TORVANE_BOOT_TEST_MOUNTS=own exec unshare --mount --propagation private "$BASH" "$0" "$@"
fi

work=$(mktemp -d /var/tmp/torvane-boot.XXXXXX)
machine="torvane-boot-$$-$RANDOM"
nspawn=""
own_cgroups=()
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  # What the container's systemd left of its cgroups, once nothing runs in them.
  local cg
  for cg in "${own_cgroups[@]}"; do
    [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} \; 2>/dev/null
  done
  umount "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mount -t tmpfs -o mode=0700,size=2g torvane-boot "$work" || skip "cannot mount a file system of its own for the root"

fail() {
  echo "FAIL: $*" >&2
  if [ -n "${leader:-}" ]; then
    inside journalctl --no-pager -n 60 >&2 || true
  fi
  exit 1
}

cached_policy="$build/tests/cached_policy"
[ -x "$cached_policy" ] || skip "$cached_policy is not built"
packages=${TORVANE_TEST_PACKAGES:-}
if [ -z "$packages" ]; then
  "$here/../build_packages.sh" "$build" "$work/debs" > /dev/null
  packages=$work/debs
fi
wardend_deb=$(grep '/wardend_' "$packages/debs.txt")
kelvoctl_deb=$(grep '/kelvoctl_' "$packages/debs.txt")
torvane_deb=$(grep '/torvane_' "$packages/debs.txt")
root_tar=${TORVANE_TEST_BOOT_ROOT:-}
if [ -z "$root_tar" ]; then
  root_tar=$work/root.tar
  rc=0
  "$here/build_root.sh" "$packages/debs.txt" "$root_tar" || rc=$?
  [ "$rc" -ne 77 ] || skip "no root could be made here"
  [ "$rc" -eq 0 ] || fail "making the root failed"
fi
[ -f "$root_tar" ] || skip "the test run made no root (see its entry boot_root)"
root="$work/root"
mkdir "$root"
tar --extract --file="$root_tar" --directory="$root" --numeric-owner --xattrs --xattrs-include='*' \
  --preserve-permissions
cp "$wardend_deb" "$root/root/wardend.deb"
cp "$kelvoctl_deb" "$root/root/kelvoctl.deb"
cp "$torvane_deb" "$root/root/torvane.deb"
# The same agent package as a newer version, to upgrade to.
upgrade_version="$(dpkg-deb --field "$wardend_deb" Version)+boot1"
dpkg-deb --raw-extract "$wardend_deb" "$work/upgrade"
sed -i "s/^Version: .*/Version: $upgrade_version/" "$work/upgrade/DEBIAN/control"
dpkg-deb --root-owner-group -Znone --build "$work/upgrade" "$root/root/wardend-upgrade.deb" >/dev/null
echo "$machine" > "$root/etc/hostname"
# A journal that outlives the root's power-off, read from here afterwards.
mkdir -p "$root/var/log/journal"
# The root's own resolver file, which the agent replaces while it steers name resolution.
original=$'# the root\'s own resolver file\nnameserver 192.0.2.53\n'
printf '%s' "$original" > "$root/etc/resolv.conf"

# The container's systemd manages the cgroup it starts in (--keep-unit: there is no systemd
# here to give it a unit of its own). Two containers started from one cgroup would manage the
# same tree, and their units' cgroups collide ("Failed to attach to cgroup"), so each starts in
# a cgroup of its own below ours, in systemd's hierarchy and the unified one where they exist.
own_cgroup() {  # MOUNT PATH_IN_IT
  local cg="$1${2%/}/$machine"
  [ -n "$2" ] && [ -w "$1${2%/}" ] && mkdir "$cg" 2>/dev/null && own_cgroups+=("$cg")
}
if [ -d /sys/fs/cgroup/systemd ]; then
  own_cgroup /sys/fs/cgroup/systemd "$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)" || true
fi
if [ -d /sys/fs/cgroup/unified ]; then
  own_cgroup /sys/fs/cgroup/unified "$(sed -n 's/^0:://p' /proc/self/cgroup)" || true
fi
(
  for cg in "${own_cgroups[@]}"; do echo "$BASHPID" > "$cg/cgroup.procs" 2>/dev/null || true; done
  exec systemd-nspawn --quiet -D "$root" --machine="$machine" --register=no --keep-unit --private-network \
    --resolv-conf=off -b
) > "$work/console.log" 2>&1 < /dev/null &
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

# bounded LIMIT COMMAND...: the command inside the root, ended after LIMIT seconds.
bounded() {
  local limit=$1; shift
  timeout "$limit" nsenter --target "$leader" --mount --uts --ipc --net --pid -- "$@"
}
apt_inside() { bounded 180 env DEBIAN_FRONTEND=noninteractive apt-get --yes --quiet "$@"; }
# The agent answers on its pipe (kelvoctl fails at once when nothing listens there).
answers() { bounded 20 kelvoctl status > "$work/status.txt" 2>&1; }

# The files below the places a package or its agent may leave something: those that the
# installation and the running agent add must all be gone after the purge. (apt's and dpkg's
# own records and systemd's bookkeeping change with any package.)
files_of_ours() {
  bounded 60 find /etc /usr /opt /var/lib /run/torvane /run/systemd/system 2>/dev/null |
    grep -Ev '^/var/lib/(dpkg|apt|systemd/(timers|catalog))(/|$)' | LC_ALL=C sort || true
}
files_of_ours > "$work/files-before.txt"

apt_inside install /root/wardend.deb /root/kelvoctl.deb > "$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "installing the packages failed"; }
bounded 60 dpkg --force-depends --install /root/torvane.deb > "$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "installing the desktop package failed"; }
[ "$(prop UnitFileState)" = enabled ] || fail "the unit is not enabled after installation: $(prop UnitFileState)"
until_ok 30 active_with_pid_other_than 0 || fail "the agent did not start on installation: $(prop ActiveState)"
until_ok 30 answers || fail "the agent's pipe does not answer: $(cat "$work/status.txt")"
# The unit under the package's name, as an administrator types it.
named=$(inside systemctl show --property=Id --value wardend) || true
[ "$named" = TorvaneAgent.service ] || fail "systemctl does not know the unit as wardend: ${named:-nothing}"
bounded 20 systemctl --no-pager status wardend > "$work/status-wardend.txt" 2>&1 ||
  fail "systemctl status wardend: $(cat "$work/status-wardend.txt")"

# The commands as an administrator types them, in a login shell's own PATH: root's has the
# agent, every user's the tool and the desktop program.
found=$(bounded 20 env -i HOME=/root TERM=dumb bash -l -c 'command -v wardend kelvoctl Torvane && kelvoctl status' 2>&1) ||
  fail "the commands do not work as typed in root's login shell: $found"
grep -qx /usr/sbin/wardend <<<"$found" || fail "wardend is not on root's PATH: $found"
found=$(bounded 20 setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME=/ TERM=dumb bash -l -c \
  'command -v kelvoctl Torvane' 2>&1) || fail "the tool is not on a user's PATH: $found"
[ "$found" = $'/usr/bin/kelvoctl\n/usr/bin/Torvane' ] || fail "a user's login shell finds: $found"
[ "$(bounded 10 find /opt -mindepth 1 -print -quit)" = "" ] || fail "the packages put files in /opt"

# Ready means the pipe takes connections: a connection made the moment "systemctl start"
# returns (perl, which a minimal root has, connects within milliseconds, where kelvoctl takes
# longer to start) is accepted, and the first client is served, start after start.
connect_on_start='systemctl start TorvaneAgent.service || exit 2
perl -MIO::Socket::UNIX -e "IO::Socket::UNIX->new(Peer => q(/run/torvane/agent.sock)) or exit 1"'
for cycle in $(seq 25); do
  bounded 60 systemctl stop TorvaneAgent.service || fail "cycle $cycle: the agent did not stop"
  rc=0
  bounded 60 sh -c "$connect_on_start" || rc=$?
  [ "$rc" -ne 2 ] || fail "cycle $cycle: the agent did not start"
  [ "$rc" -eq 0 ] || fail "cycle $cycle: started, but the pipe took no connection"
  answers || fail "cycle $cycle: started, but the pipe does not serve: $(cat "$work/status.txt")"
done

# A stop's SIGTERM is the agent's alone: a helper it runs (its nft, the systemctl it asks)
# finishes its work while the agent handles the stop, and only the stop's final SIGKILL ends
# what is left. A shell in the unit's cgroup stands in for such a helper and notes a SIGTERM.
inside sh -c 'rm -f /run/helper-term /run/helper.pid
  sh -c "trap \"echo TERM > /run/helper-term; exit 0\" TERM; echo \$\$ > /run/helper.pid
    while :; do sleep 1; done" < /dev/null > /dev/null 2>&1 &'
until_ok 10 inside test -s /run/helper.pid || fail "the stand-in helper did not start"
cgroup=$(prop ControlGroup)
helper_in_unit() {
  inside sh -c 'for base in /sys/fs/cgroup /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
    [ -w "$base$1/cgroup.procs" ] && cat /run/helper.pid > "$base$1/cgroup.procs"; done
  for base in /sys/fs/cgroup /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
    cat "$base$1/cgroup.procs" 2>/dev/null; done' sh "$cgroup" 2>/dev/null | grep -x "$(inside cat /run/helper.pid)" >/dev/null
}
until_ok 10 helper_in_unit ||
  fail "the stand-in helper is not in the unit's cgroup $cgroup: $(inside cat /proc/"$(inside cat /run/helper.pid)"/cgroup)"
bounded 60 systemctl stop TorvaneAgent.service || fail "the agent did not stop with a helper"
! inside test -e /run/helper-term || fail "the stop's SIGTERM reached the agent's helper too (KillMode $(prop KillMode))"
! inside sh -c 'kill -0 "$(cat /run/helper.pid)"' 2>/dev/null || fail "the helper outlived its unit's stop"
bounded 60 systemctl start TorvaneAgent.service || fail "the agent did not start after the helper's stop"
until_ok 30 answers || fail "the agent does not answer after the helper's stop: $(cat "$work/status.txt")"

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

grep -qxF "service stopped" <<<"$journal" || fail "the agent did not stop cleanly: $journal"

# Tamper protection: the state a sign-in under such a policy leaves, the uninstall token's
# hash in its cached device policy, which also enforces the kill switch.
token="boot-test-token-$RANDOM$RANDOM"
hash=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
bounded 60 systemctl stop TorvaneAgent.service || fail "the agent did not stop for the policy"
has_table() { bounded 10 nft list table inet "$1" >/dev/null 2>&1; }
! has_table torvane_firewall || fail "a kill switch stands before the policy"
PROGRAMDATA="$root/var/lib" "$cached_policy" "$hash" || fail "the cached policy could not be written"
bounded 60 systemctl start TorvaneAgent.service || fail "the agent did not start under the policy"
# Ready means the cached tamper protection holds: a stop the moment the start returns (as a
# unit ordered after ours may send) is refused by systemd, and the agent runs on.
started_pid=$(prop MainPID)
! bounded 60 systemctl stop TorvaneAgent.service > "$work/stop.txt" 2>&1 ||
  fail "a stop right after the start under tamper protection was taken"
grep -q "refused" "$work/stop.txt" || fail "the stop right after the start was not refused: $(cat "$work/stop.txt")"
[ "$(prop ActiveState)" = active ] && [ "$(prop MainPID)" = "$started_pid" ] ||
  fail "the agent did not run on after a refused stop: $(prop ActiveState) $(prop MainPID)"
until_ok 30 answers || fail "the agent under the policy does not answer: $(cat "$work/status.txt")"
until_ok 30 test "$(prop RefuseManualStop)" = yes || fail "the agent under tamper protection accepts stops"
# The agent raises the enforced switch itself, from the cached policy, in a root without
# /etc/protocols or /etc/services, and says so.
switch_up() {
  has_table torvane_firewall && bounded 20 kelvoctl status --json > "$work/status.json" 2>&1 &&
    grep -Eq '"kill_switch_active": *true' "$work/status.json"
}
until_ok 30 switch_up || fail "the agent did not raise its enforced kill switch from the cached policy: \
$(bounded 10 nft list ruleset 2>&1 | head -20)
status: $(cat "$work/status.json" 2>/dev/null)
log: $(inside grep -i 'kill switch' /var/lib/Torvane/agent.log 2>/dev/null | tail -5)"

# A stop sent while the agent starts, before systemd refuses manual stops (as a unit ordered
# after ours may send at boot), is a stop systemd has accepted: the agent ends at once, its
# unit not failed and the enforced switch left raised, rather than refusing it and being
# killed after the stop time-out (40 s). Beforehand it stops as the package's upgrade stops
# it, the switch kept; a stop that still came after the refusal was loaded is refused.
stop_as_for_upgrade() {
  inside sh -c 'mkdir -p -m 0755 /run/torvane && : > /run/torvane/upgrade-authorized
    rm -f /run/systemd/system/TorvaneAgent.service.d/50-refuse-stop.conf && systemctl daemon-reload' &&
    bounded 60 systemctl stop TorvaneAgent.service
  local rc=$?
  inside rm -f /run/torvane/upgrade-authorized
  return $rc
}
accepted=0
for run in $(seq 5); do
  if [ "$(prop ActiveState)" = active ]; then
    stop_as_for_upgrade || fail "run $run: the agent did not stop as for an upgrade"
  fi
  ! inside test -e /run/torvane/upgrade-authorized || fail "run $run: the upgrade's marker stayed"
  has_table torvane_firewall || fail "run $run: the enforced switch came down before the start"
  started=$SECONDS
  rc=0
  bounded 25 sh -c 'systemctl start --no-block TorvaneAgent.service && systemctl stop TorvaneAgent.service' \
    > "$work/stop.txt" 2>&1 || rc=$?
  took=$((SECONDS - started))
  state=$(prop ActiveState)
  [ "$rc" -ne 124 ] || fail "run $run: a stop during the start did not end within 25 s (unit $state)"
  if [ "$rc" -eq 0 ]; then
    accepted=$((accepted + 1))
    [ "$state" = inactive ] || fail "run $run: after a stop during the start ($took s) the unit is $state"
  else
    grep -q "refused" "$work/stop.txt" || fail "run $run: the stop during the start failed: $(cat "$work/stop.txt")"
    [ "$state" = active ] || fail "run $run: the agent did not run on after a refused stop: $state"
  fi
  has_table torvane_firewall || fail "run $run: the enforced switch came down with a stop during the start"
done
echo "A stop during the start under tamper protection: $accepted of 5 taken, the rest refused by systemd;" \
  "$(inside journalctl --no-pager -o cat -t TorvaneAgent | grep -c 'stop accepted by systemd before tamper' || true)" \
  "ended by the agent"
if [ "$(prop ActiveState)" != active ]; then
  bounded 60 systemctl start TorvaneAgent.service || fail "the agent did not start after the stops during the start"
fi
until_ok 30 answers || fail "the agent after the stops during the start does not answer: $(cat "$work/status.txt")"
until_ok 30 test "$(prop RefuseManualStop)" = yes || fail "the agent under tamper protection accepts stops"
until_ok 30 switch_up || fail "the agent does not hold the enforced switch after the stops during the start"

# An upgrade needs no token, stops the old agent and runs the new program, the enforced switch
# up throughout; it fails if the new agent does not run.
old_pid=$(prop MainPID)
inside rm -f /run/upgrade-done /run/switch-down
( bounded 300 sh -c 'until [ -e /run/upgrade-done ]; do
    nft list table inet torvane_firewall >/dev/null 2>&1 || echo down >> /run/switch-down; sleep 0.1; done' ) &
watcher=$!
rc=0
# (dpkg, as apt would: the desktop package went in without its dependencies)
bounded 180 dpkg --install /root/wardend-upgrade.deb > "$work/apt.log" 2>&1 || rc=$?
inside touch /run/upgrade-done
wait "$watcher" || true
[ "$rc" -eq 0 ] || fail "the upgrade failed: $(cat "$work/apt.log")"
! grep -qE "Operation refused|Failed to restart|could not be restarted" "$work/apt.log" ||
  fail "the upgrade reports a failed restart: $(cat "$work/apt.log")"
[ "$(bounded 10 dpkg-query --show --showformat='${Version}' wardend)" = "$upgrade_version" ] ||
  fail "the upgrade did not install $upgrade_version"
until_ok 30 active_with_pid_other_than "$old_pid" || fail "the old agent runs on after the upgrade: $(prop MainPID)"
new_pid=$(prop MainPID)
program=$(inside readlink "/proc/$new_pid/exe") || true
[ "$program" = /usr/sbin/wardend ] || fail "the agent after the upgrade runs ${program:-nothing}"
! inside test -s /run/switch-down || fail "the enforced kill switch came down during the upgrade"
until_ok 30 answers || fail "the upgraded agent does not answer: $(cat "$work/status.txt")"
until_ok 30 switch_up || fail "the upgraded agent does not hold the enforced kill switch: $(cat "$work/status.json")"
until_ok 30 test "$(prop RefuseManualStop)" = yes || fail "the upgraded agent under tamper protection accepts stops"
inside journalctl --no-pager -o cat -t TorvaneAgent | grep -xF "service stop requested for an upgrade" >/dev/null ||
  fail "the old agent was not let stop for the upgrade"

# What an agent ended by SIGKILL could not take down: its DNS-leak guard (the kill switch is
# the agent's own from above); and a table of someone else's, which must stay.
for table in torvane_dnsguard boot_test_keep; do
  has_table "$table" || bounded 10 nft add table inet "$table" || fail "could not make the table $table"
done

files_of_ours > "$work/files-running.txt"
LC_ALL=C comm -13 "$work/files-before.txt" "$work/files-running.txt" > "$work/files-made.txt"
grep -qx /var/lib/Torvane/state/accounts.json "$work/files-made.txt" || fail "no agent data among: $(cat "$work/files-made.txt")"

# All three at once without the token: the agent's removal is refused, after apt removed the
# others; the message names the commands that finish it, and the agent runs on.
rc=0
apt_inside purge wardend kelvoctl torvane > "$work/apt.log" 2>&1 || rc=$?
[ "$rc" -ne 0 ] || fail "the removal went through without the token: $(cat "$work/apt.log")"
grep -qF "uninstall blocked: tamper protection active; provide -token <uninstall_token> or UNINSTALL_TOKEN property" \
  "$work/apt.log" || fail "the refusal lacks the agent's reason: $(cat "$work/apt.log")"
# (apt's output ends its lines with a carriage return as well)
tr -d '\r' < "$work/apt.log" > "$work/refusal.txt"
read_line=$(grep -m1 '^ *read -rs TORVANE_UNINSTALL_TOKEN' "$work/refusal.txt" | sed 's/^ *//') || true
finish=$(sed -n 's/^ *apt-get purge \(wardend[a-z ]*\)$/\1/p' "$work/refusal.txt" | head -1)
[ -n "$read_line" ] && [ -n "$finish" ] || fail "the refusal does not say how to give the token: $(cat "$work/refusal.txt")"
# No form it shows puts the token on a command line (sudo's, apt's or the tool's).
! sed -n '/To remove the agent/,$p' "$work/refusal.txt" | grep -E -- '<token>|-token[ =]|TORVANE_UNINSTALL_TOKEN=' >/dev/null ||
  fail "the refusal shows the token on a command line: $(cat "$work/refusal.txt")"
! grep -qF "$token" "$work/apt.log" || fail "the token was printed"
pkg_status() { bounded 10 dpkg-query --show --showformat='${db:Status-Status}' "$1" 2>/dev/null || true; }
[ "$(pkg_status wardend)" = installed ] || fail "the refused agent package is $(pkg_status wardend)"
[ "$(prop ActiveState)" = active ] || fail "the refused agent does not run: $(prop ActiveState)"

# Finished with the message's own commands in root's shell, the token typed on their input,
# in the half-removed state (no kelvoctl). The token-checked removal lets the agent stop by
# itself, as at a shutdown, so that it takes down what it steers; killed, it would leave that
# behind.
stops() { inside journalctl --no-pager -o cat -t TorvaneAgent | grep -cxF "service stopped" || true; }
stops_before=$(stops)
printf '%s\n' "$token" | bounded 180 env DEBIAN_FRONTEND=noninteractive bash -c \
  "$read_line && apt-get --yes --quiet purge $finish" > "$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "the removal with the token failed ($read_line; apt-get purge $finish)"; }
! grep -qF "$token" "$work/apt.log" || fail "the token was printed"
[ "$(stops)" -eq $((stops_before + 1)) ] ||
  fail "the agent was not let stop by itself in the removal: $(inside journalctl --no-pager -n 40 -u TorvaneAgent.service)"
for pkg in wardend kelvoctl torvane; do
  case "$(pkg_status "$pkg")" in ""|not-installed) ;; *) fail "$pkg stayed: $(pkg_status "$pkg")" ;; esac
done
case "$(prop ActiveState)" in
  inactive|failed) ;;
  *) fail "the agent still runs after the package's removal: $(prop ActiveState)" ;;
esac
for table in torvane_firewall torvane_dnsguard; do
  ! bounded 10 nft list table inet "$table" >/dev/null 2>&1 || fail "the agent's table $table stayed"
done
bounded 10 nft list table inet boot_test_keep >/dev/null 2>&1 || fail "the removal deleted a table not its own"
files_of_ours > "$work/files-after.txt"
left=$(LC_ALL=C comm -12 "$work/files-made.txt" "$work/files-after.txt")
[ -z "$left" ] || fail "the purge left what the packages and the agent made: $left"
echo "Made by the packages and the agent, and gone after the purge:"
sed 's/^/  /' "$work/files-made.txt"

# An installation again starts afresh: its removal needs no token.
apt_inside install /root/wardend.deb > "$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "installing the package again failed"; }
until_ok 30 active_with_pid_other_than 0 || fail "the agent did not start on installation again: $(prop ActiveState)"
apt_inside purge wardend > "$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "the old token still holds the agent installed again"; }

# A power-off under tamper protection: the agent, which refuses stops, knows the shutdown and
# stops for it at once; the power-off does not wait for the stop's time-out (40 s) to kill it.
apt_inside install /root/wardend.deb /root/kelvoctl.deb > "$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "installing the packages for the power-off failed"; }
until_ok 30 answers || fail "the agent for the power-off does not answer: $(cat "$work/status.txt")"
bounded 60 systemctl stop TorvaneAgent.service || fail "the agent did not stop for the policy"
PROGRAMDATA="$root/var/lib" "$cached_policy" "$hash" || fail "the cached policy could not be written"
bounded 60 systemctl start TorvaneAgent.service || fail "the agent did not start under the policy"
until_ok 30 test "$(prop RefuseManualStop)" = yes || fail "the agent under tamper protection accepts stops"
until_ok 30 switch_up || fail "the agent did not raise its enforced kill switch for the power-off"
started=$SECONDS
inside systemctl poweroff || fail "the root would not power off"
for _ in $(seq 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
took=$((SECONDS - started))
! kill -0 "$nspawn" 2>/dev/null || fail "the root did not power off within 60 s"
leader=""
journal=$(journalctl --directory="$root/var/log/journal" --no-pager -o cat -t TorvaneAgent 2>&1) || true
last_boot=$(sed -n '/^service starting$/h; /^service starting$/!H; ${x;p}' <<<"$journal")
grep -qxF "service shutdown requested by OS" <<<"$last_boot" ||
  fail "the agent did not take the power-off for a shutdown (it took ${took} s): $last_boot"
! grep -qxF "service stop rejected: tamper protection active" <<<"$last_boot" ||
  fail "the agent refused the power-off's stop: $last_boot"
[ "$took" -lt 30 ] || fail "the power-off took ${took} s"
echo "PASS"
