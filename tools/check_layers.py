#!/usr/bin/env python3
"""Fails on an #include "..." under src/ that runs against the layer order.

Across libraries a file may include its own library and the ones below it in
LIBRARIES. Inside a library with sub-folders (oxle, agent, worker) a file may
include its own folder and the folders listed for it in FOLDERS, and every file
must lie in a listed folder or the library's root. Libraries that do not exist
yet are already in the table, so a new one needs no edit here.

    tools/check_layers.py [SRC_DIR]     (default: the src/ beside tools/)
"""
import pathlib
import re
import sys

# Link order, lowest first. Keep in step with the library list of the
# engineering standards and the vexlo_library calls in src/CMakeLists.txt.
LIBRARIES = [
    "common", "parquet", "provenance", "auth", "fulcrum", "oxle", "backtest", "market",
    "foundation", "contexts", "worker", "runner", "presets", "uplink", "replay", "research", "agent", "http", "app",
    # The desktop supervisor (desktop/, included as "desktop/...") and the
    # workbench executable's entry point (src/main) stand on everything.
    "desktop", "main",
]

# Files directly in src/oxle/: the library's entry points.
OXLE_ROOT = "(root)"

# The stages of oxle, lowest first, each with the stages it may include
# besides itself. The evaluator stands on the builtins and never reaches the
# checks or the lowering; files directly in src/oxle/ may include any stage.
OXLE_STAGES = {
    "core": [],
    "syntax": ["core"],
    "values": ["core", "syntax"],
    "builtins": ["core", "syntax", "values"],
    "check": ["core", "syntax", "values", "builtins"],
    "lowering": ["core", "syntax", "values", "builtins", "check"],
    # The evaluator's own stages, lowest first: pure series kernels; columns,
    # context, plan and expression evaluator; data contexts, resampling and
    # higher timeframes; calc calls and iteration; the builtin families; the
    # program evaluator's stages.
    "eval/kernels": ["core", "syntax", "values", "builtins"],
    "eval/core": ["core", "syntax", "values", "builtins", "eval/kernels"],
    "eval/contexts": ["core", "syntax", "values", "builtins", "eval/kernels", "eval/core"],
    "eval/calls": ["core", "syntax", "values", "builtins", "eval/kernels", "eval/core", "eval/contexts"],
    "eval/builtins": ["core", "syntax", "values", "builtins", "eval/kernels", "eval/core", "eval/contexts",
                      "eval/calls"],
    "eval/program": ["core", "syntax", "values", "builtins", "eval/kernels", "eval/core", "eval/contexts",
                     "eval/calls", "eval/builtins"],
    # Inspection observes compiled programs and evaluation from above both.
    "tracing": ["core", "syntax", "values", "builtins", "check", "lowering", "eval/kernels", "eval/core",
                "eval/contexts", "eval/calls", "eval/builtins", "eval/program"],
    # Chart output built over compiled programs and evaluated series: the
    # chart-output slice and the script-owned drawing objects.
    "chart": ["core", "syntax", "values", "builtins", "check", "lowering", "eval/kernels", "eval/core",
              "eval/contexts", "eval/calls", "eval/builtins", "eval/program"],
    # The append caches stand on the evaluator, on its checked entry point
    # (evaluate_oxle, the reference they reconstruct with) and on the
    # inspection side, which decides when an append must reconstruct.
    "append": ["core", "syntax", "values", "builtins", "check", "lowering", "eval/kernels", "eval/core",
               "eval/contexts", "eval/calls", "eval/builtins", "eval/program", "tracing", "chart", OXLE_ROOT],
}
# Folders whose sub-folders are the stages (src/oxle/eval/<stage>/...).
OXLE_NESTED = {"eval"}
# Sub-folders that are part of a stage without being named after it.
OXLE_FOLDER_STAGE = {"stdlib": "lowering"}

