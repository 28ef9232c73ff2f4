"""The layout that the sandbox prefills for the agent's dialog."""

import sys
import unittest

from sandbox_process import REPO

sys.path.insert(0, str(REPO / "scripts"))
from sandbox.layout import AGENT_PARAMETERS, LayoutError, builtin_layout, prefill_layout  # noqa: E402

try:
    import yaml
except ImportError:
    yaml = None

VALUES = {
    "wss_host": "127.0.0.1:40001",
    "projectId": "4242",
    "accessToken": "t0k'en\"#: x",
    "api_url": "https://127.0.0.1:40002/api/v2",
    "email": "qa@example.org",
    "machine": "Prüfstand 1",
    "kestrunIP": "127.0.0.1",
    "kestrunPort": "40003",
    "ssl": "",
}

# Rows in the forms a hand-written layout may take.
TEMPLATE = """\
# Agent layout
title: Agent   # shown in the title bar
fn-path: main.main
layout:
- type: logo
  ratio: 0.5
- type: input-field
  label: Host
  parameter-name: wss_host
  default: prod.example.com  # production
- type: input-field
  label: Project
  parameter-name: "projectId"
  parameter-type: int
- parameter-name: 'accessToken'
  type: input-field
  label: Token
  default: |
    several
    lines

- type: input-field
  label: API
  parameter-name: api_url
  default:
    "https://api.example.com/api/v2"
-
  type: input-field
  label: Mail
  parameter-name: email
- type: input-field
  label: Machine
  parameter-name: machine
  default: ''
- type: input-field
  label: Kestrun host
  parameter-name: kestrunIP
- type: input-field
  label: Kestrun port
  parameter-name: kestrunPort
  parameter-type: int
  # the port the tool listens on
- type: check-box
  label: SSL
  parameter-name: ssl
- type: log
- type: start-quit-buttons
other: kept
"""


def rows_by_name(text):
    return {row.get("parameter-name"): row for row in yaml.safe_load(text)["layout"]}


@unittest.skipIf(yaml is None, "needs python3-yaml to read layouts back")
class PrefillTest(unittest.TestCase):
    def test_every_form_of_row_gets_the_value_and_the_rest_stays(self):
        for newline in ("\n", "\r\n"):
            with self.subTest(newline=repr(newline)):
                text, missing, unfillable = prefill_layout(TEMPLATE.replace("\n", newline), VALUES)
                self.assertEqual((missing, unfillable), ([], []))
                doc = yaml.safe_load(text)
                self.assertEqual((doc["title"], doc["other"]), ("Agent", "kept"))
                rows = rows_by_name(text)
                for name in AGENT_PARAMETERS:
                    if name != "ssl":
                        self.assertEqual(rows[name]["default"], VALUES[name], name)
                self.assertEqual(rows["kestrunPort"]["parameter-type"], "int")
                self.assertNotIn("default", rows["ssl"])
                self.assertEqual([r["type"] for r in doc["layout"]][-2:], ["log", "start-quit-buttons"])
                self.assertIn("# the port the tool listens on", text)

    def test_rows_that_are_missing_or_cannot_take_the_value_are_reported(self):
        template = TEMPLATE.replace("  parameter-name: machine\n", "  parameter-name: host\n")
        _, missing, unfillable = prefill_layout(template, dict(VALUES, ssl="true"))
        self.assertEqual((missing, unfillable), (["machine"], ["ssl"]))

    def test_flow_style_row_is_refused(self):
        with self.assertRaises(LayoutError):
            prefill_layout("title: T\nlayout:\n  - {type: input-field, parameter-name: email}\n", VALUES)

    def test_builtin_layout_is_complete(self):
        doc = yaml.safe_load(builtin_layout(VALUES))
        self.assertEqual(doc["fn-path"], "orvane-job-agent.main")
        types = [row["type"] for row in doc["layout"]]
        self.assertLess(types.index("log"), types.index("start-quit-buttons"))
        rows = rows_by_name(builtin_layout(VALUES))
        self.assertEqual([n for n in rows if n], list(AGENT_PARAMETERS))
        for name in AGENT_PARAMETERS:
            if name != "ssl":
                self.assertEqual(rows[name]["default"], VALUES[name], name)

    @unittest.skipUnless((REPO / "resources" / "ui-layout.yaml").is_file(), "no shipped layout")
    def test_shipped_layout_takes_every_value(self):
        shipped = (REPO / "resources" / "ui-layout.yaml").read_text(encoding="utf-8")
        text, missing, unfillable = prefill_layout(shipped, VALUES)
        self.assertEqual((missing, unfillable), ([], []))
        rows = rows_by_name(text)
        for name in AGENT_PARAMETERS:
            if rows[name]["type"] == "input-field":
                self.assertEqual(rows[name]["default"], VALUES[name], name)
        original = yaml.safe_load(shipped)
        self.assertEqual(len(yaml.safe_load(text)["layout"]), len(original["layout"]))
        self.assertIs(yaml.safe_load(text).get("remember"), False)

    def test_remember_is_switched_off(self):
        for line in ("remember: true\n", "remember:   yes # keep\n"):
            with self.subTest(line=line):
                template = TEMPLATE.replace("fn-path: main.main\n", "fn-path: main.main\n" + line)
                text, _, _ = prefill_layout(template, VALUES)
                self.assertIs(yaml.safe_load(text)["remember"], False)


if __name__ == "__main__":
    unittest.main()
