#!/usr/bin/env python3
"""What a user waits at start and at the first searches, in the real application on a given store.

Starts each build on HOME (a copy of a large store's home: the start writes to it), waits until the
image history has drawn its first rows, then after DELAY seconds runs the image list's search as the
window sends it ("invoice", "report", "invoice" again, each timed in the page), and reports the
seconds to the first rows, the searches' times, and the application's CPU and resident memory 3 s
later. Builds given are run in turn, run by run, so that load on the machine hits them alike.

usage: first_waits.py HOME BUILD_DIR [BUILD_DIR ...] [--runs N] [--delay SECONDS]
Run it pinned to the cores it should be measured on, e.g. `taskset -c 2,3 python3 ...`.
"""
import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_footprint import App, memory  # noqa: E402
from start_cost import cpu_by_name  # noqa: E402

SEARCH = ("const t = performance.now(); await __TESSMARK_IPC__.invoke('query_active_history', {pinnedFirst: true, "
          "includeArchived: false, onlyFavorites: false, groupsOnly: false, cursor: null, limit: 100, "
          "includeVersions: false, search: %s}); return performance.now() - t;")
ROWS = "return document.querySelectorAll('.image-history .history-row:not(.pending)').length;"


def start_app(build, home):
    try:
        os.unlink(os.path.join(home, "bridge.json"))  # a stale one would name the last run's port
    except OSError:
        pass
    return App(os.path.abspath(build), home)


def wait_for_rows(app):
    """Returns once the image history shows a row (polled every 20 ms)."""
    while True:
        try:
            rows = app.eval(ROWS).get("ok")
            if isinstance(rows, int) and rows > 0:
                return
        except OSError:
            pass
        if time.monotonic() - app.started > 120:
            raise RuntimeError("no rows within 120 s")
        time.sleep(0.02)


def one_start(build, home, delay):
    app = start_app(build, home)
    try:
        wait_for_rows(app)
        listed = time.monotonic() - app.started
        time.sleep(delay)
        searches = [app.eval(SEARCH % json.dumps(word))["ok"] for word in ("invoice", "report", "invoice")]
        time.sleep(3)
        cpu = cpu_by_name(app.pid).get("tessmark", 0.0)
        rss = memory(app.pid).get("tessmark", (0.0, 0.0))[0]
    finally:
        app.stop()
    return {"list_s": listed, "first_search_ms": searches[0], "second_ms": searches[1], "again_ms": searches[2],
            "cpu_s": cpu, "rss_mib": rss}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("home")
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--delay", type=float, default=2.0, help="seconds from the first rows to the first search")
    args = ap.parse_args()
    results = {b: [] for b in args.builds}
    for run in range(args.runs):
        for build in args.builds:
            row = one_start(build, args.home, args.delay)
            results[build].append(row)
            print(f"run {run + 1} {build}: " + ", ".join(f"{k} {v:.2f}" for k, v in row.items()), flush=True)
    for build, rows in results.items():
        print(f"median {build}: " + ", ".join(f"{k} {statistics.median(r[k] for r in rows):.2f}" for k in rows[0]))


if __name__ == "__main__":
    main()
