#!/usr/bin/env bash
# Fails when a shipped program contains a test double: a Fake* type, a *TestDriver or the
# test helpers' testing:: namespace. The first argument is a test binary that must show
# such symbols, so that a pattern gone stale cannot pass by matching nothing.
#   programs_without_fakes_test.sh <test binary> <program>...
set -euo pipefail

pattern='(^|[^A-Za-z0-9_])(Fake[A-Z][A-Za-z0-9_]*|[A-Za-z0-9_]*TestDriver|testing)::'

doubles() { nm -C "$1" | grep -E "$pattern" || true; }

reference=$1
shift
if [ -z "$(doubles "$reference")" ]; then
  echo "no test double found in $reference: the pattern no longer matches what tests link" >&2
  exit 1
fi

status=0
for program in "$@"; do
  found=$(doubles "$program")
  if [ -n "$found" ]; then
    echo "$program contains test doubles:" >&2
    echo "$found" | head -20 >&2
    status=1
  else
    echo "$program: no test doubles"
  fi
done
exit $status
