#!/usr/bin/env python3
"""Lists the events the core emits that no page source names.

An event counts as emitted when a C++ source of src/ passes its name as a literal to an emit call
(`emit("name"`, `ipc::emit("name"`, `emit_("name"`, `emit_to_all("name"`) or names it in an event
constant (`kEventName = "name"`, `kNameEvent = "name"`). It counts as heard when one string literal of frontend/src
(generated *.gen.ts files left out) is its name. Each event no page source names needs a line in
docs/unheard-events.tsv (a name or a glob, a tab, and why the page does not listen to it). Prints
the unheard events with their reasons; exits non-zero when one has none, or when a line of the
table names no unheard event (the event went away, or the page listens to it now).

Usage: unheard-events.py [repository root]
"""
import fnmatch
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)

EMIT = re.compile(r'\b(?:ipc::)?emit(?:_to_all|_)?\s*\(\s*"([^"\\]+)"')
# An event constant: kEventName or kNameEvent (not kEventsLogTarget and the like).
CONSTANT = re.compile(r'\bk(?:Event[A-Z]\w*|\w*Event)\s*=\s*"([^"\\]+)"')
# Quoted texts of the page; comments are skipped so an event named in a comment is not taken
# for a listener.
TOKEN = re.compile(r"""//[^\n]*|/\*.*?\*/|'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"|`(?:[^`\\]|\\.)*`""", re.S)


def emitted():
    names = {}
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        text = path.read_text(encoding="utf-8")
        for pattern in (EMIT, CONSTANT):
            for name in pattern.findall(text):
                names.setdefault(name, path.relative_to(ROOT).as_posix())
    return names


def page_literals():
    found = set()
    for path in sorted((ROOT / "frontend/src").rglob("*")):
        if path.suffix not in (".ts", ".tsx") or path.name.endswith(".gen.ts"):
            continue
        for token in TOKEN.findall(path.read_text(encoding="utf-8")):
            if not token.startswith("/"):
                found.add(token[1:-1])
    return found


def reasons():
    table = []
    for number, line in enumerate((ROOT / "docs/unheard-events.tsv").read_text(encoding="utf-8").splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        name, _, why = line.partition("\t")
        if not why.strip():
            sys.exit(f"docs/unheard-events.tsv:{number}: a name without a reason")
        table.append((name, why.strip()))
    return table


def main():
    heard = page_literals()
    events = emitted()
    unheard = sorted(name for name in events if name not in heard)
    table = reasons()
    unexplained, used = [], set()
    for name in unheard:
        why = next(((glob, text) for glob, text in table if fnmatch.fnmatchcase(name, glob)), None)
        if not why:
            unexplained.append(name)
            continue
        used.add(why[0])
        print(f"{name}\t{why[1]}")
    stale = [glob for glob, _ in table if glob not in used]
    print(f"{len(events)} events emitted, {len(unheard)} that no page source names: "
          f"{len(unheard) - len(unexplained)} explained, {len(unexplained)} unexplained", file=sys.stderr)
    for name in unexplained:
        print(f"emitted ({events[name]}) but named by no page source and not explained in docs/unheard-events.tsv: {name}",
              file=sys.stderr)
    for glob in stale:
        print(f"docs/unheard-events.tsv names no unheard event: {glob}", file=sys.stderr)
    return 1 if unexplained or stale else 0


if __name__ == "__main__":
    sys.exit(main())
