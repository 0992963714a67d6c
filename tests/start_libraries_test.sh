#!/usr/bin/env bash
# Fails when a program loads libcurl (or a library only libcurl brings, such as GnuTLS) at
# start: libcurl is opened on first use, since its thirty-odd libraries cost most of the
# agent's start-up.
#   start_libraries_test.sh <program>...
set -euo pipefail

pattern='^\s*lib(curl|gnutls|ldap|krb5|ssh2|rtmp)[-.]'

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
    echo "$program: no libcurl at start"
  fi
done
exit $status
