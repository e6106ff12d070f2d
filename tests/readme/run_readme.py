#!/usr/bin/env python3
"""Runs the README's commands, so that the README cannot drift from the system.

    run_readme.py --source-dir DIR --vexlo PATH [--readme FILE] [--keep]

Every fenced block of the README follows a marker comment that says what the
test does with it:

    <!-- readme-test: start -->    starts the server: run in the background in
                                   the session shell; the test waits for the
                                   URL it prints and stops it at the end
    <!-- readme-test: run -->      run in the session shell
    <!-- readme-test: answer -->   what the block before it printed, whole
                                   line by whole line (see `check_answer`):
                                   a line shown as JSON holds the same
                                   values (see `same_value`), any other the
                                   same text, where "…" stands for any run
                                   of characters; `vary=PATH,...` names the
                                   members whose values differ from run to
                                   run (times, tokens, what the machine
                                   sets), of which only the kind is compared
    <!-- readme-test: syntax -->   named scripts are checked to exist and parse
                                   (`bash -n`), not run: they install system
                                   packages or run the whole test suite, this
                                   test included

A block without a marker fails the test, and so does an indented code block
or a script named anywhere in the README that does not exist. The blocks run in order, as a user reads them, in one bash
session (so shell variables carry from block to block) with the checkout as
working directory, on a private home, data folder, runtime folder and
temporary folder, without a session bus or a display of the caller's.

The blocks run as written, but that `scripts/install-deps && ` is dropped
(checked as `syntax`). `scripts/run` runs itself, with VEXLO_BUILD_DIR naming
the build tree of the `--vexlo` executable: that tree is already built, so it
builds nothing and starts that executable, and an answer shows all that the
block prints, the script's own lines included.
"""
import argparse
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MARKER = re.compile(r"^<!--\s*readme-test:\s*(start|run|answer|syntax)((?:\s+vary=[\w.,\[\]]+)?)\s*-->\s*$")
FENCE = re.compile(r"^```")
BLOCK_DONE = "__readme_block_done__"
BLOCK_SECONDS = 180
START_SECONDS = 120
ELLIPSIS = "…"
# Where a build tree keeps the executable (scripts/run starts it from there).
TREE_EXECUTABLE = os.path.join("src", "main", "vexlo")


class Failure(Exception):
    pass


def blocks_of(readme_text):
    """[(mode, varying members, block text, README line)] in README order."""
    out = []
    lines = readme_text.splitlines()
    pending = None
    i = 0
    while i < len(lines):
        line = lines[i]
        marker = MARKER.match(line.strip())
        if marker:
            names = marker.group(2).strip()
            pending = (marker.group(1), names[len("vary="):].split(",") if names else [], i + 1)
        elif FENCE.match(line):
            start = i + 1
            i += 1
            body = []
            while i < len(lines) and not FENCE.match(lines[i]):
                body.append(lines[i])
                i += 1
            if pending is None:
                raise Failure(f"README line {start}: a block without a readme-test marker")
            out.append((pending[0], pending[1], "\n".join(body) + "\n", start))
            pending = None
        elif line.strip() and pending is not None:
            raise Failure(f"README line {pending[2]}: a marker not followed by a block")
        elif re.match(r"^(    |\t)\S", line) and (i == 0 or not lines[i - 1].strip()):
            raise Failure(f"README line {i + 1}: an indented code block; commands go in marked fenced blocks")
        i += 1
    return out


def substituted(text):
    return text.replace("scripts/install-deps && ", "")


def kind(value):
    """A JSON value's kind; a whole number and a float are two kinds, as the
    system writes them."""
    if isinstance(value, bool) or value is None:
        return repr(value)
    if isinstance(value, int):
        return "integer"
    if isinstance(value, float):
        return "number"
    return type(value).__name__


