"""A dialog layout prefilled with the sandbox's values.

Only the standard library is at hand, so the shipped layout is edited as text:
in each block-style row of the top-level `layout` list whose `parameter-name`
is one of the agent's parameters, the `default` line is replaced or added, and
a top-level `remember` is switched off: the sandbox's ports and token change
with every run, so values remembered from an earlier run would be stale.
Everything else (comments, order, other rows) is kept as it was."""

import json
import re

AGENT_PARAMETERS = ("wss_host", "projectId", "accessToken", "api_url", "email", "machine",
                    "kestrunIP", "kestrunPort", "ssl")

_LABELS = {
    "wss_host": "Update feed host",
    "projectId": "Project ID",
    "accessToken": "API token",
    "api_url": "API URL",
    "email": "E-mail address",
    "machine": "Machine name",
    "kestrunIP": "Kestrun host",
    "kestrunPort": "Kestrun port",
}
_TYPES = {"projectId": "int", "kestrunPort": "int"}

_KEY = re.compile(r"([A-Za-z0-9_-]+)[ \t]*:(?:[ \t]+(.*))?\Z")
_ROWS_KEY = re.compile(r"layout[ \t]*:[ \t]*(#.*)?\Z")
_REMEMBER_KEY = re.compile(r"remember[ \t]*:")


class LayoutError(Exception):
    """The layout text has a form this editor does not handle."""


def _quote(text):
    # A JSON string is a valid YAML double-quoted scalar.
    return json.dumps(text)


def _scalar(raw):
    """The text of a plain or quoted one-line scalar, without a trailing comment."""
    raw = (raw or "").strip()
    if raw.startswith('"'):
        try:
            value, _ = json.JSONDecoder().raw_decode(raw)
            return str(value)
        except json.JSONDecodeError:
            return raw.strip('"')
    if raw.startswith("'"):
        end = raw.find("'", 1)
        while end != -1 and raw[end + 1:end + 2] == "'":
            end = raw.find("'", end + 2)
        return raw[1:end].replace("''", "'") if end != -1 else raw[1:]
    return re.split(r"[ \t]#", raw, maxsplit=1)[0].strip()


def _indent(line):
    return len(line) - len(line.lstrip(" "))


def _is_content(line):
    stripped = line.strip()
    return bool(stripped) and not stripped.startswith("#")


class _Row:
    """One list item: lines[start:end] of the file; keys at column `key_col`."""

    def __init__(self, start, end, key_col):
        self.start, self.end, self.key_col = start, end, key_col


def _rows(lines):
    start = next((i for i, line in enumerate(lines) if _ROWS_KEY.match(line.rstrip("\r\n"))), None)
    if start is None:
        raise LayoutError("no top-level 'layout' key in block style")
    i = start + 1
    while i < len(lines) and not _is_content(lines[i]):
        i += 1
    if i == len(lines) or not lines[i].lstrip(" ").startswith("-"):
        raise LayoutError("the 'layout' key is not followed by a block-style list")
    item_col = _indent(lines[i])
    rows, current = [], None
    while i < len(lines):
        line = lines[i].rstrip("\r\n")
        if _is_content(line):
            col = _indent(line)
            if col < item_col or (col == item_col and not line.lstrip(" ").startswith("-")):
                break
            if col == item_col:
                if current is not None:
                    current.end = i
                    rows.append(current)
                after_dash = line[col + 1:]
                if after_dash.strip():
                    key_col = col + 1 + _indent(after_dash)
                else:
                    following = next((lines[j] for j in range(i + 1, len(lines))
                                      if _is_content(lines[j])), "")
                    key_col = max(_indent(following), col + 2)
                current = _Row(i, i + 1, key_col)
        i += 1
    if current is not None:
        current.end = i
        rows.append(current)
    for row in rows:
        # Trailing blank lines and comments belong after the row, not in it.
        while row.end - 1 > row.start and not _is_content(lines[row.end - 1]):
            row.end -= 1
    return rows


def _row_keys(lines, row):
    """{key: (line index, raw value)} for the keys at the row's key column."""
    keys = {}
    for i in range(row.start, row.end):
        line = lines[i].rstrip("\r\n")
        if i == row.start:
            text = line[row.key_col:]
        elif _is_content(line) and _indent(line) == row.key_col:
            text = line[row.key_col:]
        else:
            continue
        if text.startswith("{"):
            raise LayoutError(f"line {i + 1}: flow-style rows are not supported")
        m = _KEY.match(text)
        if m:
            keys[m.group(1)] = (i, m.group(2))
    return keys


def prefill_layout(text, values):
    """Returns (new text, parameters without a row, parameters whose row cannot
    take a default). `values` maps parameter names to the texts to prefill; a
    value of None means the row is left as it is."""
    newline = "\r\n" if "\r\n" in text else "\n"
    lines = text.splitlines(keepends=True)
    if lines and not lines[-1].endswith(("\n", "\r")):
        lines[-1] += newline
    found, unfillable = set(), []
    edits = []
    for row in _rows(lines):
        keys = _row_keys(lines, row)
        if "parameter-name" not in keys:
            continue
        name = _scalar(keys["parameter-name"][1])
        if name not in values:
            continue
        found.add(name)
        value = values[name]
        if value is None:
            continue
        row_type = _scalar(keys.get("type", (None, ""))[1])
        if row_type == "check-box":
            # A check box starts unchecked and takes no default.
            if value.lower() not in ("", "false"):
                unfillable.append(name)
            continue
        if row_type not in ("input-field", "file-input", "folder-input"):
            unfillable.append(name)
            continue
        edits.append((row, keys.get("default"), value))
    # Bottom-up, so earlier line numbers stay valid.
    for row, default, value in sorted(edits, key=lambda e: e[0].start, reverse=True):
        if default is None:
            lines.insert(row.end, " " * row.key_col + "default: " + _quote(value) + newline)
            continue
        index = default[0]
        stop = index + 1
        # A block scalar's or multi-line value's continuation lines go with it.
        while stop < row.end and (not lines[stop].strip() or _indent(lines[stop]) > row.key_col):
            stop += 1
        prefix = lines[index][:row.key_col]
        lines[index:stop] = [prefix + "default: " + _quote(value) + newline]
    for i, line in enumerate(lines):
        if _REMEMBER_KEY.match(line):
            lines[i] = "remember: false  # the sandbox's values change with every run" + newline
    missing = [name for name in values if name not in found]
    return "".join(lines), missing, unfillable


def builtin_layout(values, title="Orvane test-run agent (sandbox)"):
    """A complete layout for the agent, for when no shipped layout is found."""
    lines = [
        f"title: {_quote(title)}",
        'fn-path: "orvane-job-agent.main"',
        "layout:",
        "  - type: text",
        '    text: "Prefilled for the local sandbox. Press Start, then publish notifications '
        'with: orvane-sandbox trigger"',
    ]
    for name in AGENT_PARAMETERS:
        if name == "ssl":
            lines += ["  - type: check-box", '    label: "Kestrun over TLS"',
                      "    parameter-name: ssl"]
            continue
        lines += ["  - type: input-field", f"    label: {_quote(_LABELS[name])}"]
        if name in _TYPES:
            lines.append(f"    parameter-type: {_TYPES[name]}")
        lines += [f"    parameter-name: {name}", f"    default: {_quote(values.get(name) or '')}"]
    lines += ["  - type: log", "  - type: start-quit-buttons", ""]
    return "\n".join(lines)
