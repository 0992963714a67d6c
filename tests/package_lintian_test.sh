#!/usr/bin/env bash
# Debian's own checks of our packages. The findings that follow from how we ship are named
# here; any other fails the test. The packages are those listed in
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
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
packages=${TORVANE_TEST_PACKAGES:-}
if [ -z "$packages" ]; then
  "$here/build_packages.sh" "$build" "$work" > /dev/null
  packages=$work
fi
mapfile -t debs < "$packages/debs.txt"
[ "${#debs[@]}" -eq 3 ] || { echo "FAIL: expected three packages, got: ${debs[*]}" >&2; exit 1; }
out=$(timeout 600 lintian --tag-display-limit 0 --suppress-tags "$(IFS=,; echo "${named[*]}")" "${debs[@]}" 2>&1) || true
findings=$(grep -E '^[EW]: ' <<<"$out" || true)
if [ -n "$findings" ]; then
  echo "FAIL: lintian reports:" >&2
  echo "$findings" >&2
  exit 1
fi
echo "PASS: lintian reports nothing beyond ${named[*]}"
