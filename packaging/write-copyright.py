#!/usr/bin/env python3
"""Writes the packages' machine-readable copyright file: the fixed head (Tarnlex's own terms and
the helper executables), then the application's paragraph, which names what it carries of others
(the header-only libraries compiled in, and every npm package the front-end bundles into the page,
from the lock: packages marked dev are build tools and ship nothing), then the licence texts.
Usage: write-copyright.py <package-lock.json> <head> <output>"""
import json
import pathlib
import sys

lock_path, head_path, out_path = map(pathlib.Path, sys.argv[1:4])
lock = json.loads(lock_path.read_text(encoding="utf-8"))
# npm's SPDX identifiers in the names the copyright format uses.
SHORT = {"MIT": "Expat", "BSD-3-Clause": "BSD-3-clause", "BSD-2-Clause": "BSD-2-clause"}
COMPILED_IN = [("Boost.Asio and Boost.Beast", "Beman Dawes, Christopher M. Kohlhoff, Vinnie Falco and the other Boost authors", "BSL-1.0"),
               ("nlohmann/json", "Niels Lohmann", "Expat"), ("toml++", "Mark Gillard", "Expat"),
               ("msgpack-cxx", "the msgpack-c authors", "BSL-1.0")]
holders, licences = ["2026 Tarnlex developers"], ["proprietary"]
for what, who, licence in COMPILED_IN:
    holders.append(f"{who} ({what}, {licence})")
    licences.append(licence)
for key, meta in sorted(lock.get("packages", {}).items()):
    if not key or meta.get("dev") or meta.get("devOptional"):
        continue
    name = key.rsplit("node_modules/", 1)[-1]
    licence = meta.get("license")
    if not licence:
        sys.exit(f"write-copyright: {name} names no licence in the lock")
    words = [SHORT.get(w, w) for w in licence.strip("()").replace(" OR ", " or ").replace(" AND ", " and ").split(" ")]
    holders.append(f"the authors of the npm package {name} {meta.get('version', '')} ({' '.join(words)})")
    licences += [w for w in words if w not in ("or", "and")]
names = list(dict.fromkeys(licences))
app = ("Files: usr/bin/tarnlex\nCopyright: " + "\n ".join(holders) + "\nLicense: " + " and ".join(names) +
       "\nComment: Tarnlex's own code, with the libraries above compiled in and the npm packages\n"
       " above bundled into the application's page; each under the licence named beside it.\n")
# The licences whose texts every Debian system carries.
COMMON = {"Apache-2.0": "Apache-2.0", "MPL-2.0": "MPL-2.0"}
TEXTS = {
    "Expat": "Permission is hereby granted, free of charge, to any person obtaining a copy of this software\n"
             "and associated documentation files, to deal in the Software without restriction, subject to the\n"
             "condition that the above copyright notice and this permission notice be included in all copies\n"
             "or substantial portions of the Software. THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF\n"
             "ANY KIND.",
    "BSL-1.0": "Boost Software License, Version 1.0: permission to use, reproduce, display, distribute,\n"
               "execute and transmit the software, and to prepare derivative works, provided the copyright\n"
               "notices and this licence are kept in all copies of the source. The software is provided\n"
               "\"as is\", without warranty of any kind.",
}
paragraphs = [app]
for short in names:
    if short == "proprietary":
        continue
    if short in TEXTS:
        body = TEXTS[short]
    elif short in COMMON:
        body = f"On Debian systems the full text of this licence is in /usr/share/common-licenses/{COMMON[short]}."
    else:
        body = f"The {short} licence; its full text: https://spdx.org/licenses/{short}.html"
    paragraphs.append(f"License: {short}\n" + "\n".join(" " + line for line in body.split("\n")) + "\n")
out_path.parent.mkdir(parents=True, exist_ok=True)
out_path.write_text(head_path.read_text(encoding="utf-8") + "\n" + "\n".join(paragraphs), encoding="utf-8")
