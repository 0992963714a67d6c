#!/usr/bin/env bash
# Builds this build's three packages once for the test entries that install or check them
# (they require the CTest fixture "packages" and find the folder in TORVANE_TEST_PACKAGES),
# uncompressed for speed, and lists them in OUT_DIR/debs.txt. Each file arrives by a rename,
# so that a run beside another on the same build never reads half a package or half a list.
#   tests/build_packages.sh BUILD_DIR OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: build_packages.sh BUILD_DIR OUT_DIR}
out=${2:?usage: build_packages.sh BUILD_DIR OUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
fresh=$(mktemp -d "$out/.fresh.XXXXXX")
trap 'rm -rf "$fresh"' EXIT

DEB_COMPRESSION=none "$here/../scripts/package" "$build" "$fresh" > "$fresh/built.txt"
mapfile -t debs < "$fresh/built.txt"
[ "${#debs[@]}" -eq 3 ] || { echo "FAIL: expected three packages, got: ${debs[*]}" >&2; exit 1; }
for deb in "${debs[@]}"; do
  mv -f "$deb" "$out/"
  echo "$out/$(basename "$deb")"
done > "$fresh/debs.txt"
mv -f "$fresh/debs.txt" "$out/debs.txt"
cat "$out/debs.txt"
