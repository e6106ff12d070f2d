#!/usr/bin/env python3
"""Proves that a generated-document check compares the text, not its size.

    test_doc_checks.py FILE -- COMMAND ...

COMMAND is the check, with {} standing for the file it reads. It must pass on
FILE itself, and fail, naming the line, on copies of FILE in which one
character of the first, a middle and the last line is replaced by another of
the same length, so that the copy keeps FILE's size and line count.
"""
import os
import re
import subprocess
import sys
import tempfile


def changed_line_numbers(lines):
    """The 1-based lines to edit: the first, the middle and the last line
    holding an ASCII letter or digit."""
    editable = [i for i, line in enumerate(lines) if re.search(r"[A-Za-z0-9]", line)]
    if not editable:
        raise SystemExit("nothing to change in the file")
    picked = [editable[0], editable[len(editable) // 2], editable[-1]]
    return sorted({i + 1 for i in picked})


def with_one_character_changed(lines, number):
    line = lines[number - 1]
    at = re.search(r"[A-Za-z0-9]", line).start()
    c = line[at]
    if c.isdigit():
        other = str((int(c) + 1) % 10)
    else:
        other = c.swapcase()
    edited = list(lines)
    edited[number - 1] = line[:at] + other + line[at + 1:]
    return "".join(edited)


def run(command, path):
    argv = [path if part == "{}" else part for part in command]
    done = subprocess.run(argv, capture_output=True, text=True, errors="replace", timeout=600)
    return done.returncode, done.stdout + done.stderr


def main(argv):
    if len(argv) < 4 or argv[2] != "--" or "{}" not in argv[3:]:
        print(__doc__, file=sys.stderr)
        return 2
    source, command = argv[1], argv[3:]
    with open(source, "rb") as f:
        original = f.read()
    text = original.decode("utf-8")
    lines = text.splitlines(keepends=True)
    failures = []

    code, said = run(command, source)
    if code != 0:
        failures.append(f"the check refuses the true file (exit {code}):\n{said}")

    with tempfile.TemporaryDirectory(prefix="vexlo-doc-check-") as folder:
        copy = os.path.join(folder, os.path.basename(source))
        for number in changed_line_numbers(lines):
            edited = with_one_character_changed(lines, number).encode("utf-8")
            assert len(edited) == len(original) and edited != original
            with open(copy, "wb") as f:
                f.write(edited)
            code, said = run(command, copy)
            if code == 0:
                failures.append(f"the check passes a copy with one character of line {number} changed")
            elif not re.search(rf"\bline {number}\b", said):
                failures.append(f"the check refuses a change on line {number} without naming it:\n{said}")

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
