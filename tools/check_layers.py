#!/usr/bin/env python3
"""Fails on an #include "..." under src/ that runs against the layer order.

Across libraries a file may include its own library and the ones below it in
LIBRARIES. Inside oxle a file may include its own stage and the stages listed
for it in OXLE_STAGES. Libraries that do not exist yet are already in the
table, so a new one needs no edit here.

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
    if lib != "oxle" or to_lib != "oxle":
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
