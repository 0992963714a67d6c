#!/usr/bin/env bash
# Makes the minimal Debian root (mmdebstrap, from Debian's packages) that the boot test boots
# with systemd: systemd, D-Bus and what the agent's and the tool's packages depend on, as a
# tar file that each boot unpacks into a root of its own. The test run makes it once, as the
# CTest fixture "boot_root"; the boot test run by hand makes its own.
#   tests/systemd/build_root.sh DEBS_LIST OUT_TAR
# DEBS_LIST lists our packages (tests/build_packages.sh). Exits 77 (skipped), with no OUT_TAR,
# where the root cannot be made here. Debian's packages and the root last made are kept in
# /var/cache/torvane-boot-root (TORVANE_BOOT_ROOT_CACHE) for the next run.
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
# aside, and our own packages, which come from this build rather than Debian's archive). The
# desktop program's toolkit is too large to fetch here: its package goes in without its
# dependencies, which only running it would need.
needs=$(grep -E '/(wardend|kelvoctl)_' "$list" | while read -r deb; do dpkg-deb --field "$deb" Depends; echo ,; done |
  tr ',' '\n' | sed -e 's/(.*)//' -e 's/|.*//' -e 's/[[:space:]]//g' | grep -vxE '|wardend|kelvoctl|torvane' | sort -u | paste -sd, -)
[ -n "$needs" ] || { echo "FAIL: no dependencies read from the packages in $list" >&2; exit 1; }

# Debian's packages, kept from one run to the next (apt checks each against the archive's
# sums and fetches what is missing or changed): fetching them took a fifth of the time.
cache=${TORVANE_BOOT_ROOT_CACHE:-/var/cache/torvane-boot-root}
mkdir -p "$cache/archives" "$work/fetched" 2>/dev/null || cache=""
# put FILE DEST: FILE in place by a rename, so that a run beside this one never reads half
# of it.
put() {
  local part
  part=$(mktemp "$(dirname "$2")/.part.XXXXXX") && cp "$1" "$part" && mv -f "$part" "$2" || { rm -f "$part"; return 1; }
}
# The root made last, kept for a week for the same dependencies and the same way of making
# it: making it again is minutes beside a whole CI run, and the root holds none of our own
# files. A week brings Debian's updates in.
kept=""
if [ -n "$cache" ]; then
  kept="$cache/root-$({ echo "$needs"; cat "$0"; mmdebstrap --version; } | sha256sum | cut -c1-16).tar"
  if [ -f "$kept" ] && [ -z "$(find "$kept" -mmin +$((7 * 24 * 60)))" ] && put "$kept" "$out"; then
    echo "the root made on $(date -r "$kept" '+%F %T') ($kept)"
    exit 0
  fi
fi
cache_hooks=()
if [ -n "$cache" ]; then
  # Each package goes back into the cache by a rename, so that a run beside this one never
  # reads half a file.
  cache_hooks=(--skip=essential/unlink
    --setup-hook='mkdir -p "$1/var/cache/apt/archives"'
    --setup-hook="sync-in $cache/archives /var/cache/apt/archives"
    --customize-hook="sync-out /var/cache/apt/archives $work/fetched"
    --customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb')
fi
# Documentation, manual pages and translations stay out of the root while it is made (the
# boot reads none): a third of its files, each of which dpkg unpacks and the boot test
# unpacks again. The packages installed in the booted root keep theirs.
nodoc=/etc/dpkg/dpkg.cfg.d/torvane-boot-root-nodoc
nodoc_hooks=(--setup-hook="mkdir -p \"\$1/${nodoc%/*}\" && printf '%s\\n' \
  'path-exclude=/usr/share/doc/*' 'path-include=/usr/share/doc/*/copyright' 'path-exclude=/usr/share/man/*' \
  'path-exclude=/usr/share/info/*' 'path-exclude=/usr/share/locale/*' > \"\$1$nodoc\""
  --customize-hook="rm -f \"\$1$nodoc\"")
# /usr merged from the start, as debootstrap makes a Debian 12 system, rather than converted
# afterwards by usrmerge, which brings perl and its modules into the root for that alone.
rc=0
timeout 420 mmdebstrap --quiet --variant=minbase --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
  "${cache_hooks[@]}" "${nodoc_hooks[@]}" \
  --include="systemd,systemd-sysv,dbus,$needs" bookworm "$work/root" > "$work/mmdebstrap.log" 2>&1 || rc=$?
if [ -n "$cache" ] && [ -d "$work/fetched" ]; then
  for deb in "$work/fetched"/*.deb; do
    [ -f "$deb" ] && [ ! -f "$cache/archives/${deb##*/}" ] || continue
    put "$deb" "$cache/archives/${deb##*/}" || true
  done
fi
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
if [ -n "$kept" ]; then
  find "$cache" -maxdepth 1 -name 'root-*.tar' ! -path "$kept" -delete
  put "$out" "$kept" || true
fi
