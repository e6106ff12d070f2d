#!/usr/bin/env python3
"""The leak check against commands that leave each kind of leftover behind,
with a stand-in for the user's real home, in both of its forms: the home
read-only to the run in a private mount namespace, and the fallback that looks
only at the product's own paths under it."""
import concurrent.futures
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check_test_leaks.py"
NO_NAMESPACE = "no private mount namespace"
READ_ONLY = "Read-only file system"

sys.dont_write_bytecode = True  # nothing of the run lands in tools/
sys.path.insert(0, str(TOOL.parent))
import check_test_leaks  # its process_state gives "X" for a process gone, or reaped while read


class LeakCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory(prefix="vexlo-leak-check-") as scratch:
            done = subprocess.run([sys.executable, str(TOOL), "--tmp-parent", scratch, "--real-home", scratch, "--", "true"],
                                  capture_output=True, text=True, timeout=60)
        # Where the machine allows no namespace, the fallback is all there is to check.
        cls.forms = [("fallback", ("--no-namespace",))]
        if NO_NAMESPACE not in done.stderr:
            cls.forms.insert(0, ("namespace", ()))

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="vexlo-leak-check-")
        self.addCleanup(self.scratch.cleanup)
        self.home = self.make_home("home")
        # The runs' own folders, so that the check's temporary folder is looked at too.
        self.tmp = pathlib.Path(self.scratch.name) / "tmp"
        self.tmp.mkdir()

    def make_home(self, name):
        home = pathlib.Path(self.scratch.name) / name / "home"
        home.mkdir(parents=True)
        (home / ".profile").write_text("kept\n")
        # Older than the run: only what the run itself writes may count.
        old = time.time() - 60
        os.utime(home / ".profile", (old, old))
        return home

    def check(self, script, extra=(), tmp=None, env=(), home=None, wrapper=()):
        home = home or self.home
        env = dict(os.environ, HOME=str(home), REAL_HOME=str(home), **dict(env))
        return subprocess.run([*wrapper, sys.executable, str(TOOL), "--tmp-parent", str(tmp or self.tmp), "--real-home", str(home),
                               *extra, "--", "sh", "-c", script], env=env, capture_output=True, text=True, timeout=120)

    def each_form(self):
        for form, flags in self.forms:
            with self.subTest(form):
                try:
                    yield form, flags
                except GeneratorExit:
                    # The loop's body failed: its own error is the report.
                    return

    def test_a_clean_run_passes_and_sees_homes_of_its_own(self):
        # The run's own folders stay writable where they lie under the real home.
        for form, flags in self.each_form():
            for tmp in (self.tmp, self.home / "tmp"):
                tmp.mkdir(exist_ok=True)
                done = self.check('test "$HOME" != "$REAL_HOME" && test -d "$HOME" && test -d "$TMPDIR" && '
                                  'test -z "$DBUS_SESSION_BUS_ADDRESS" && touch "$HOME/own" "$TMPDIR/removed-by-its-test" && '
                                  'rm "$TMPDIR/removed-by-its-test"', flags, tmp=tmp)
                self.assertEqual(done.returncode, 0, f"{tmp}: {done.stderr}")
                self.assertNotIn(NO_NAMESPACE, done.stderr)
                self.assertEqual(list(tmp.iterdir()), [])  # the run's own folders are gone

    def test_each_leftover_fails_the_run(self):
        # (what, script, what the report names, whether it writes under the home:
        # under the namespace that write fails instead)
        cases = [
            ("a child left running", "sleep 300 & echo $! > \"$REAL_HOME/../pid\"", "process outlived the run", False),
            ("a daemon that left its session",
             "setsid sh -c 'sleep 301 & echo $! > \"$REAL_HOME/../pid\"' &", "process outlived the run", False),
            ("a folder in the temporary folder", 'mkdir "$TMPDIR/vexlo-vault-abc"', "vexlo-vault-abc", False),
            ("a file under the real home", 'mkdir -p "$REAL_HOME/.local/share/keyrings" && '
             'touch "$REAL_HOME/.local/share/keyrings/login.keyring"', "login.keyring", True),
            ("the product's data root", 'mkdir -p "$REAL_HOME/.local/share/vexlo-backtester" && '
             'touch "$REAL_HOME/.local/share/vexlo-backtester/vexlo_node.db"', "vexlo_node.db", True),
            ("a changed file of the real home", 'echo more >> "$REAL_HOME/.profile"', ".profile", True),
        ]
        # Each in a home of its own, side by side: a process case waits out the grace.
        runs = [(form, flags, case, self.make_home(f"{form}-{n}"))
                for form, flags in self.forms for n, case in enumerate(cases)]
        with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
            results = list(pool.map(lambda r: self.check(r[2][1], r[1], home=r[3]), runs))
        for (form, flags, (what, script, named, writes_home), home), done in zip(runs, results):
            with self.subTest(f"{form}: {what}"):
                if form == "namespace" and writes_home:
                    # The write itself fails, with its command's own status, and nothing lands.
                    self.assertNotEqual(done.returncode, 0, done.stderr)
                    self.assertIn(READ_ONLY, done.stderr)
                    self.assertIn("was read-only to the run", done.stderr)
                    self.assertFalse((home / ".local").exists())
                    self.assertEqual((home / ".profile").read_text(), "kept\n")
                else:
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(named, done.stderr)
                pid_file = home.parent / "pid"
                if pid_file.exists():
                    # The check ends what it found, by its pid.
                    pid = int(pid_file.read_text())
                    self.assertIn(check_test_leaks.process_state(pid), ("Z", "X"), what)

    def test_writes_of_other_programs_under_the_home_pass(self):
        # A browser, a shell's history and a build beside the tests (its compiler
        # cache) write under the home while the run lasts; the command waits until
        # they have. Under the namespace nothing of the home is looked at, so the
        # user's own keyring and a copy of the product they run may write too.
        started, written = self.home.parent / "started", self.home / ".cache" / "ccache" / "done"
        anywhere = [".config/browser/prefs.js", ".bash_history", ".cache/ccache/4/2/object.o"]
        namespace_only = [".local/share/keyrings/login.keyring", ".local/share/vexlo-backtester/vexlo_node.db"]

        def outsider(files):
            deadline = time.monotonic() + 60
            while not started.exists() and time.monotonic() < deadline:
                time.sleep(0.01)
            for path in files + [written]:
                path.parent.mkdir(parents=True, exist_ok=True)
                with open(path, "a") as f:
                    f.write("written by another program\n")

        for form, flags in self.each_form():
            files = [self.home / name for name in anywhere + (namespace_only if form == "namespace" else [])]
            writer = threading.Thread(target=outsider, args=(files,))
            writer.start()
            done = self.check(f'touch "{started}" && while [ ! -e "{written}" ]; do sleep 0.01; done', flags)
            writer.join()
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertTrue(all(path.exists() for path in files))
            started.unlink()
            for folder in (".cache", ".config", ".local"):
                shutil.rmtree(self.home / folder, ignore_errors=True)
            (self.home / ".bash_history").unlink()

    def test_without_the_namespace_only_the_products_paths_are_looked_at(self):
        # Where the run could write anywhere, a file outside the product's paths
        # cannot be told from another program's: the namespace alone stops it.
        script = 'touch "$REAL_HOME/notes.txt"'
        for form, flags in self.each_form():
            done = self.check(script, flags)
            if form == "namespace":
                self.assertNotEqual(done.returncode, 0, done.stderr)
                self.assertIn(READ_ONLY, done.stderr)
            else:
                self.assertEqual(done.returncode, 0, done.stderr)
                (self.home / "notes.txt").unlink()
        # The environment turns the namespace off as the flag does.
        done = self.check(script, env={"VEXLO_LEAK_CHECK_NO_NAMESPACE": "1"})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue((self.home / "notes.txt").exists())

    def test_a_file_system_mounted_below_the_home_is_read_only_too(self):
        if self.forms[0][0] != "namespace":
            self.skipTest(NO_NAMESPACE)
        # The tmpfs is mounted in a mount namespace of this test's own, which
        # ends with its last process and takes the mount with it.
        own_namespace = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                         'mount -t tmpfs -o size=1m vexlo-leak-test "$REAL_HOME/.cache" && '
                         'touch "$REAL_HOME/.cache/before" && "$@"; status=$?; '
                         'test -e "$REAL_HOME/.cache/vexlo-cache" && echo "landed on the mount" >&2; exit $status', "sh"]
        cache = self.home / ".cache"
        cache.mkdir()
        probe = subprocess.run(own_namespace + ["true"], env=dict(os.environ, REAL_HOME=str(self.home)),
                               capture_output=True, text=True, timeout=60)
        if probe.returncode != 0:
            self.skipTest(f"no mount namespace for the test's own tmpfs: {probe.stderr.strip()}")
        done = self.check('touch "$REAL_HOME/.cache/vexlo-cache"', wrapper=own_namespace)
        self.assertNotEqual(done.returncode, 0, done.stderr)
        self.assertIn(READ_ONLY, done.stderr)
        self.assertNotIn("landed on the mount", done.stderr)
        self.assertEqual(list(cache.iterdir()), [])  # nothing of the test's mount reached the real system

    def test_a_home_missing_at_the_start_is_looked_at_and_the_others_stay_read_only(self):
        # The namespace cannot make read-only a home that is no folder yet:
        # what the product would write there is looked at instead.
        missing = pathlib.Path(self.scratch.name) / "missing" / "home"
        script = ('mkdir -p "$REAL_HOME/.local/share/vexlo-backtester" && '
                  'touch "$REAL_HOME/.local/share/vexlo-backtester/vexlo_node.db"; touch "$OTHER_HOME/notes.txt"; true')
        for form, flags in self.each_form():
            done = self.check(script, ("--real-home", str(self.home), *flags), home=missing,
                              env={"OTHER_HOME": str(self.home)})
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertIn("vexlo_node.db", done.stderr)
            if form == "namespace":
                self.assertNotIn(NO_NAMESPACE, done.stderr)
                self.assertIn(READ_ONLY, done.stderr)
                self.assertFalse((self.home / "notes.txt").exists())
            else:
                (self.home / "notes.txt").unlink()
            shutil.rmtree(missing.parent)

    def test_a_kept_path_under_the_home_is_not_looked_at(self):
        # Where the fallback looks too.
        checkout = self.home / ".local/share/vexlo-quant"
        checkout.mkdir(parents=True)
        for form, flags in self.each_form():
            done = self.check('touch "$REAL_HOME/.local/share/vexlo-quant/build.log"', ("--keep", str(checkout), *flags))
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertTrue((checkout / "build.log").exists())
            (checkout / "build.log").unlink()

    def test_the_commands_own_failure_is_its_status(self):
        for form, flags in self.each_form():
            done = self.check('mkdir "$TMPDIR/left"; exit 3', flags)
            self.assertEqual(done.returncode, 3)
            self.assertIn("left", done.stderr)


if __name__ == "__main__":
    unittest.main()
