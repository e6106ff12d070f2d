#!/usr/bin/env python3
"""The leak check against commands that leave each kind of leftover behind,
with a stand-in for the user's real home."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check_test_leaks.py"


class LeakCheck(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="vexlo-leak-check-")
        self.addCleanup(self.scratch.cleanup)
        self.home = pathlib.Path(self.scratch.name) / "home"
        self.home.mkdir()
        (self.home / ".profile").write_text("kept\n")
        # Older than the run: only what the run itself writes may count.
        old = time.time() - 60
        os.utime(self.home / ".profile", (old, old))
        # The runs' own folders, so that the check's temporary folder is looked at too.
        self.tmp = pathlib.Path(self.scratch.name) / "tmp"
        self.tmp.mkdir()

    def check(self, script, extra=()):
        env = dict(os.environ, HOME=str(self.home), REAL_HOME=str(self.home))
        return subprocess.run([sys.executable, str(TOOL), "--tmp-parent", str(self.tmp), "--real-home", str(self.home), *extra, "--", "sh", "-c",
                               script], env=env, capture_output=True, text=True, timeout=120)

    def test_a_clean_run_passes_and_sees_homes_of_its_own(self):
        done = self.check('test "$HOME" != "$REAL_HOME" && test -d "$HOME" && test -d "$TMPDIR" && '
                          'test -z "$DBUS_SESSION_BUS_ADDRESS" && touch "$HOME/own" "$TMPDIR/removed-by-its-test" && '
                          'rm "$TMPDIR/removed-by-its-test"')
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(list(self.tmp.iterdir()), [])  # the run's own folders are gone

    def test_each_leftover_fails_the_run(self):
        cases = [
            ("a child left running", "sleep 300 & echo $! > \"$REAL_HOME/../pid\"", "process outlived the run"),
            ("a daemon that left its session",
             "setsid sh -c 'sleep 301 & echo $! > \"$REAL_HOME/../pid\"' &", "process outlived the run"),
            ("a folder in the temporary folder", 'mkdir "$TMPDIR/vexlo-vault-abc"', "vexlo-vault-abc"),
            ("a file under the real home", 'mkdir -p "$REAL_HOME/.local/share/keyrings" && '
             'touch "$REAL_HOME/.local/share/keyrings/login.keyring"', "login.keyring"),
            ("a changed file of the real home", 'echo more >> "$REAL_HOME/.profile"', ".profile"),
        ]
        for what, script, named in cases:
            with self.subTest(what):
                pid_file = self.home.parent / "pid"
                done = self.check(script)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(named, done.stderr)
                if pid_file.exists():
                    # The check ends what it found, by its pid.
                    pid = int(pid_file.read_text())
                    pid_file.unlink()
                    self.assertFalse(os.path.exists(f"/proc/{pid}") and
                                     open(f"/proc/{pid}/stat").read().split(") ")[1][0] != "Z", what)
                shutil.rmtree(self.home / ".local", ignore_errors=True)

    def test_a_kept_path_under_the_home_is_not_looked_at(self):
        checkout = self.home / "checkout"
        checkout.mkdir()
        done = self.check('touch "$REAL_HOME/checkout/build.log"', extra=("--keep", str(checkout)))
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_the_commands_own_failure_is_its_status(self):
        done = self.check('mkdir "$TMPDIR/left"; exit 3')
        self.assertEqual(done.returncode, 3)
        self.assertIn("left", done.stderr)


if __name__ == "__main__":
    unittest.main()
