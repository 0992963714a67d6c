#!/usr/bin/env bash
# Debian's own checks of our packages. The findings that follow from how we ship are named
# here; any other error or warning fails the test, and so do the findings listed as gone,
# at any level; each changelog must carry a real date. The packages are those listed in
# $TORVANE_TEST_PACKAGES/debs.txt (the test run's fixture, tests/build_packages.sh), else built
# here.
#   tests/package_lintian_test.sh BUILD_DIR
# Exits 77 (skipped) where lintian is not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: package_lintian_test.sh BUILD_DIR}
command -v lintian >/dev/null || { echo "SKIP: lintian is not installed"; exit 77; }
named=(
  # The programs document themselves (-h, kelvoctl help); there are no manual pages.
  no-manual-page
  # The agent's removal ends an agent that refuses to stop while it enforces tamper
  # protection, once its uninstall token was accepted: deb-systemd-invoke cannot.
  maintainer-script-calls-systemctl
  # The packages are built uncompressed here, for speed; scripts/package compresses by default.
  uses-no-compression-for-control-tarball
  uses-no-compression-for-data-tarball
)
# Findings at any level, information included, that must not come back: the programs are
# built with Debian's hardening flags and the packages carry their files' checksums.
gone=(
  hardening-no-bindnow
  hardening-no-fortify-functions
  hardening-no-relro
  hardening-no-pie
  no-md5sums-control-file
)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
packages=${TORVANE_TEST_PACKAGES:-}
if [ -z "$packages" ]; then
  "$here/build_packages.sh" "$build" "$work" > /dev/null
  packages=$work
fi
mapfile -t debs < "$packages/debs.txt"
[ "${#debs[@]}" -eq 3 ] || { echo "FAIL: expected three packages, got: ${debs[*]}" >&2; exit 1; }
out=$(timeout 600 lintian --display-info --tag-display-limit 0 --suppress-tags "$(IFS=,; echo "${named[*]}")" \
  "${debs[@]}" 2>&1) || true
findings=$(grep -E "^[EW]: |^I: [^ ]+: ($(IFS='|'; echo "${gone[*]}"))( |\$)" <<<"$out" || true)
if [ -n "$findings" ]; then
  echo "FAIL: lintian reports:" >&2
  echo "$findings" >&2
  exit 1
fi

# Lintian counts a program fortified by the checked forms of the functions on its own list
# alone; where the compiler proved each such call safe or could not size its buffer, only
# checked calls lintian does not count remain, and the package overrides the finding. Here
# every program must show checked calls (__stack_chk_fail is the stack protector's).
mkdir "$work/files"
for deb in "${debs[@]}"; do dpkg-deb --extract "$deb" "$work/files"; done
for program in usr/sbin/wardend usr/bin/kelvoctl usr/bin/Torvane; do
  symbols=$(readelf --dyn-syms --wide "$work/files/$program")
  if ! grep -qE ' UND __[A-Za-z0-9_]+_chk(@|$)' <<<"$symbols"; then
    echo "FAIL: $program calls no fortified function: it was built without _FORTIFY_SOURCE" >&2
    exit 1
  fi
done

# Lintian takes any date for the release's: each changelog must name a real one, neither
# the Unix epoch (no date given) nor one to come.
now=$(date +%s)
for deb in "${debs[@]}"; do
  name=$(dpkg-deb --field "$deb" Package)
  released=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$name/changelog.gz" | gunzip |
    dpkg-parsechangelog -l - -S Timestamp)
  if [ "$released" -lt 946684800 ] || [ "$released" -gt $((now + 86400)) ]; then
    echo "FAIL: $name's changelog is dated $(date -u -R -d "@$released")" >&2
    exit 1
  fi
done
echo "PASS: lintian reports nothing beyond ${named[*]}, none of ${gone[*]}; the changelogs are dated"
