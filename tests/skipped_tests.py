#!/usr/bin/python3
"""Lists the tests of a CTest run that did not run, each with its reasons,
read from the JUnit file the run wrote (ctest --output-junit FILE).

CTest's own summary names a skipped test but not why; the reasons are in its
output: "skipped TEST: REASON" lines from the Python harness (with how many
of the script's tests ran, when some did), GoogleTest's "Skipped" message,
or else the last line a script wrote (the bench's).
Prints nothing when every test ran. Usage: skipped_tests.py JUNIT_FILE
"""

import re
import sys
import xml.etree.ElementTree as ElementTree

_HARNESS_SKIP = re.compile(r"^skipped (.+?): (.*)$", re.M)
_PARTLY = re.compile(r"^PARTLY SKIPPED: (.*)$", re.M)  # the harness's line when some tests ran
# GoogleTest: "file.cpp:45: Skipped", the message, then "[  SKIPPED ] Suite.Test".
_GTEST_SKIP = re.compile(r": Skipped\n(.*?)\n(?:\n|\[  SKIPPED \])", re.S)


def reasons(output: str) -> list:
    found = [f"partly: {counts}" for counts in _PARTLY.findall(output)]
    found += [f"{test}: {why}" for test, why in _HARNESS_SKIP.findall(output)]
    found += [" ".join(message.split()) for message in _GTEST_SKIP.findall(output)]
    if not found:
        lines = [line for line in output.splitlines() if line.strip()]
        found = [lines[-1].strip() if lines else "(it wrote nothing)"]
    return found


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    skipped = []
    for case in ElementTree.parse(sys.argv[1]).getroot().iter("testcase"):
        if case.get("status") == "notrun":
            skipped.append((case.get("name"), reasons(case.findtext("system-out") or "")))
    if skipped:
        print(f"{len(skipped)} test(s) did not run:")
    for name, why in skipped:
        print(f"  {name}")
        for line in why:
            print(f"      {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
