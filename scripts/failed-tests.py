#!/usr/bin/env python3
"""What each failed test of the last ctest run said about its failure, a few lines each, from the
build folder's Testing/Temporary/LastTest.log. CI shows the end of its output: these lines put why
a test failed there, not only its name.

    scripts/failed-tests.py BUILD_DIR [LINES]    (LINES per failed test: 12)
"""
import os
import re
import sys

START = re.compile(r"^\d+/\d+ Testing: (.+)$")
# The lines that say why: node's failed scenarios and their error, GoogleTest's failures, the
# harness's bounds and the machine's load when one ran out.
TELLING = re.compile(
    r"^(not ok \d+|\s+(Error|AssertionError)\b|\[  FAILED  \] .* \(\d+ ms\)$|.*timed out after |"
    r".*did not answer|.*no end in |.*did not exit in |.*the machine: )"
)
# GoogleTest's failure: the place, then what was expected and the message given with it.
FAILURE = re.compile(r"^.*: Failure$")
FAILURE_LINES = 5
# Node puts a long error message on the lines after `error: |-`.
ERROR = re.compile(r"^\s+error: (.*)$")


def failures(log):
    """Each failed test's telling lines, in the order of the log."""
    found, name, lines, output, message = {}, None, [], False, 0
    for line in log:
        line = line.rstrip("\n")
        if m := START.match(line):
            name, lines, output, message = m.group(1), [], False, 0
        elif name is None:
            continue
        elif line == "Output:":
            output = True
        elif line == "<end of output>":
            output = False
        elif line.startswith("Test Failed") or "***Timeout" in line:
            # A bound's message repeats in the stack and the report: each line once.
            found[name] = list(dict.fromkeys(lines + ([line] if "Timeout" in line else [])))
        elif line.startswith(f'"{name}" end time:'):
            name = None
        elif not output:
            continue
        elif FAILURE.match(line):
            lines.append(line.strip()[:300])
            message = FAILURE_LINES
        elif m := ERROR.match(line):
            text = m.group(1)
            message = 2 if text in ("|-", "|", ">-", ">") else 0
            if not message:
                lines.append(f"error: {text}"[:300])
        elif message:
            message -= 1
            lines.append(line.strip()[:300])
        elif TELLING.match(line):
            lines.append(line.strip()[:300])
    return found


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip())
    path = os.path.join(sys.argv[1], "Testing", "Temporary", "LastTest.log")
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 12
    try:
        with open(path, encoding="utf-8", errors="replace") as log:
            found = failures(log)
    except OSError as e:
        sys.exit(f"no test log: {e}")
    for name, lines in found.items():
        print(f"-- {name} failed:")
        # The first lines name the failed case and its cause; the last say the machine's state.
        shown = lines if len(lines) <= count else lines[: count - 1] + ["[...]", lines[-1]]
        for line in shown or ["(its output has no failure line; see the whole log)"]:
            print(f"   {line}")


main()
