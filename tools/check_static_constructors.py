#!/usr/bin/env python3
"""Fails when a shared library runs code of its own as it loads.

usage: check_static_constructors.py NM LIBRARY...

A namespace-scope object with a dynamic initialiser or a destructor makes the
compiler emit a `_GLOBAL__sub_I_<file>` function that the loader runs before
anything is called; the engine's libraries must load with nothing run (their
tables are constants, what they hold is made on first use). The sanitizers'
module constructors are named `_sub_I_00099_<n>` and are not the code's own.
"""
import re
import subprocess
import sys

CONSTRUCTOR = re.compile(r"\b_GLOBAL__sub_I_\S+")


def constructors(nm: str, library: str) -> list[str]:
    listing = subprocess.run([nm, "-C", library], check=True, capture_output=True, text=True).stdout
    return sorted({m.group(0) for m in map(CONSTRUCTOR.search, listing.splitlines()) if m is not None})


def main(argv: list[str]) -> int:
    if len(argv) < 3:
        print("usage: check_static_constructors.py NM LIBRARY...", file=sys.stderr)
        return 2
    nm, libraries = argv[1], argv[2:]
    found = [(library, name) for library in libraries for name in constructors(nm, library)]
    for library, name in found:
        print(f"{library}: static constructor {name}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
