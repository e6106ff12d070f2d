#!/usr/bin/env python3
"""The run-time files check on a small Ninja graph of its own: an entry passes
only when a step of the run script's target writes it (or, a folder, something
below it), never because the file merely lies in the tree.

  test_check_application_files.py NINJA
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check_application_files.py"
NINJA = sys.argv.pop(1) if len(sys.argv) > 1 else "ninja"

# `app` needs lib/libfoo.so.1; the tree also holds lib/libfoo.so, which no
# step writes, and share/other.txt, which only a step outside `app` writes.
BUILD_NINJA = """\
rule make
  command = touch $out
build lib/libfoo.so.1: make src/foo.c
build app: make src/main.c | lib/libfoo.so.1
build share/other.txt: make src/other.c
build everything: phony app share/other.txt
"""

CASES = [
    # (entry, passes)
    ("built:app", True),
    ("built:lib/libfoo.so.1", True),
    ("built:lib", True),  # a folder: a step writes something below it
    ("built:lib/libfoo.so", False),  # a prefix of an output's name, there in the tree
    ("built:share/other.txt", False),  # there in the tree, written outside the target
    ("built:lib/libfoo", False),
]


class ApplicationFilesCheck(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.tree = pathlib.Path(self.folder.name) / "build"
        (self.tree / "src").mkdir(parents=True)
        (self.tree / "lib").mkdir()
        (self.tree / "share").mkdir()
        for name in ("src/foo.c", "src/main.c", "src/other.c", "lib/libfoo.so.1", "lib/libfoo.so", "app",
                     "share/other.txt"):
            (self.tree / name).write_text("")
        (self.tree / "build.ninja").write_text(BUILD_NINJA)
        self.script = pathlib.Path(self.folder.name) / "run"
        self.script.write_text("#!/bin/sh\ncmake --build build --target app\nexec build/app \"$@\"\n")

    def tearDown(self):
        self.folder.cleanup()

    def check(self, entry):
        return subprocess.run([sys.executable, str(CHECK), "--ninja", NINJA, "--build-dir", str(self.tree),
                               "--run-script", str(self.script), entry], capture_output=True, text=True)

    def test_table(self):
        for entry, passes in CASES:
            with self.subTest(entry=entry):
                done = self.check(entry)
                self.assertEqual(done.returncode == 0, passes, done.stdout + done.stderr)
                if not passes:
                    self.assertIn("no step of `app`", done.stderr)


if __name__ == "__main__":
    unittest.main()
