#!/usr/bin/env python3
"""The layer check's rules on a table of includes: across libraries, between
oxle's stages and between the agent's and the worker's folders."""
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import check_layers  # noqa: E402

CASES = [
    # (file under src/, included path, allowed)
    ("http/server.cpp", "agent/action_service.h", True),
    ("agent/action_service.cpp", "http/server.h", False),
    ("oxle/eval/core/columns.cpp", "oxle/syntax/ast.h", True),
    ("oxle/syntax/parser.cpp", "oxle/eval/core/columns.h", False),
    ("agent/state/state.cpp", "agent/jobs/jobs.h", True),
    ("agent/jobs/jobs.cpp", "agent/state/state.h", False),
    ("agent/jobs/jobs.cpp", "agent/action_service.h", True),
    ("agent/action_service.cpp", "agent/workflow/workflow_store.h", True),
    ("agent/mcp/mcp.cpp", "agent/action_service.h", False),
    ("agent/providers/chat_gate.cpp", "agent/state/state.h", True),
    ("agent/tools/catalogue.cpp", "agent/providers/models.h", False),
    ("agent/loose/thing.cpp", "agent/store/records.h", False),
    ("agent/store/records.cpp", "agent/elsewhere/thing.h", False),
    ("worker/engine/oxle_engine.cpp", "worker/capture/decision_capture.h", True),
    ("worker/capture/reproduction.cpp", "worker/engine/oxle_engine.h", False),
    ("worker/host/host.cpp", "worker/studies/study_append.h", False),
    ("worker/studies/study.h", "worker/entries.h", True),
    ("worker/entries.cpp", "worker/engine/backtest_worker.h", True),
    ("worker/host/protocol.h", "worker/entries.h", False),
]


class LayerRules(unittest.TestCase):
    def test_table(self):
        for here, target, allowed in CASES:
            with self.subTest(here=here, target=target):
                fault = check_layers.check_include(here.split("/"), target)
                if allowed:
                    self.assertIsNone(fault)
                else:
                    self.assertIsNotNone(fault)


if __name__ == "__main__":
    unittest.main()
