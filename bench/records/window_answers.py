#!/usr/bin/env python3
"""The lists, pages and summaries as the window asks them, through tessmark-ipc on a seeded store.

Usage: bench/records/window_answers.py STORE_HOME BUILD_DIR [BUILD_DIR...]
           [--cores 2,3] [--sessions 3] [--writes 5] [--starts 3] [--scratch DIR]

STORE_HOME is a data home made by bench/record_scale_seed (e.g. mix-v2-1000000); each build
gets its own copy of it (the writes change it). Builds are alternated so load hits them alike.
Per command, in ms (median over the samples):
  after a write          the first answer after a new paste item is saved (--writes per session)
  first in a session     its first call in a harness whose start-up work has ended
  first after start      from starting the harness to its answer, the command sent at once
and per build the harness's resident memory at idle (after start-up work, and after the calls), whole and
its anonymous part (without the store's mapped pages).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

LIST = {"pinnedFirst": True, "includeArchived": False, "onlyFavorites": False, "groupsOnly": False,
        "cursor": None, "limit": 100}
ARCHIVE = {"pinnedFirst": True, "cursor": None, "limit": 50}
CONTENT = {"kind": None, "scope": "history", "search": "", "tagIds": [], "groupsOnly": False,
           "onlyFavorites": False, "limit": 50, "cursor": None}

# (label, command, args) with the arguments the window's api.ts files send.
ROWS = [
    ("image archive, page 1", "query_ocr_archive", ARCHIVE),
    ("image archive, a month", "query_ocr_archive", dict(ARCHIVE, month="2024-01")),
    ("paste archive, page 1", "query_paste_archive", ARCHIVE),
    ("file-reference archive, page 1", "query_path_ref_archive", ARCHIVE),
    ("paste list, page 1", "query_active_paste_snippets", LIST),
    ("file references, page 1", "query_active_path_references", LIST),
    ("content groups", "query_content_groups", {}),
    ("content list, \"ab\"", "query_content_records", {"query": dict(CONTENT, search="ab")}),
    ("image list, favourites only", "query_active_history", dict(LIST, onlyFavorites=True, includeVersions=False)),
    ("image list, page 1", "query_active_history", dict(LIST, includeVersions=False)),
    ("content list, page 1", "query_content_records", {"query": CONTENT}),
    ("tag list", "list_tags", {}),
    ("history summary", "get_history_scope_summary", {}),
    ("paste pins", "query_record_pins", {"kind": "paste", "scope": "history"}),
    ("filter tags, paste", "get_available_filter_tags", {"kind": "paste", "scope": "active"}),
]


class Harness:
    def __init__(self, exe, home, cores):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/.local/share", XDG_STATE_HOME=home + "/.local/state",
                   XDG_CONFIG_HOME=home + "/.config", XDG_CACHE_HOME=home + "/.cache")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(["taskset", "-c", cores, exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.replies = {}
        self.ready = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if not line.startswith(b'{"id":'):
                continue
            at = time.monotonic()
            reply = json.loads(line)
            with self.ready:
                self.replies[reply["id"]] = (at, reply)
                self.ready.notify_all()

    def send(self, cmd, args):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}).encode() + b"\n")
        self.proc.stdin.flush()
        return self.next_id

    def wait(self, rid, cmd):
        with self.ready:
            if not self.ready.wait_for(lambda: rid in self.replies, timeout=300):
                raise SystemExit(f"{cmd}: no answer")
            at, reply = self.replies.pop(rid)
        if "ok" not in reply:
            raise SystemExit(f"{cmd}: {str(reply)[:300]}")
        return at

    def call(self, cmd, args):
        began = time.monotonic()
        return (self.wait(self.send(cmd, args), cmd) - began) * 1000

    def cpu_ticks(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def rss_mib(self, field="VmRSS:"):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) / 1024
        return 0.0

    def settle(self, limit_s=180):
        """Waits until the harness has spent almost no CPU for two seconds (start-up work done)."""
        deadline = time.monotonic() + limit_s
        quiet = 0
        last = self.cpu_ticks()
        while time.monotonic() < deadline and quiet < 4:
            time.sleep(0.5)
            now = self.cpu_ticks()
            quiet = quiet + 1 if now - last <= 1 else 0
            last = now

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("store")
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--cores", default="2,3")
    parser.add_argument("--sessions", type=int, default=3)
    parser.add_argument("--writes", type=int, default=5)
    parser.add_argument("--starts", type=int, default=3)
    parser.add_argument("--scratch", default=None)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="window-answers-", dir=args.scratch)
    exes = {b: os.path.join(b, "src/main/tessmark-ipc") for b in args.builds}
    homes = {}
    samples = {}  # (build, row, column) -> [ms]
    memory = {}   # (build, when) -> [MiB]
    written = 0
    try:
        for i, build in enumerate(args.builds):
            homes[build] = os.path.join(scratch, str(i))
            subprocess.run(["cp", "-a", args.store, homes[build]], check=True)
        for session in range(args.sessions):
            for build in args.builds:
                h = Harness(exes[build], homes[build], args.cores)
                h.call("load_settings", {})
                h.settle()
                memory.setdefault((build, "idle after start"), []).append(h.rss_mib())
                # Mapped store pages count in the resident figure; the heap alone is this part.
                memory.setdefault((build, "idle after start, anonymous"), []).append(h.rss_mib("RssAnon:"))
                for label, cmd, a in ROWS:
                    samples.setdefault((build, label, "first in a session"), []).append(h.call(cmd, a))
                for label, cmd, a in ROWS:
                    for _ in range(args.writes):
                        written += 1
                        h.call("save_text_snippet", {"content": f"bench write {written} after {label}"})
                        samples.setdefault((build, label, "after a write"), []).append(h.call(cmd, a))
                h.settle()
                memory.setdefault((build, "idle after the calls"), []).append(h.rss_mib())
                memory.setdefault((build, "idle after the calls, anonymous"), []).append(h.rss_mib("RssAnon:"))
                h.close()
                print(f"session {session + 1} of {build} done", file=sys.stderr)
        for label, cmd, a in ROWS:
            for _ in range(args.starts):
                for build in args.builds:
                    h = Harness(exes[build], homes[build], args.cores)
                    at = h.wait(h.send(cmd, a), cmd)
                    samples.setdefault((build, label, "first after start"), []).append((at - h.started) * 1000)
                    h.close()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    columns = ["after a write", "first in a session", "first after start"]
    names = {b: os.path.basename(os.path.dirname(os.path.abspath(b)).rstrip("/")) or b for b in args.builds}
    head = " | ".join(f"{c} ({names[b]})" for c in columns for b in args.builds)
    print(f"| command | {head} |")
    print("|---" * (1 + len(columns) * len(args.builds)) + "|")
    for label, _, _ in ROWS:
        cells = []
        for c in columns:
            for b in args.builds:
                s = samples.get((b, label, c), [])
                cells.append(f"{statistics.median(s):.1f} ({min(s):.0f}–{max(s):.0f})" if s else "-")
        print(f"| {label} | " + " | ".join(cells) + " |")
    print()
    for (b, when), mib in sorted(memory.items()):
        print(f"{names[b]:>12} resident at idle, {when}: median {statistics.median(mib):.1f} MiB ({len(mib)} sessions)")


if __name__ == "__main__":
    main()
