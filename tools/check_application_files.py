#!/usr/bin/env python3
"""Checks that the one target scripts/run builds produces every file the
workbench opens below its application root (src/common/application_files.def).

CI builds every target, so a file that only some other target makes is there
when the tests run and a missing dependency goes unseen. This reads the target
from scripts/run and walks that target's whole dependency closure in the Ninja
graph of a configured tree (explicit, implicit and order-only inputs, as a
build of the target alone would run them), without building anything:

  built:PATH    an output of some build step in the closure (a folder: some
                output below it)
  copied:PATH   there in the configured tree (the configure step copies it)
  release:PATH  absent: only a release package adds it

  check_application_files.py --ninja NINJA --build-dir DIR --run-script scripts/run ENTRY...
"""
import argparse
import os
import re
import subprocess
import sys

NODE = re.compile(r'^"(0x[0-9a-f]+)" \[label="((?:[^"\\]|\\.)*)"(, shape=ellipse)?\]$')
ARROW = re.compile(r'^"(0x[0-9a-f]+)" -> "(0x[0-9a-f]+)"(?: \[label=" ([^"]*)"\])?')


def run_target(script):
    """The one --target of the script's builds (every build there names the same)."""
    with open(script, encoding="utf-8") as f:
        text = f.read()
    targets = set(re.findall(r"--target\s+([A-Za-z0-9_.-]+)", text))
    if len(targets) != 1:
        sys.exit(f"{script}: expected builds of one target, found {sorted(targets) or 'none'}")
    return targets.pop()


def produced_files(ninja, build_dir, target):
    """The paths (relative to the tree, as Ninja spells them) that some build
    step in the target's closure writes."""
    out = subprocess.run([ninja, "-C", build_dir, "-t", "graph", target], check=True, capture_output=True,
                         text=True).stdout
    labels = {}
    steps = {}
    arrows = []
    for line in out.splitlines():
        node = NODE.match(line)
        if node:
            if node.group(3):
                steps[node.group(1)] = node.group(2)
            else:
                labels[node.group(1)] = node.group(2).replace('\\"', '"')
            continue
        arrow = ARROW.match(line)
        if arrow:
            arrows.append(arrow.groups())
    # A step of one input and one output is drawn as one arrow between the
    # files, labelled with its rule; any other step is a node of its own, with
    # arrows to its outputs (and unlabelled ones from its inputs). An alias
    # (a phony step) writes nothing. Only the files the walk reached are
    # named: the other outputs of a step are never what the target needs.
    produced = set()
    for source, destination, rule in arrows:
        if destination in steps:
            continue
        step_rule = rule if rule is not None else steps.get(source)
        if step_rule is not None and step_rule != "phony" and destination in labels:
            produced.add(labels[destination])
    return produced


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ninja", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--run-script", required=True)
    parser.add_argument("entries", nargs="+")
    args = parser.parse_args()

    target = run_target(args.run_script)
    produced = produced_files(args.ninja, args.build_dir, target)
    # Ninja names files in the tree relative to it, others by absolute path.
    root = os.path.realpath(args.build_dir) + os.sep
    produced = {p[len(root):] if p.startswith(root) else p for p in produced}
    if not produced:
        sys.exit(f"the Ninja graph of {target} in {args.build_dir} shows no build step")

    failures = []
    for entry in args.entries:
        kind, _, path = entry.partition(":")
        here = os.path.join(args.build_dir, path)
        if kind == "built":
            if path not in produced and not any(p.startswith(path + "/") for p in produced):
                failures.append(f"{path}: no step of `{target}` (the target scripts/run builds) produces it")
        elif kind == "copied":
            if not os.path.exists(here):
                failures.append(f"{path}: not in the configured tree")
        elif kind == "release":
            if os.path.lexists(here):
                failures.append(f"{path}: only a release package has it, but the build tree does")
        else:
            failures.append(f"{entry}: not an entry of the forms built:, copied:, release:")
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        return 1
    print(f"{target} produces all {len(args.entries)} application files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
