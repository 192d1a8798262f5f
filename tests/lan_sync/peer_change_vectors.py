#!/usr/bin/env python3
"""Reads a JSON list of change texts on stdin and answers, for each, whether the
independent peer (its directory is the first argument) reads it as a SyncChange and,
when it does, the peer's own written form of it."""
import json
import sys

sys.path.insert(0, sys.argv[1])
import lanpeer  # noqa: E402

answers = []
for text in json.load(sys.stdin):
    try:
        change = lanpeer.read_record(lanpeer.SYNC_CHANGE, lanpeer.parse_json_strict(text.encode()))
        answers.append({"ok": True, "written": lanpeer.write_record(lanpeer.SYNC_CHANGE, change)})
    except Exception as exc:  # the peer's reader refuses with its own error types
        answers.append({"ok": False, "error": str(exc)})
json.dump(answers, sys.stdout)
