#!/usr/bin/env python3
"""Runs a test command in a home and a temporary folder of its own, and fails
when the run leaves anything behind.

    tools/check_test_leaks.py [--tmp-parent DIR] [--keep PATH]... [--real-home PATH]... [--no-real-home]
                              [--no-namespace] -- COMMAND...

The command runs with HOME, TMPDIR and XDG_RUNTIME_DIR in a fresh folder and
without the invoking user's session bus. Where the machine allows a private
mount namespace (as root, or through a user namespace), the command runs in
one where the invoking user's real home (HOME and the home of the user's
account) is read-only; PATHs given with --keep (the checkout, when it lies
under the home) and the run's own folders stay writable. A test that writes
under the real home then fails at its write ("Read-only file system"), and
other programs of the desktop keep writing there unseen by the check.

The check fails (after the command, whatever its own status) when:
  - a process the run started is still alive once the command has ended and a
    short grace has passed. This process is the run's subreaper, so a daemon
    that detached itself (a keyring daemon, a message bus) is still found among
    its children; the environment marker finds one that escaped otherwise. Each
    such process is reported and ended by its pid;
  - anything is left in the run's TMPDIR;
  - without a namespace, or under a home that does not exist at the start
    (which the namespace cannot make read-only): anything the product, its
    tests or the daemons they start would write under the real home was
    written or made during the run (the product's folders, the keyring
    folder, the configuration files of the tools the tests run; see
    watched_paths). Other paths under the home are not looked at: the check
    cannot tell the run's writes there from those of other programs.
The exit status is the command's when it failed, else 1 on a leak, else 0.
--tmp-parent puts the run's folder under DIR (e.g. a memory-backed /dev/shm);
--real-home names the homes to guard instead of the user's; --no-real-home
guards none (for a check of one program inside a larger run); --no-namespace
(or VEXLO_LEAK_CHECK_NO_NAMESPACE=1 in the environment) looks at the watched
paths instead of making the homes read-only.
"""
import argparse
import ctypes
import os
import pathlib
import pwd
import re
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

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 0x1, 0x2, 0x4, 0x8
MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 0x20, 0x1000, 0x4000, 0x40000
# A mount's flags that a user namespace may not drop, so a remount repeats them.
LOCKED_FLAGS = ((os.ST_NOSUID, MS_NOSUID), (os.ST_NODEV, MS_NODEV), (os.ST_NOEXEC, MS_NOEXEC))
NO_NAMESPACE_ENV = "VEXLO_LEAK_CHECK_NO_NAMESPACE"

# Without a namespace, what is looked at under a home: the entries of this
# name's prefix in its XDG folders (the product's data root and web view
# profiles, what the tests make there), the keyring folder the keyring daemon
# writes in the data folder, and the files a tool run with the real home would
# write (git, npm, a login shell, an autolaunched bus).
PRODUCT_PREFIX = "vexlo"
XDG_FOLDERS = (("XDG_DATA_HOME", ".local/share"), ("XDG_CONFIG_HOME", ".config"),
               ("XDG_CACHE_HOME", ".cache"), ("XDG_STATE_HOME", ".local/state"))
DATA_FOLDER_ENTRIES = ("keyrings",)
HOME_ENTRIES = (".profile", ".bashrc", ".bash_profile", ".bash_login", ".zshrc", ".gitconfig", ".npmrc", ".dbus")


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


def libc_call(name, *args):
    if getattr(ctypes.CDLL(None, use_errno=True), name)(*args) != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"{name}: {os.strerror(errno)}")


def mount(source, target, flags):
    try:
        libc_call("mount", str(source).encode() if source else None, str(target).encode(), None,
                  ctypes.c_ulong(flags), None)
    except OSError as error:
        raise OSError(error.errno, f"mount of {target}: {os.strerror(error.errno)}") from None