def same_value(shown, actual, vary, where="answer", path=""):
    """The README's example against a real answer: the same members, entries
    and values. A member whose path is in `vary` ("a.b", "list[].c") only
    has the same kind, and a text there may use "…" for any run of
    characters."""
    if isinstance(shown, dict):
        if not isinstance(actual, dict):
            raise Failure(f"{where}: an object in the README, {kind(actual)} in the answer")
        if sorted(shown) != sorted(actual):
            raise Failure(f"{where}: members {sorted(shown)} in the README, {sorted(actual)} in the answer")
        for key, value in shown.items():
            same_value(value, actual[key], vary, f"{where}.{key}", f"{path}.{key}" if path else key)
    elif isinstance(shown, list):
        if not isinstance(actual, list):
            raise Failure(f"{where}: a list in the README, {kind(actual)} in the answer")
        if len(shown) != len(actual):
            raise Failure(f"{where}: {len(shown)} entries in the README, {len(actual)} in the answer")
        for index, (expected, got) in enumerate(zip(shown, actual)):
            same_value(expected, got, vary, f"{where}[{index}]", f"{path}[]")
    elif path in vary:
        if kind(shown) != kind(actual):
            raise Failure(f"{where}: {kind(shown)} in the README, {kind(actual)} in the answer")
        if isinstance(shown, str) and not same_text(shown, actual):
            raise Failure(f"{where}: {shown!r} in the README, {actual!r} in the answer")
    elif kind(shown) != kind(actual) or shown != actual:
        raise Failure(f"{where}: {shown!r} in the README, {actual!r} in the answer")


def same_text(shown, actual):
    """A line of text as shown, where "…" stands for any run of characters
    (a folder that differs from machine to machine)."""
    pattern = ".*".join(re.escape(part) for part in shown.split(ELLIPSIS))
    return re.fullmatch(pattern, actual, re.S) is not None


def check_answer(shown_text, printed, line, vary):
    """Every line printed against the line shown in its place, blank lines
    and the spaces at either end included."""
    shown = shown_text.splitlines()
    actual = printed.splitlines()
    if len(shown) != len(actual):
        raise Failure(f"README line {line}: {len(shown)} answer lines shown, {len(actual)} printed:\n{printed}")
    for n, (expected, got) in enumerate(zip(shown, actual), 1):
        try:
            shown_value = json.loads(expected)
        except ValueError:
            if not same_text(expected, got):
                raise Failure(f"README line {line}, answer line {n}: {expected!r} shown, {got!r} printed")
            continue
        try:
            actual_value = json.loads(got)
        except ValueError:
            raise Failure(f"README line {line}, answer line {n}: JSON shown, {got!r} printed") from None
        same_value(shown_value, actual_value, vary, f"README line {line}, answer line {n}")


def check_syntax(text, source_dir, line):
    named = re.findall(r"(?<![\w/.-])(scripts/[\w-]+)", text)
    if not named:
        raise Failure(f"README line {line}: a syntax block that names no script")
    for script in named:
        path = os.path.join(source_dir, script)
        if not os.access(path, os.X_OK):
            raise Failure(f"README line {line}: {script} is not an executable file")
        checked = subprocess.run(["bash", "-n", path], capture_output=True, text=True)
        if checked.returncode != 0:
            raise Failure(f"README line {line}: {script} does not parse: {checked.stderr}")


