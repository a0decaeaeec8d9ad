#!/usr/bin/env python3
"""The slowest tests of the last ctest run in a build folder, from its
Testing/Temporary/LastTest.log, slowest first, with the run's count and summed test time.

    scripts/slowest-tests.py BUILD_DIR [N]    (N: 10)
"""
import os
import re
import sys

START = re.compile(r"^\d+/\d+ Testing: (.+)$")
TIME = re.compile(r"^Test time =\s+([0-9.]+) sec$")


def test_times(log):
    """Each test's time; a test's block ends with its `"<name>" end time:` line, so a line of its
    output that looks like a time line is overwritten by the real one after it."""
    times, name, seconds = {}, None, None
    for line in log:
        line = line.rstrip("\n")
        if m := START.match(line):
            name, seconds = m.group(1), None
        elif name is not None and (m := TIME.match(line)):
            seconds = float(m.group(1))
        elif name is not None and line.startswith(f'"{name}" end time:'):
            if seconds is not None:
                times[name] = seconds
            name = None
    return times


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip())
    path = os.path.join(sys.argv[1], "Testing", "Temporary", "LastTest.log")
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 10
    try:
        with open(path, encoding="utf-8", errors="replace") as log:
            times = test_times(log)
    except OSError as e:
        sys.exit(f"no test log: {e}")
    print(f"{len(times)} tests, {sum(times.values()):.0f} s of test time; the {count} slowest:")
    for name, seconds in sorted(times.items(), key=lambda t: -t[1])[:count]:
        print(f"{seconds:9.1f} s  {name}")


main()
