#!/usr/bin/env python3
"""Where a start's time goes, from launch to the image history's first rows, in the real application.

Starts each BUILD on its own copy of HOME (a large store's home: a start writes to it, and keeps what
the same build's next start reads first), twice unreported (a seeded store's first start does a first
start's work) and then --runs times, waits each time for
the first rows as first_waits.py does (drawn by the page's render or before it), then reads the
page's own timings:
the navigation, the paint entries and any performance marks (a build may add its own to look closer).
Prints one timeline per start in ms from the launch (of xvfb-run, as first_waits.py counts it) to
the first rows; with --runs N the median of each step over the starts closes it, per build. Builds
given are started in turn, run by run, so that load on the machine hits them alike: on a shared
machine one start varies by a second, so compare builds only within one run of this script.

usage: start_timeline.py HOME BUILD_DIR [BUILD_DIR ...] [--runs N] [--scratch DIR]
Run it pinned to idle cores, e.g. `taskset -c 2,3 python3 bench/shell/start_timeline.py ...`.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from first_waits import start_app, wait_for_rows  # noqa: E402

PAGE = ("const nav = performance.getEntriesByType('navigation')[0] || {};"
        "return {origin: performance.timeOrigin,"
        " nav: {responseEnd: nav.responseEnd, domInteractive: nav.domInteractive, loaded: nav.loadEventEnd},"
        " paints: performance.getEntriesByType('paint').map((e) => ({name: e.name, start: e.startTime})),"
        " marks: performance.getEntriesByType('mark').map((e) => ({name: e.name, start: e.startTime}))};")
# The page marks its first render's commit (the window takes input from then on); a build without
# the mark draws no rows before that render, so its first rows are seen at that commit.
FIRST_COMMIT = "tessmark:first-commit"
KEEP_WRITTEN_S = 1.0


def one_start(build, home):
    app = start_app(build, home)
    launched = time.time() - (time.monotonic() - app.started)
    try:
        wait_for_rows(app)
        rows_at = time.time()
        while True:
            page = app.eval(PAGE)["ok"]
            if FIRST_COMMIT in [m["name"] for m in page["marks"]] or not page["marks"] or time.monotonic() - app.started > 120:
                break
            time.sleep(0.02)
        # What the page keeps at its first render for the next start is written to disk shortly
        # after; a stop at once would lose it.
        time.sleep(KEEP_WRITTEN_S)
    finally:
        app.stop()
    origin = page["origin"] / 1000.0
    ms = lambda epoch: (epoch - launched) * 1000.0  # noqa: E731
    steps = [("page navigation began", ms(origin)),
             ("page document received", ms(origin) + page["nav"]["responseEnd"]),
             ("page script parsed (interactive)", ms(origin) + page["nav"]["domInteractive"])]
    steps += [(f"paint {p['name']}", ms(origin) + p["start"]) for p in page["paints"]]
    steps += [(f"mark {m['name']}", ms(origin) + m["start"]) for m in page["marks"]]
    committed = [ms(origin) + m["start"] for m in page["marks"] if m["name"] == FIRST_COMMIT]
    steps += [("first rows seen", ms(rows_at)), ("first render committed (takes input)", committed[0] if committed else ms(rows_at))]
    return steps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("home")
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--scratch", default=None, help="where the copy of HOME is made")
    args = ap.parse_args()
    seen = {build: {} for build in args.builds}
    scratch = tempfile.mkdtemp(prefix="start-timeline-", dir=args.scratch)
    try:
        # A copy per build: a start keeps what the next start of the same build reads first (the
        # page's local storage), which another build's start would overwrite.
        homes = {}
        for i, build in enumerate(args.builds):
            homes[build] = os.path.join(scratch, f"home-{i}")
            shutil.copytree(args.home, homes[build], symlinks=True)
        # The first start on a seeded store does a first start's work (settings written down), so
        # the second is the first to keep what a later start reads.
        for _ in range(2):
            for build in args.builds:
                one_start(build, homes[build])
        for run in range(args.runs):
            for build in args.builds:
                report(f"{run + 1}" if len(args.builds) == 1 else f"{run + 1} {build}", one_start(build, homes[build]), seen[build])
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if args.runs > 1:
        for build in args.builds:
            print("median:" if len(args.builds) == 1 else f"median {build}:")
            for name, values in sorted(seen[build].items(), key=lambda kv: statistics.median(kv[1])):
                spread = f", {min(values):.0f}-{max(values):.0f}, middle half {quartiles(values)}" if len(values) > 1 else ""
                print(f"  {statistics.median(values):8.0f}  {name} ({len(values)} of {args.runs}{spread})")


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return f"{q[0]:.0f}-{q[2]:.0f}"


def report(run, steps, seen):
    print(f"run {run}:")
    for name, at in sorted(steps, key=lambda s: s[1]):
        print(f"  {at:8.0f}  {name}")
        seen.setdefault(name, []).append(at)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