ROOT = OXLE_ROOT
# The agent service, lowest first. Its root is the action service (with its
# refusal type) and tool execution, where every admitted call takes effect:
# the hub that every folder reaches and that reaches every folder.
AGENT_FOLDERS = {
    # The agent database, its record shapes and the canonical digest.
    "store": [],
    # The tool catalogue with its argument and interface models, and receipts.
    "tools": [ROOT],
    # The language reference, its texts, the skills and the packaged files.
    "reference": [ROOT],
    # Agent jobs, the job pool, the backtest worker and settings, data contexts.
    "jobs": [ROOT, "store"],
    # Action sessions' state, the owner context, effects, app actions, markets.
    "state": [ROOT, "store", "tools", "jobs"],
    # Workflows: their store and control.
    "workflow": [ROOT, "store", "tools"],
    # The MCP facade over stdio and over HTTP.
    "mcp": ["tools"],
    # Owner chat with the outside agent programs.
    "providers": [ROOT, "store", "tools", "reference", "jobs", "state", "workflow"],
}
# The worker library, lowest first. Its root is the child's entry table
# (entries), which names the engines every entry reaches.
WORKER_FOLDERS = {
    # The host of the worker processes, the pipe protocol and its transport.
    "host": [],
    # Studies: evaluation, append, jobs, services, render plans and panels.
    "studies": [ROOT, "host"],
    # Run capture: decisions and their receipts, diagnostics, function
    # profiles, reproduction.
    "capture": [ROOT, "host", "studies"],
    # The Oxle engine's entries: compile, migration and the backtest run.
    "engine": [ROOT, "host", "studies", "capture"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def oxle_stage(parts):
    """The stage of a path inside src/oxle/ given as its parts after "oxle"."""
    if len(parts) < 2:
        return OXLE_ROOT
    folder = OXLE_FOLDER_STAGE.get(parts[0], parts[0])
    if folder in OXLE_NESTED:
        folder = f"{folder}/{parts[1]}" if len(parts) > 2 else None
    return folder if folder in OXLE_STAGES else None


def check_include(rel_file, target):
    """The fault of `rel_file` (path parts under src/) including `target`, or None."""
    target_parts = target.split("/")
    lib = rel_file[0] if len(rel_file) > 1 else None
    to_lib = target_parts[0]
    if to_lib not in LIBRARIES:
        return f'"{target}" names no library of the layer table (paths start at src/)'
    if lib is None:
        return None
    if lib not in LIBRARIES:
        return f"src/{lib}/ is no library of the layer table"
    if LIBRARIES.index(to_lib) > LIBRARIES.index(lib):
        return f"{lib} may not include the higher library {to_lib}"
    if lib != to_lib:
        return None
    if lib in FOLDERS:
        return check_folders(lib, rel_file[1:], target_parts[1:])
    if lib != "oxle":
        return None
    here = oxle_stage(rel_file[1:])
    there = oxle_stage(target_parts[1:])
    if here is None:
        return f"src/oxle/{'/'.join(rel_file[1:-1])}/ is no stage of oxle"
    if there is None:
        return f'"{target}" is in no stage of oxle'
    if there == OXLE_ROOT and here != OXLE_ROOT and OXLE_ROOT not in OXLE_STAGES.get(here, []):
        return f"oxle {here} may not include the library root (oxle/{target_parts[-1]})"
    if here == OXLE_ROOT or there == here or there in OXLE_STAGES[here]:
        return None
    return f"oxle {here} may not include oxle {there}"


FOLDERS = {"agent": AGENT_FOLDERS, "worker": WORKER_FOLDERS}


def check_folders(lib, here_parts, there_parts):
    """The fault of a file of `lib` including another of `lib` (parts after the library)."""
    folders = FOLDERS[lib]
    here = here_parts[0] if len(here_parts) > 1 else ROOT
    there = there_parts[0] if len(there_parts) > 1 else ROOT
    if here != ROOT and here not in folders:
        return f"src/{lib}/{here}/ is no folder of {lib}"
    if there != ROOT and there not in folders:
        target = "/".join(there_parts)
        return f'"{lib}/{target}" is in no folder of {lib}'
    if here == ROOT or there == here or there in folders[here]:
        return None
    return f"{lib} {here} may not include {lib} {there}"


def main(argv):
    src = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp", ".cc", ".inc") or not path.is_file():
            continue
        rel = path.relative_to(src).parts
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            fault = check_include(rel, match.group(1))
            if fault:
                faults.append(f"src/{'/'.join(rel)}:{number}: {fault}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the layer order")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
