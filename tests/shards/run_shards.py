#!/usr/bin/env python3
"""Runs a GoogleTest program's tests in several processes side by side.

    run_shards.py SHARDS PROGRAM [ARG...]

Each process runs one shard (GoogleTest's own sharding). The suites run this
way must not share a machine with the rest of the tests, yet need not run one
after another among themselves: a few of them side by side leave the machine
far from starved. Fails when any shard fails, with that shard's output.
"""
import os
import subprocess
import sys
import tempfile


def main() -> int:
    shards = int(sys.argv[1])
    command = sys.argv[2:]
    running = []
    for index in range(shards):
        log = tempfile.TemporaryFile()
        env = dict(os.environ, GTEST_TOTAL_SHARDS=str(shards), GTEST_SHARD_INDEX=str(index))
        running.append((index, log, subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT)))
    failed = False
    for index, log, process in running:
        code = process.wait()
        with log:
            log.seek(0)
            text = log.read().decode(errors="replace")
        if code != 0:
            failed = True
            print(f"shard {index} of {shards} failed (exit {code}):\n{text}", flush=True)
        else:
            summary = [line for line in text.splitlines() if line.startswith(("[==========]", "[  PASSED  ]"))]
            print(f"shard {index} of {shards}: " + " ".join(summary), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
