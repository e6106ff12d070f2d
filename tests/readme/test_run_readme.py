#!/usr/bin/env python3
"""The README runner's own comparison: a shown answer against what a block
printed, whole line by whole line, "…" aside, and JSON lines value by value."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_readme  # noqa: E402


def accepted(shown, printed, vary=()):
    try:
        run_readme.check_answer(shown, printed, 1, set(vary))
        return True
    except run_readme.Failure:
        return False


class CheckAnswer(unittest.TestCase):
    def assert_cases(self, cases, vary=()):
        """(shown, printed, accepted) rows."""
        for shown, printed, expected in cases:
            with self.subTest(shown=shown, printed=printed):
                self.assertEqual(accepted(shown, printed, vary), expected)

    def test_text_lines(self):
        cases = [
            ("status 1\n", "status 1\n", True),
            ("status 1\n", "status 14\n", False),
            ("status 1\n", "exit status 1\n", False),
            ("status 1\n", "status 1 \n", False),
            ("status 1\n", " status 1\n", False),
            ("serving\n", "serving", True),
            ("000\n", "0000\n", False),
            ("The file …/x/db is damaged.\n", "The file /tmp/a/b/x/db is damaged.\n", True),
            ("The file …/x/db is damaged.\n", "Oh. The file /tmp/x/db is damaged.\n", False),
            ("The file …/x/db is damaged.\n", "The file /tmp/x/db is damaged. Or not.\n", False),
            ("a…b…c\n", "a-b-c\n", True),
            ("a…b…c\n", "a-c-b\n", False),
            ("…\n", "anything at all\n", True),
        ]
        self.assert_cases(cases)

    def test_lines_in_their_places(self):
        cases = [
            ("401\nserving\n", "401\nserving\n", True),
            ("401\nserving\n", "serving\n401\n", False),
            ("status 1\n", "a build line\nstatus 1\n", False),
            ("status 1\n", "status 1\na line more\n", False),
            ("status 1\n1\n", "status 1\n\n1\n", False),
            ("status 1\n", "", False),
        ]
        self.assert_cases(cases)

    def test_json_lines(self):
        cases = [
            ('{"status":"ok"}\n', '{"status": "ok"}', True),
            ('{"status":"ok"}\n', '{"status":"ok","more":1}', False),
            ('{"status":"ok"}\n', '{"status":"okay"}', False),
            ('{"status":"ok"}\n', 'status ok', False),
            ("1\n", "1\n", True),
            ("1\n", "14\n", False),
            ("1\n", "1.0\n", False),
            ("1\n", "true\n", False),
            ('{"a":[1,2]}\n', '{"a":[1,2,3]}', False),
        ]
        self.assert_cases(cases)

    def test_varying_members_keep_their_kind(self):
        shown = '{"token":"vexlo-local-…","expiresAtMs":1767225600000}\n'
        cases = [
            (shown, '{"token":"vexlo-local-abc","expiresAtMs":1800000000000}', True),
            (shown, '{"token":"other-abc","expiresAtMs":1800000000000}', False),
            (shown, '{"token":"vexlo-local-abc","expiresAtMs":1.8e12}', False),
            (shown, '{"token":"vexlo-local-abc","expiresAtMs":"1800000000000"}', False),
        ]
        self.assert_cases(cases, ["token", "expiresAtMs"])
        # Not named as varying, the values themselves are compared.
        self.assertFalse(accepted(shown, '{"token":"vexlo-local-abc","expiresAtMs":1800000000000}'))


class Blocks(unittest.TestCase):
    def test_markers_and_blocks(self):
        readme = "\n".join([
            "<!-- readme-test: run -->",
            "```sh",
            "scripts/install-deps && scripts/run --data-root x",
            "```",
            "<!-- readme-test: answer vary=a.b -->",
            "```text",
            "status 1",
            "```",
        ])
        blocks = run_readme.blocks_of(readme)
        self.assertEqual([(mode, vary) for mode, vary, _, _ in blocks], [("run", []), ("answer", ["a.b"])])
        # scripts/run runs as written; only the install is dropped.
        self.assertEqual(run_readme.substituted(blocks[0][2]), "scripts/run --data-root x\n")

    def test_a_block_without_a_marker_fails(self):
        with self.assertRaises(run_readme.Failure):
            run_readme.blocks_of("```sh\nls\n```\n")


if __name__ == "__main__":
    unittest.main()
