#!/usr/bin/env python3
"""Runs a test command in a home and a temporary folder of its own, and fails
when the run leaves anything behind.

    tools/check_test_leaks.py [--tmp-parent DIR] [--keep PATH]... [--real-home PATH]... [--no-real-home]
                              -- COMMAND...

The command runs with HOME, TMPDIR and XDG_RUNTIME_DIR in a fresh folder and
without the invoking user's session bus. The check fails (after the command,
whatever its own status) when:
  - a process the run started is still alive once the command has ended and a
    short grace has passed. This process is the run's subreaper, so a daemon
    that detached itself (a keyring daemon, a message bus) is still found among
    its children; the environment marker finds one that escaped otherwise. Each
    such process is reported and ended by its pid;
  - anything is left in the run's TMPDIR;
  - anything under the invoking user's real home (HOME and the home of the
    user's account) was written or made during the run. PATHs given with
    --keep (the checkout, when it lies under the home) are not looked at.
The exit status is the command's when it failed, else 1 on a leak, else 0.
--tmp-parent puts the run's folder under DIR (e.g. a memory-backed /dev/shm);
--real-home names the homes to look at instead of the user's; --no-real-home
looks at none (for a check of one program inside a larger run).
"""
import argparse
import ctypes
import os
import pathlib
import pwd
import shutil
import signal
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36
MARKER = "VEXLO_TEST_RUN"
# A process the run started gets this long, after the command has ended, to
# end by itself (a keyring daemon ends when its bus does).
GRACE_SECONDS = 10.0
# Looks 0.1 s apart that must find no process before the run counts as clean.
EMPTY_LOOKS = 3
# After TERM, this long before KILL.
TERM_SECONDS = 3.0
# The report names at most this many leftovers of each kind.
REPORT_LIMIT = 20


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def process_table():
    """{pid: (ppid, state, command line)} of every process readable now."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode(errors="replace")
            # The name is in parentheses and may hold anything: split after its last one.
            fields = stat[stat.rindex(")") + 2:].split()
        except (OSError, ValueError):
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            command = ""  # in the middle of an exec: still the run's
        table[int(entry)] = (int(fields[1]), fields[0], command or stat[stat.index("(") + 1:stat.rindex(")")])
    return table


def carries_marker(pid, marker):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return marker in f.read().split(b"\0")
    except OSError:
        return False


def reap():
    """Reaps every ended child; returns {pid: wait status}."""
    ended = {}
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return ended
        if pid == 0:
            return ended
        ended[pid] = status


def alive_of_run(marker):
    """The live processes of the run: this process's descendants, and any process carrying the marker."""
    table = process_table()
    me = os.getpid()
    children = {}
    for pid, (ppid, _, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found = set()
    stack = list(children.get(me, []))
    while stack:
        pid = stack.pop()
        if pid not in found:
            found.add(pid)
            stack.extend(children.get(pid, []))
    found.update(pid for pid in table if pid != me and carries_marker(pid, marker))
    return {pid: table[pid][2] for pid in sorted(found) if table[pid][1] != "Z"}


def end_processes(pids):
    for sig, wait in ((signal.SIGTERM, TERM_SECONDS), (signal.SIGKILL, TERM_SECONDS)):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            reap()
            pids = [pid for pid in pids if os.path.exists(f"/proc/{pid}") and process_state(pid) != "Z"]
            if not pids:
                return
            time.sleep(0.05)


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read().decode(errors="replace")
        return stat[stat.rindex(")") + 2:].split()[0]
    except (OSError, ValueError, IndexError):
        return "X"


def written_since(root, threshold_ns, keep):
    """Paths under `root` made or changed at or after `threshold_ns`, not below a path in `keep`."""
    found = []
    stack = [root]
    while stack:
        folder = stack.pop()
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for entry in entries:
            path = pathlib.Path(entry.path)
            if any(path == k or k in path.parents for k in keep):
                continue
            try:
                st = entry.stat(follow_symlinks=False)
            except OSError:
                continue
            if st.st_ctime_ns >= threshold_ns or st.st_mtime_ns >= threshold_ns:
                found.append(str(path))
            if entry.is_dir(follow_symlinks=False):
                stack.append(entry.path)
    return sorted(found)


def real_homes():
    homes = set()
    if os.environ.get("HOME"):
        homes.add(pathlib.Path(os.environ["HOME"]).resolve())
    try:
        homes.add(pathlib.Path(pwd.getpwuid(os.getuid()).pw_dir).resolve())
    except KeyError:
        pass
    return sorted(h for h in homes if h.is_dir() and h != pathlib.Path("/"))


def report(kind, items):
    for item in items[:REPORT_LIMIT]:
        print(f"check_test_leaks: {kind}: {item}", file=sys.stderr)
    if len(items) > REPORT_LIMIT:
        print(f"check_test_leaks: {kind}: ... and {len(items) - REPORT_LIMIT} more", file=sys.stderr)


def run(command, tmp_parent, keep, homes, no_real_home=False):
    if no_real_home:
        homes = []
    else:
        homes = [pathlib.Path(h).resolve() for h in homes] if homes else real_homes()
    # Short names: the tests make sockets below, whose paths have a small bound.
    run_root = pathlib.Path(tempfile.mkdtemp(prefix="vexlo-run-", dir=tmp_parent)).resolve()
    keep = [pathlib.Path(k).resolve() for k in keep] + [run_root]
    home, tmp, runtime = run_root / "home", run_root / "tmp", run_root / "run"
    for folder in (home, tmp, runtime):
        folder.mkdir(mode=0o700)
    # The threshold is a file's own time, from the clock the file system stamps with.
    stamp = run_root / "started"
    stamp.touch()
    threshold_ns = stamp.stat().st_ctime_ns
    marker = f"{MARKER}={run_root}"
    env = dict(os.environ)
    for name in ("DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                 "XDG_STATE_HOME"):
        env.pop(name, None)
    env.update(HOME=str(home), TMPDIR=str(tmp), XDG_RUNTIME_DIR=str(runtime), **{MARKER: str(run_root)})

    become_subreaper()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvpe(command[0], command, env)
        finally:
            os._exit(127)
    # Passed on, so that an interrupted run still ends its command. Once the
    # command is reaped its pid is gone, or already another process's.
    def pass_on(sig, _frame):
        if status is not None:
            return
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass

    status = None
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, pass_on)
    while status is None:
        try:
            ended, wait_status = os.waitpid(-1, 0)
        except InterruptedError:
            continue
        except ChildProcessError:
            break
        if ended == pid:
            status = wait_status
    code = os.waitstatus_to_exitcode(status) if status is not None else 1
    code = code if code >= 0 else 128 - code

    # None left only when a few looks apart agree: a process caught between
    # its fork and its parent's exit is missed by one look.
    deadline = time.monotonic() + GRACE_SECONDS
    empty_looks = 0
    while True:
        reap()
        left = alive_of_run(marker.encode())
        empty_looks = 0 if left else empty_looks + 1
        if empty_looks == EMPTY_LOOKS or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    leaked = False
    if left:
        leaked = True
        report("process outlived the run", [f"{p} {c}" for p, c in left.items()])
        end_processes(list(left))
    # What is inside says which test left a folder.
    leftovers = []
    for path in sorted(tmp.iterdir()):
        inside = sorted(p.name for p in path.iterdir())[:5] if path.is_dir() and not path.is_symlink() else []
        leftovers.append(f"{path}" + (f" (holding {', '.join(inside)})" if inside else ""))
    if leftovers:
        leaked = True
        report("left in the temporary folder", leftovers)
    written = [w for h in homes for w in written_since(h, threshold_ns, keep)]
    if written:
        leaked = True
        report("written under the real home", written)
    shutil.rmtree(run_root, ignore_errors=True)
    if code != 0:
        return code
    return 1 if leaked else 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tmp-parent", default=None)
    parser.add_argument("--keep", action="append", default=[])
    parser.add_argument("--real-home", action="append", default=[])
    parser.add_argument("--no-real-home", action="store_true")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")
    return run(command, args.tmp_parent, args.keep, args.real_home, args.no_real_home)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
