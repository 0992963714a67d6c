#!/usr/bin/env bash
# Fails when a program loads at start a library that it opens on first use (or a library only
# that one brings): libcurl, whose thirty-odd libraries (GnuTLS and others) cost most of the
# agent's start-up; libzip, whose libcrypto, libbz2 and libz cost half of kelvoctl's, for
# the one command that writes an archive; md4c, for help shown on a terminal.
#   start_libraries_test.sh STEMS <program>...
# STEMS is an alternation of library names without "lib", e.g. 'curl|gnutls'.
set -euo pipefail

stems=${1:?usage: start_libraries_test.sh STEMS program...}
shift
pattern="^\\s*lib(${stems})[-.]"

status=0
for program in "$@"; do
  libs=$(ldd "$program")
  if [ -z "$libs" ]; then
    echo "$program: ldd listed nothing" >&2
    status=1
    continue
  fi
  found=$(echo "$libs" | grep -E "$pattern" || true)
  if [ -n "$found" ]; then
    echo "$program loads at start:" >&2
    echo "$found" >&2
    status=1
  else
    echo "$program: none of lib($stems) at start"
  fi
done
exit $status
