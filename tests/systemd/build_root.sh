#!/usr/bin/env bash
# Makes the minimal Debian root (mmdebstrap, from Debian's packages) that the boot test boots
# with systemd: systemd, D-Bus and what the agent's and the tool's packages depend on, as a
# tar file that each boot unpacks into a root of its own. The test run makes it once, as the
# CTest fixture "boot_root"; the boot test run by hand makes its own.
#   tests/systemd/build_root.sh DEBS_LIST OUT_TAR
# DEBS_LIST lists our packages (tests/build_packages.sh). Exits 77 (skipped), with no OUT_TAR,
# where the root cannot be made here.
set -euo pipefail
list=${1:?usage: build_root.sh DEBS_LIST OUT_TAR}
out=${2:?usage: build_root.sh DEBS_LIST OUT_TAR}
skip() {
  rm -f "$out"
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root to make a root"
for tool in mmdebstrap unshare dpkg-deb; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
# The root is made in memory, on a file system of our own in a mount namespace of our own,
# which takes the file system with it however this ends: dpkg writes some ten thousand files
# to make it, and writing and deleting them on this machine's disk took longer than making
# the root in memory.
if [ -z "${TORVANE_BOOT_TEST_MOUNTS:-}" ]; then
  TORVANE_BOOT_TEST_MOUNTS=own exec unshare --mount --propagation private "$BASH" "$0" "$@"
fi

work=$(mktemp -d /var/tmp/torvane-boot-root.XXXXXX)
tmp=""
cleanup() {
  umount "$work" 2>/dev/null || true
  rm -rf "$work"
  [ -z "$tmp" ] || rm -f "$tmp"
}
trap cleanup EXIT
mount -t tmpfs -o mode=0700,size=2g torvane-boot-root "$work" || skip "cannot mount a file system of its own for the root"

# What the agent's and the tool's packages need, from their own Depends (version constraints
# aside). The desktop program's toolkit is too large to fetch here: its package goes in
# without its dependencies, which only running it would need.
needs=$(grep -E '/(wardend|kelvoctl)_' "$list" | while read -r deb; do dpkg-deb --field "$deb" Depends; echo ,; done |
  tr ',' '\n' | sed -e 's/(.*)//' -e 's/|.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u | paste -sd, -)
[ -n "$needs" ] || { echo "FAIL: no dependencies read from the packages in $list" >&2; exit 1; }

# /usr merged from the start, as debootstrap makes a Debian 12 system, rather than converted
# afterwards by usrmerge, which brings perl and its modules into the root for that alone.
rc=0
timeout 420 mmdebstrap --quiet --variant=minbase --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
  --include="systemd,systemd-sysv,dbus,$needs" bookworm "$work/root" > "$work/mmdebstrap.log" 2>&1 || rc=$?
if [ "$rc" -eq 124 ]; then
  skip "mmdebstrap did not make the root within 420 s (a slow mirror or a loaded machine)"
elif [ "$rc" -ne 0 ]; then
  tail -5 "$work/mmdebstrap.log" >&2
  skip "mmdebstrap could not make a Debian root here (no mirror?)"
fi
# Renamed into place, so that a boot beside this one never unpacks half a root.
tmp=$(mktemp "$out.tmp.XXXXXX")
tar --create --file="$tmp" --directory="$work/root" --numeric-owner --xattrs --xattrs-include='*' .
mv -f "$tmp" "$out"
