#!/usr/bin/env python3
"""Lists the commands of src/commands/commands.tsv that no view of the page calls.

A command counts as called when one string literal of frontend/src (generated *.gen.ts files
left out) is its name; a template literal such as `integrate_${kind}` counts as the pattern it
spells. Each command no view calls needs a line in docs/uncalled-commands.tsv (a name or a glob
such as browser_*, a tab, and why a person never calls it directly; "(no view yet)" marks one
still to be given a place in the window). Prints the uncalled commands with their reasons, then
those with no view yet; exits non-zero when one has none, or when a line of the table names no
uncalled command (the command went away, or a view calls it now).

Usage: uncalled-commands.py [repository root]
"""
import fnmatch
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)


def commands():
    names = []
    for line in (ROOT / "src/commands/commands.tsv").read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            names.append(line.split("\t", 1)[0])
    return names


# A quoted text or a template literal; comments are skipped so a command named in a comment is
# not taken for a call.
TOKEN = re.compile(r"""//[^\n]*|/\*.*?\*/|'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"|`(?:[^`\\]|\\.)*`""", re.S)


def command_template(parts):
    """A template that spells command names: lower-case words joined by "_", a placeholder
    standing for whole words (`list_${tool}_api_profiles`), not `${n}s` or `${x}px`."""
    if not all(re.fullmatch(r"[a-z0-9_]*", p) for p in parts):
        return False
    return any(p.endswith("_") for p in parts[:-1]) or any(p.startswith("_") for p in parts[1:])


def page_literals():
    exact, patterns = set(), []
    for path in sorted((ROOT / "frontend/src").rglob("*")):
        if path.suffix not in (".ts", ".tsx") or path.name.endswith(".gen.ts"):
            continue
        for token in TOKEN.findall(path.read_text(encoding="utf-8")):
            if token.startswith("/"):
                continue
            body = token[1:-1]
            if token[0] == "`" and "${" in body:
                parts = re.split(r"\$\{[^}]*\}", body)
                if command_template(parts):
                    patterns.append(re.compile("".join(re.escape(p) + ("[A-Za-z0-9_]+" if i < len(parts) - 1 else "")
                                                       for i, p in enumerate(parts)) + r"\Z"))
            else:
                exact.add(body)
    return exact, patterns


NO_VIEW_YET = "(no view yet)"


def reasons():
    table = []
    for number, line in enumerate((ROOT / "docs/uncalled-commands.tsv").read_text(encoding="utf-8").splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        name, _, why = line.partition("\t")
        if not why.strip():
            sys.exit(f"docs/uncalled-commands.tsv:{number}: a name without a reason")
        table.append((name, why.strip()))
    return table


def main():
    exact, patterns = page_literals()
    uncalled = [c for c in commands() if c not in exact and not any(p.match(c) for p in patterns)]
    table = reasons()
    unexplained, waiting, used = [], [], set()
    for name in uncalled:
        why = next(((glob, text) for glob, text in table if fnmatch.fnmatchcase(name, glob)), None)
        if not why:
            unexplained.append(name)
            continue
        used.add(why[0])
        if why[1].startswith(NO_VIEW_YET):
            waiting.append(name)
        else:
            print(f"{name}\t{why[1]}")
    stale = [glob for glob, _ in table if glob not in used]
    if waiting:
        print(f"\nStill to be given a place in the window ({len(waiting)}):")
        for name in waiting:
            print(f"  {name}")
    print(f"{len(uncalled)} commands no view calls: {len(uncalled) - len(waiting) - len(unexplained)} explained, "
          f"{len(waiting)} with no view yet, {len(unexplained)} unexplained", file=sys.stderr)
    for name in unexplained:
        print(f"not called by any view and not explained in docs/uncalled-commands.tsv: {name}", file=sys.stderr)
    for glob in stale:
        print(f"docs/uncalled-commands.tsv names no uncalled command: {glob}", file=sys.stderr)
    return 1 if unexplained or stale else 0


if __name__ == "__main__":
    sys.exit(main())