def mount_points_at_or_under(folder):
    found = set()
    with open("/proc/self/mountinfo", "rb") as f:
        for line in f:
            # The mount point is the fifth field, with blanks and backslashes octal-escaped.
            point = line.split()[4].decode(errors="surrogateescape")
            point = pathlib.Path(re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), point))
            if point == folder or folder in point.parents:
                found.add(point)
    return sorted(found)


def enter_read_only_homes(homes, keep):
    """Moves this process (single-threaded, before its exec) into a mount
    namespace of its own where each home is read-only, each kept path under one
    still writable. Raises OSError where the machine allows no namespace; the
    process is then unusable for the run (it may be in a half-made one)."""
    uid, gid = os.geteuid(), os.getegid()
    needs_user_namespace = uid != 0
    if not needs_user_namespace:
        try:
            libc_call("unshare", CLONE_NEWNS)
        except OSError:
            # A root without the capability (a container) may still have user namespaces.
            needs_user_namespace = True
    if needs_user_namespace:
        # The run keeps its own ids: the one mapping an unprivileged process may make.
        libc_call("unshare", CLONE_NEWUSER | CLONE_NEWNS)
        pathlib.Path("/proc/self/setgroups").write_text("deny")
        pathlib.Path("/proc/self/uid_map").write_text(f"{uid} {uid} 1")
        pathlib.Path("/proc/self/gid_map").write_text(f"{gid} {gid} 1")
    # Private: the read-only copies must not show in the namespace the rest of the desktop uses.
    mount(None, "/", MS_REC | MS_PRIVATE)
    cwd = os.getcwd()
    for home in homes:
        kept = [k for k in keep if home in k.parents and os.path.lexists(k)]
        # Opened in this namespace before the home is covered: the writable mounts to bind back.
        opened = [(k, os.open(k, os.O_PATH | os.O_CLOEXEC)) for k in kept]
        mount(home, home, MS_BIND | MS_REC)
        for point in mount_points_at_or_under(home):
            try:
                locked = os.statvfs(point).f_flag
            except OSError:
                locked = 0  # the remount says whether that was allowed
            mount(None, point, MS_REMOUNT | MS_BIND | MS_RDONLY |
                  sum(ms for st, ms in LOCKED_FLAGS if locked & st))
        for k, fd in opened:
            mount(f"/proc/self/fd/{fd}", k, MS_BIND | MS_REC)
            os.close(fd)
    # The working folder still names the writable mount it was entered on.
    os.chdir(cwd)


def watched_paths(home, xdg_environ):
    """What is looked at under `home` without a namespace (see PRODUCT_PREFIX)."""
    folders = [(home / default, variable) for variable, default in XDG_FOLDERS]
    folders += [(pathlib.Path(xdg_environ[variable]), variable) for variable, _ in XDG_FOLDERS
                if xdg_environ.get(variable, "").startswith("/")]
    watched = [home / name for name in HOME_ENTRIES]
    for folder, variable in folders:
        if variable == "XDG_DATA_HOME":
            watched += [folder / name for name in DATA_FOLDER_ENTRIES]
        try:
            watched += [pathlib.Path(e.path) for e in os.scandir(folder)
                        if e.name.lower().startswith(PRODUCT_PREFIX)]
        except OSError:
            pass
    return sorted(set(watched))


def written_at(paths, threshold_ns, keep):
    """Of `paths` and everything below them, what was made or changed at or after `threshold_ns`."""
    found = []
    for path in paths:
        if any(path == k or k in path.parents for k in keep):
            continue
        try:
            st = path.lstat()
        except OSError:
            continue
        if st.st_ctime_ns >= threshold_ns or st.st_mtime_ns >= threshold_ns:
            found.append(str(path))
        if path.is_dir() and not path.is_symlink():
            found += written_since(path, threshold_ns, keep)
    return sorted(set(found))


def real_homes():
    homes = set()
    if os.environ.get("HOME"):
        homes.add(pathlib.Path(os.environ["HOME"]).resolve())
    try:
        homes.add(pathlib.Path(pwd.getpwuid(os.getuid()).pw_dir).resolve())
    except KeyError:
        pass
    return sorted(h for h in homes if h != pathlib.Path("/"))


