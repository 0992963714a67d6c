#!/usr/bin/env bash
# Makes the minimal Debian root (mmdebstrap, from Debian's packages) that the boot test boots
# with systemd: systemd, D-Bus and what the agent's and the tool's packages depend on, as a
# tar file that each boot unpacks into a root of its own. It is made in three steps, each one
# CTest fixture of its own, since together they are minutes on a loaded machine: fetching
# the base's packages and the archive's lists into the cache (the fixture "boot_root_fetch"),
# the base (Debian's essential packages and apt, which need nothing of ours: the fixture
# "boot_root_base"), then the rest installed over it (the fixture "boot_root"). The boot test
# run by hand makes all three itself.
#   tests/systemd/build_root.sh fetch OUT_LIST
#   tests/systemd/build_root.sh base OUT_TAR
#   tests/systemd/build_root.sh DEBS_LIST OUT_TAR [BASE_TAR]
# DEBS_LIST lists our packages (tests/build_packages.sh); without BASE_TAR the base is made
# first. Exits 77 (skipped), with no OUT_TAR, where the root cannot be made here. Debian's
# packages and lists, and the base and root last made are kept in /var/cache/torvane-boot-root
# (TORVANE_BOOT_ROOT_CACHE) for the next run.
set -euo pipefail
usage="usage: build_root.sh fetch OUT_LIST | build_root.sh base OUT_TAR | build_root.sh DEBS_LIST OUT_TAR [BASE_TAR]"
list=${1:?$usage}
out=${2:?$usage}
base=${3:-}
skip() {
  rm -f "$out"
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root to make a root"
for tool in mmdebstrap unshare dpkg-deb; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
if [ "$list" != base ] && [ "$list" != fetch ] && [ -z "$base" ]; then
  made=$(mktemp -d /var/tmp/torvane-boot-base.XXXXXX)
  trap 'rm -rf "$made"' EXIT
  rc=0
  "$0" fetch "$made/fetched.txt" && "$0" base "$made/base.tar" || rc=$?
  [ "$rc" -eq 0 ] || { rm -f "$out"; exit "$rc"; }
  "$0" "$list" "$out" "$made/base.tar"
  exit
fi
if [ "$list" != base ] && [ "$list" != fetch ]; then
  [ -f "$base" ] || skip "no base to make the root on ($base; see the entry boot_root_base)"
fi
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
needs=""
if [ "$list" != base ] && [ "$list" != fetch ]; then
  needs=$(grep -E '/(wardend|kelvoctl)_' "$list" | while read -r deb; do dpkg-deb --field "$deb" Depends; echo ,; done |
    tr ',' '\n' | sed -e 's/(.*)//' -e 's/|.*//' -e 's/[[:space:]]//g' | grep -vxE '|wardend|kelvoctl|torvane' | sort -u | paste -sd, -)
  [ -n "$needs" ] || { echo "FAIL: no dependencies read from the packages in $list" >&2; exit 1; }
fi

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
# The archive's lists and the base's packages, fetched into the cache as mmdebstrap would
# (its apt variant: what apt installs into an empty root), by apt alone: on a fresh machine
# the lists and these packages took 45 s to three minutes here, which the base then spends
# on dpkg alone.
sources=$'deb http://deb.debian.org/debian bookworm main\ndeb http://deb.debian.org/debian bookworm-updates main
deb http://security.debian.org/debian-security bookworm-security main'
if [ "$list" = fetch ]; then
  if [ -z "$cache" ]; then
    : > "$out"
    echo "no cache to fetch into: the base fetches its own"
    exit 0
  fi
  kept_base="$cache/base-$({ cat "$0"; mmdebstrap --version; } | sha256sum | cut -c1-16).tar"
  if [ -f "$kept_base" ] && [ -z "$(find "$kept_base" -mmin +$((7 * 24 * 60)))" ]; then
    : > "$out"
    echo "the base is kept ($kept_base): nothing to fetch for it"
    exit 0
  fi
  a="$work/apt"
  mkdir -p "$a/etc/apt/apt.conf.d" "$a/etc/apt/preferences.d" "$a/etc/apt/sources.list.d" "$a/var/lib/dpkg" \
    "$a/var/lib/apt/lists/partial" "$a/var/cache/apt/archives/partial" "$a/var/log/apt"
  : > "$a/var/lib/dpkg/status"
  printf '%s\n' "$sources" > "$a/etc/apt/sources.list"
  trusted="" trustedparts=""
  eval "$(apt-config shell trusted Dir::Etc::trusted/f trustedparts Dir::Etc::trustedparts/d)"
  cat > "$a/apt.conf" <<CONF
Dir "$a/";
Dir::Etc::Trusted "$trusted";
Dir::Etc::TrustedParts "$trustedparts";
Dir::State::Status "$a/var/lib/dpkg/status";
APT::Architecture "$(dpkg --print-architecture)";
APT::Architectures { "$(dpkg --print-architecture)"; };
APT::Sandbox::User "root";
Acquire::Languages "none";
APT::Install-Recommends "false";
CONF
  cp "$cache"/archives/*.deb "$a/var/cache/apt/archives/" 2>/dev/null || true
  rc=0
  { APT_CONFIG="$a/apt.conf" timeout 300 apt-get --quiet update &&
    APT_CONFIG="$a/apt.conf" timeout 300 apt-get --quiet --yes --download-only dist-upgrade; } > "$work/apt.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    tail -5 "$work/apt.log" >&2
    skip "apt could not fetch Debian's packages here (no mirror?)"
  fi
  mkdir -p "$cache/lists"
  for f in "$a"/var/lib/apt/lists/*; do
    [ -f "$f" ] && [ "${f##*/}" != lock ] || continue
    put "$f" "$cache/lists/${f##*/}"
  done
  for deb in "$a"/var/cache/apt/archives/*.deb; do
    [ -f "$deb" ] && [ ! -f "$cache/archives/${deb##*/}" ] || continue
    put "$deb" "$cache/archives/${deb##*/}"
  done
  ls "$cache/lists" "$a"/var/cache/apt/archives/*.deb > "$work/fetched.txt"
  mv -f "$work/fetched.txt" "$out"
  echo "fetched: $(grep -c '\.deb$' "$out") packages for the base, the archive's lists"
  exit 0
fi
# The base and the root made last, each kept for a week for the same way of making it (and,
# for the root, the same dependencies and the same base): making them again is minutes beside
# a whole CI run, and they hold none of our own files. A week brings Debian's updates in.
kept=""
if [ -n "$cache" ]; then
  if [ "$list" = base ]; then
    kept="$cache/base-$({ cat "$0"; mmdebstrap --version; } | sha256sum | cut -c1-16).tar"
  else
    kept="$cache/root-$({ echo "$needs"; cat "$0"; mmdebstrap --version; sha256sum < "$base"; } | sha256sum | cut -c1-16).tar"
  fi
  if [ -f "$kept" ] && [ -z "$(find "$kept" -mmin +$((7 * 24 * 60)))" ] && put "$kept" "$out"; then
    echo "the $([ "$list" = base ] && echo base || echo root) made on $(date -r "$kept" '+%F %T') ($kept)"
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
# unpacks again. The base keeps the rule for the rest; the packages installed in the booted
# root keep theirs.
nodoc=/etc/dpkg/dpkg.cfg.d/torvane-boot-root-nodoc
if [ "$list" = base ]; then
  # Debian's essential packages and apt: no more is needed to install the rest with apt.
  # /usr merged from the start, as debootstrap makes a Debian 12 system, rather than
  # converted afterwards by usrmerge, which brings perl and its modules into the root for
  # that alone.
  how=(--variant=apt --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr
    --setup-hook="mkdir -p \"\$1/${nodoc%/*}\" && printf '%s\\n' \
      'path-exclude=/usr/share/doc/*' 'path-include=/usr/share/doc/*/copyright' 'path-exclude=/usr/share/man/*' \
      'path-exclude=/usr/share/info/*' 'path-exclude=/usr/share/locale/*' > \"\$1$nodoc\"")
  # The lists the entry boot_root_fetch fetched (at most a day ago), rather than asking the
  # archive again.
  if [ -n "$cache" ] && [ -f "$cache/lists/deb.debian.org_debian_dists_bookworm_InRelease" ] &&
    [ -z "$(find "$cache/lists" -maxdepth 1 -name '*_InRelease' -mmin +$((24 * 60)))" ]; then
    how+=(--skip=update --setup-hook='mkdir -p "$1/var/lib/apt/lists"'
      --setup-hook="sync-in $cache/lists /var/lib/apt/lists")
  fi
else
  # The rest, installed by apt over the base. Nothing else: time zones (tzdata), which the
  # minimal variant would add, the boot never reads.
  how=(--variant=custom --setup-hook="tar-in $base /"
    --customize-hook="chroot \"\$1\" apt-get install --yes --quiet --no-install-recommends \
      systemd systemd-sysv dbus ${needs//,/ }"
    --customize-hook="rm -f \"\$1$nodoc\"")
fi
rc=0
timeout 420 mmdebstrap --quiet "${how[@]}" "${cache_hooks[@]}" bookworm "$work/root" > "$work/mmdebstrap.log" 2>&1 || rc=$?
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
# Renamed into place, so that a boot beside this one never unpacks half a root. The base
# leaves out its device nodes, which the root made over it makes again.
nodev=()
[ "$list" != base ] || nodev=(--exclude='./dev/*')
tmp=$(mktemp "$out.tmp.XXXXXX")
tar --create --file="$tmp" --directory="$work/root" --numeric-owner --xattrs --xattrs-include='*' "${nodev[@]}" .
mv -f "$tmp" "$out"
if [ -n "$kept" ]; then
  kind=${kept##*/}
  find "$cache" -maxdepth 1 -name "${kind%%-*}-*.tar" ! -name "${kept##*/}" -delete
  put "$out" "$kept" || true
fi