class Session:
    """One bash process the blocks are written to, in order."""

    def __init__(self, env, cwd, log):
        self.log = log
        self.shell = subprocess.Popen(["bash", "--noprofile", "--norc"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=log, cwd=cwd, env=env, start_new_session=True)

    def run(self, text, line):
        self.shell.stdin.write(f"{text}\nprintf '\\n{BLOCK_DONE} %s\\n' \"$?\"\n".encode())
        self.shell.stdin.flush()
        deadline = time.monotonic() + BLOCK_SECONDS
        # Raw reads: a buffered reader would hold lines that select() no longer sees.
        printed = b""
        fd = self.shell.stdout.fileno()
        done = re.compile(rb"\n" + BLOCK_DONE.encode() + rb" (\d+)\n$")
        while not done.search(printed):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise Failure(f"README line {line}: the block did not end within {BLOCK_SECONDS} s")
            got = os.read(fd, 65536)
            if not got:
                raise Failure(f"README line {line}: the shell ended")
            printed += got
        end = done.search(printed)
        status = int(end.group(1))
        text_out = printed[:end.start()].decode("utf-8", errors="replace")
        if status != 0:
            raise Failure(f"README line {line}: the block ended with status {status}:\n{text_out}")
        return text_out

    def close(self):
        try:
            self.shell.stdin.close()
            self.shell.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.shell.kill()
            self.shell.wait()


def run(args):
    source_dir = os.path.abspath(args.source_dir)
    readme = args.readme or os.path.join(source_dir, "README.md")
    with open(readme, encoding="utf-8") as f:
        readme_text = f.read()
    blocks = blocks_of(readme_text)
    # Scripts named in the prose (scripts/bench, scripts/fuzz SECONDS) exist too.
    for script in sorted(set(re.findall(r"(?<![\w/.-])scripts/[\w-]+", readme_text))):
        if not os.access(os.path.join(source_dir, script), os.X_OK):
            raise Failure(f"the README names {script}, which is no executable file")
    vexlo = os.path.abspath(args.vexlo)
    tree = os.path.dirname(os.path.dirname(os.path.dirname(vexlo)))
    if os.path.join(tree, TREE_EXECUTABLE) != vexlo or not os.path.isfile(os.path.join(tree, "CMakeCache.txt")):
        raise Failure(f"{vexlo} is not {TREE_EXECUTABLE} of a configured build tree")

    root = tempfile.mkdtemp(prefix="vexlo-readme-")
    for sub in ("home", "data", "config", "tmp"):
        os.makedirs(os.path.join(root, sub), mode=0o700)
    # The keyring binds its control socket in XDG_RUNTIME_DIR: right under
    # /tmp, as a long TMPDIR would pass sun_path's 108 bytes.
    runtime = tempfile.mkdtemp(prefix="vexlo-keyring-", dir="/tmp")
    env = {key: value for key, value in os.environ.items()
           if key not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "MEMBER_TOKEN",
                          "VEXLO_API_BASE_URL", "SSL_CERT_FILE", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                          "XDG_RUNTIME_DIR", "TMPDIR", "HOME")}
    env.update(HOME=os.path.join(root, "home"), XDG_DATA_HOME=os.path.join(root, "data"),
               XDG_CONFIG_HOME=os.path.join(root, "config"), XDG_RUNTIME_DIR=runtime,
               TMPDIR=os.path.join(root, "tmp"), VEXLO_BUILD_DIR=tree)
    server_out = os.path.join(root, "server.out")
    log = open(os.path.join(root, "session.err"), "w", encoding="utf-8")
    session = Session(env, source_dir, log)
    printed = None
    started = False
    ran = 0
    try:
        for mode, names, text, line in blocks:
            if names and mode != "answer":
                raise Failure(f"README line {line}: vary= marks the members of an answer only")
            if mode == "syntax":
                check_syntax(text, source_dir, line)
                continue
            if mode == "answer":
                if printed is None:
                    raise Failure(f"README line {line}: an answer with no block before it")
                check_answer(text, printed, line, set(names))
                printed = None
                continue
            text = substituted(text)
            if mode == "start":
                # Its own process group, so that the stop reaches every process of it.
                session.run(f"set -m\n( {text} ) < /dev/null > '{server_out}' 2>&1 &\nREADME_SERVER=$!\nset +m",
                            line)
                started = True
                wait_for_port(server_out, line)
                printed = None
            else:
                printed = session.run(text, line)
            ran += 1
        if not started:
            raise Failure("no block starts the server")
        print(f"README: {ran} blocks ran, every block checked")
    except Failure:
        for name in ("session.err", "server.out", "data/vexlo-backtester/desktop.log"):
            print(f"--- {name} (end)\n{read_text(os.path.join(root, name))[-4000:]}", file=sys.stderr)
        raise
    finally:
        if started:
            stop_server(session)
        session.close()
        log.close()
        stop_left_behind(os.path.join(root, "tmp"))
        shutil.rmtree(runtime, ignore_errors=True)
        if args.keep:
            print(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for_port(server_out, line):
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        found = re.search(r"http://127\.0\.0\.1:(\d+)\n", read_text(server_out))
        if found:
            return found.group(1)
        time.sleep(0.1)
    raise Failure(f"README line {line}: the server printed no URL within {START_SECONDS} s:\n{read_text(server_out)}")


def stop_left_behind(folder):
    """Background processes the README's blocks started and record in a "pid"
    file under the temporary folder (the member stand-in), when a failure came
    before the block that stops them."""
    for base, _, files in os.walk(folder):
        if "pid" not in files:
            continue
        try:
            with open(os.path.join(base, "pid"), encoding="utf-8") as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass


def stop_server(session):
    # SIGTERM to the server's process group, as Ctrl-C reaches its terminal's.
    try:
        session.run('kill -TERM -- "-$README_SERVER" 2>/dev/null; wait "$README_SERVER" 2>/dev/null; true', 0)
    except Failure as failure:
        print(f"stopping the server: {failure}", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description="Runs the README's commands.")
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--vexlo", required=True, help="the build tree's vexlo executable")
    parser.add_argument("--readme")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        run(args)
    except Failure as failure:
        print(f"README test failed: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