def report(kind, items):
    for item in items[:REPORT_LIMIT]:
        print(f"check_test_leaks: {kind}: {item}", file=sys.stderr)
    if len(items) > REPORT_LIMIT:
        print(f"check_test_leaks: {kind}: ... and {len(items) - REPORT_LIMIT} more", file=sys.stderr)


def start(command, env, homes, keep, namespace):
    """Forks and execs the command, in a namespace with the homes read-only
    when `namespace`; returns (pid, None) or, where the machine allows no
    namespace, (None, the reason) with nothing run."""
    report_read, report_write = os.pipe2(os.O_CLOEXEC)
    pid = os.fork()
    if pid == 0:
        try:
            os.close(report_read)
            if namespace:
                try:
                    enter_read_only_homes(homes, keep)
                except Exception as error:  # whatever it is, the run goes on without
                    os.write(report_write, f"!{getattr(error, 'strerror', None) or error}".encode())
                    os._exit(0)
            os.execvpe(command[0], command, env)
        finally:
            os._exit(127)
    os.close(report_write)
    with os.fdopen(report_read, "rb") as f:
        said = f.read().decode(errors="replace")  # empty once the exec has closed it
    if said.startswith("!"):
        os.waitpid(pid, 0)
        return None, said[1:]
    return pid, None


def run(command, tmp_parent, keep, homes, no_real_home=False, no_namespace=False):
    xdg_environ = {}
    if no_real_home:
        homes = []
    elif homes:
        homes = [pathlib.Path(h).resolve() for h in homes]
    else:
        homes = real_homes()
        xdg_environ = dict(os.environ)
    # Short names: the tests make sockets below, whose paths have a small bound.
    run_root = pathlib.Path(tempfile.mkdtemp(prefix="vexlo-run-", dir=tmp_parent)).resolve()
    keep = [pathlib.Path(k).resolve() for k in keep] + [run_root]
    # A home inside a kept path is kept whole.
    homes = [h for h in homes if not any(h == k or k in h.parents for k in keep)]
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
                 "XDG_STATE_HOME", NO_NAMESPACE_ENV):
        env.pop(name, None)
    env.update(HOME=str(home), TMPDIR=str(tmp), XDG_RUNTIME_DIR=str(runtime), **{MARKER: str(run_root)})

    become_subreaper()
    covered = []
    if not no_namespace and os.environ.get(NO_NAMESPACE_ENV, "") in ("", "0"):
        # A home that is no folder at the start cannot be made read-only: one
        # the run makes is looked at as without a namespace.
        covered = [h for h in homes if h.is_dir()]
        for h in homes:
            if h not in covered:
                print(f"check_test_leaks: {h} does not exist at the start and stays writable to the run; "
                      "only the product's own paths under it are looked at", file=sys.stderr)
    pid, reason = start(command, env, covered, keep, bool(covered))
    if pid is None:
        covered = []
        print(f"check_test_leaks: the real home stays writable to the run (no private mount namespace: "
              f"{reason}); only the product's own paths under it are looked at", file=sys.stderr)
        pid, _ = start(command, env, covered, keep, False)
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
    written = [w for h in homes if h not in covered
               for w in written_at(watched_paths(h, xdg_environ), threshold_ns, keep)]
    if written:
        leaked = True
        report("written under the real home", written)
    if covered and code != 0:
        # The failing test is named by the command (ctest); this says what its error means.
        print(f"check_test_leaks: the real home ({', '.join(map(str, covered))}) was read-only to the run: "
              "a test that failed with \"Read-only file system\" wrote under it", file=sys.stderr)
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
    parser.add_argument("--no-namespace", action="store_true")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")
    return run(command, args.tmp_parent, args.keep, args.real_home, args.no_real_home, args.no_namespace)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
