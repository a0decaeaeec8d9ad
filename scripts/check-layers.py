#!/usr/bin/env python3
"""Checks that the areas of src/ include one another only downwards, and keeps the area map of
docs/ARCHITECTURE.md true to the includes.

src/layers.txt lists the areas from the bottom up, one layer a line; a file of an area includes
headers of its own area and of areas on earlier lines only. A line "allow <file> <area>" lets that
one file include that area: a known exception, named so it can be removed. Every folder of src/
must be listed.

The map's "layer" and "depends on" cells are the includes' own: the layer is the area's line of
layers.txt (from 0), "depends on" the areas its files include but core, in layer order ("core
only" for none), and the rows go in layer order. A map that says otherwise fails the run with the rows that
differ; `--write` (what `make docs` runs) rewrites them in place instead.

Usage: check-layers.py [repository root] [--write]
"""
import difflib
import pathlib
import re
import sys

ARGS = [a for a in sys.argv[1:] if a != "--write"]
WRITE = "--write" in sys.argv[1:]
ROOT = pathlib.Path(ARGS[0] if ARGS else pathlib.Path(__file__).resolve().parent.parent)
SRC = ROOT / "src"
DOC = ROOT / "docs/ARCHITECTURE.md"
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([a-z0-9_]+)/', re.M)
# A map row: its cells split at the bars outside `code`, which may hold one (`plugin:x|y`).
ROW = re.compile(r"^\| *[0-9]+ *\| *`([a-z0-9_]+)` *\|")
CELL = re.compile(r"((?:[^|`]|`[^`]*`)*)\|")


def read_layers():
    level, order, allowed = {}, [], set()
    for line in (SRC / "layers.txt").read_text(encoding="utf-8").splitlines():
        if re.match(r"^[ \t]*(#|$)", line):
            continue
        m = re.match(r"^allow[ \t]+(\S+)[ \t]+([a-z0-9_]+)", line)
        if m:
            allowed.add((m.group(1), m.group(2)))
            continue
        layer = len(set(level.values()))
        for name in re.findall(r"[a-z0-9_]+", line):
            level[name] = layer
            order.append(name)
    return level, order, allowed


def read_includes(level, allowed, faults):
    """The areas each area includes (its own and core left out); upward includes go to faults."""
    uses = {}
    for path in sorted(list(SRC.rglob("*.h")) + list(SRC.rglob("*.cpp"))):
        rel = path.relative_to(SRC).as_posix()
        area = rel.split("/", 1)[0]
        if area not in level:
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if target == area or target not in level:
                continue
            if target != "core":
                uses.setdefault(area, set()).add(target)
            if (f"src/{rel}", target) in allowed:
                continue
            if level[target] >= level[area]:
                faults.append(f"  src/{rel} includes {target}/, which is not below {area} in src/layers.txt")
    return uses


def cells(row):
    """The row's cells between its outer bars."""
    found, at = [], 1
    while at < len(row):
        m = CELL.match(row, at)
        if not m:
            break
        found.append(m.group(1))
        at = m.end()
    return found


def rewritten_map(text, level, order, uses, faults):
    lines = text.split("\n")
    rows = [i for i, line in enumerate(lines) if ROW.match(line)]
    if not rows or rows != list(range(rows[0], rows[-1] + 1)):
        faults.append("  docs/ARCHITECTURE.md: the area map is not one table of rows `| <layer> | `<area>` | ...`")
        return text
    by_area = {}  # in the map's order, which stays within a layer
    for i in rows:
        area = ROW.match(lines[i]).group(1)
        parts = cells(lines[i])
        if area not in level:
            faults.append(f"  docs/ARCHITECTURE.md has a row for {area}, which is not in src/layers.txt")
        elif area in by_area:
            faults.append(f"  docs/ARCHITECTURE.md has two rows for {area}")
        elif len(parts) != 7:
            faults.append(f"  docs/ARCHITECTURE.md: the row of {area} has {len(parts)} cells, not 7")
        else:
            by_area[area] = parts
    for area in order:
        if area not in by_area:
            faults.append(f"  docs/ARCHITECTURE.md has no row for {area}")
    table = []
    for area in sorted(by_area, key=lambda a: level[a]):
        parts = by_area[area]
        parts[0] = f" {level[area]} "
        if area == "core":
            depends = "nothing"
        else:
            depends = ", ".join(a for a in order if a in uses.get(area, ())) or "core only"
        parts[4] = f" {depends} "
        table.append("|" + "|".join(parts) + "|")
    lines[rows[0]:rows[-1] + 1] = table
    return "\n".join(lines)


def main():
    faults = []
    level, order, allowed = read_layers()
    for entry in sorted(SRC.iterdir()):
        if entry.is_dir() and entry.name not in level:
            faults.append(f"  src/{entry.name}/ is not in src/layers.txt: add it on the first line below every area it includes")
    uses = read_includes(level, allowed, faults)
    if faults:
        print("Areas include one another only downwards (src/layers.txt):\n" + "\n".join(faults) +
              "\nInclude a lower area instead, move the shared piece down, or move an area in "
              "src/layers.txt where that makes no cycle.", file=sys.stderr)
        return 1
    text = DOC.read_text(encoding="utf-8")
    fresh = rewritten_map(text, level, order, uses, faults)
    if faults:
        print("The area map of docs/ARCHITECTURE.md cannot be read:\n" + "\n".join(faults), file=sys.stderr)
        return 1
    if fresh != text:
        if WRITE:
            DOC.write_text(fresh, encoding="utf-8")
            print("docs/ARCHITECTURE.md: the area map is rewritten from the includes")
            return 0
        diff = difflib.unified_diff(text.splitlines(), fresh.splitlines(), "docs/ARCHITECTURE.md",
                                    "as the includes say", n=0, lineterm="")
        print("docs/ARCHITECTURE.md: the area map's layers, order or \"depends on\" cells do not follow "
              "the includes:\n" + "\n".join(diff) + "\nRun `make docs` to rewrite it, and commit it.",
              file=sys.stderr)
        return 1
    print(f"{len(order)} areas, each including only lower ones; the area map follows the includes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
