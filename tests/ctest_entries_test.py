#!/usr/bin/env python3
"""Checks how the GoogleTest cases are spread over CTest entries: each case of each binary
runs in exactly one entry, every entry has a limit, and each entry of a binary named in
--per-case runs a single case (a lab suite's cases add up to minutes against one limit).

  ctest_entries_test.py --ctest CTEST --build BUILD [--per-case BINARY...]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from collections import defaultdict

# A filter naming one case needs no listing (hundreds of entries name one each).
ONE_CASE = re.compile(r"[^-*?:][^*?:]*")


def listed(binary, args):
    """The cases the binary runs with these arguments, as Suite.Case."""
    out = subprocess.run([binary, "--gtest_list_tests", *args], capture_output=True, text=True,
                         timeout=60, check=True).stdout
    cases, suite = [], ""
    for line in out.splitlines():
        line = line.split("#", 1)[0].rstrip()  # a parameter's printed value
        if line.startswith("  "):
            cases.append(suite + line.strip())
        elif line.endswith("."):
            suite = line
    return cases


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ctest", required=True)
    p.add_argument("--build", required=True)
    p.add_argument("--per-case", nargs="*", default=[])
    a = p.parse_args()

    # Asked from a folder of our own, so that this run's log replaces no other run's.
    with tempfile.TemporaryDirectory(prefix="ctest-entries-") as scratch:
        with open(os.path.join(scratch, "CTestTestfile.cmake"), "w") as f:
            f.write('subdirs("%s")\n' % a.build)
        shown = subprocess.run([a.ctest, "--show-only=json-v1"], cwd=scratch, capture_output=True,
                               text=True, timeout=120, check=True).stdout
    tests = json.loads(shown)["tests"]

    failures = []
    runs = defaultdict(lambda: defaultdict(list))  # binary -> case -> entries
    for t in tests:
        name = t["name"]
        if not any(prop["name"] == "TIMEOUT" for prop in t.get("properties", [])):
            failures.append(f"{name} has no limit")
        # A GoogleTest binary is the argument before the first --gtest_ one (a script may run it).
        command = t.get("command", [])
        first = next((i for i, arg in enumerate(command) if arg.startswith("--gtest_")), None)
        if not first:
            continue
        binary = command[first - 1]
        args = [arg for arg in command if re.match(r"--gtest_(filter|also_run_disabled_tests)", arg)]
        filters = [arg[len("--gtest_filter="):] for arg in args if arg.startswith("--gtest_filter=")]
        if len(filters) == 1 and ONE_CASE.fullmatch(filters[0]):
            cases = filters
        else:
            cases = listed(binary, args)
        base = os.path.basename(binary)
        if base in a.per_case and len(cases) != 1:
            failures.append(f"{name} runs {len(cases)} cases of {base} in one entry")
        for c in cases:
            runs[binary][c].append(name)

    for binary, claimed in runs.items():
        base = os.path.basename(binary)
        cases = listed(binary, [])
        failures += [f"{base} has no case {c}" for c in claimed if c not in cases]
        for c in cases:
            entries = claimed.get(c, [])
            if not entries:
                failures.append(f"{base}: {c} runs in no entry")
            elif len(entries) > 1:
                failures.append(f"{base}: {c} runs in {len(entries)} entries: {', '.join(entries)}")
    seen = {os.path.basename(b) for b in runs}
    failures += [f"{b} has no entry" for b in a.per_case if b not in seen]

    if failures:
        print(f"CTest entries of {len(runs)} GoogleTest binaries:", *failures, sep="\n  ")
        return 1
    print(f"{len(tests)} CTest entries: every case of {len(runs)} GoogleTest binaries runs in exactly one")
    return 0


if __name__ == "__main__":
    sys.exit(main())
