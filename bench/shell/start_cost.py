#!/usr/bin/env python3
"""CPU the real application spends starting, per process, and when its content is on screen.

Starts the built application on a fresh HOME under its own X server and D-Bus session (as the
desktop tests do), waits until the main page shows its top bar and first view, lets it settle,
and reports the CPU (user + system) of each process of the application's tree. Several builds
given are run in turn, run by run, so that load on the machine hits them alike.

usage: start_cost.py BUILD_DIR [BUILD_DIR ...] [--runs N] [--settle SECONDS]
Run it pinned to the cores it should be measured on, e.g. `taskset -c 2,3 python3 ...`.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_footprint import App, tree  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_by_name(pid):
    """{process name: CPU seconds} over the process and its descendants (threads included)."""
    out = {}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        out[name] = out.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / TICK
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--settle", type=float, default=3.0, help="seconds after the content shows before CPU is read")
    args = ap.parse_args()
    names = ("tessmark", "WebKitWebProces", "WebKitNetworkPr")
    results = {b: {"shown": [], **{n: [] for n in names}, "total": []} for b in args.builds}
    for run in range(args.runs):
        for build in args.builds:
            with tempfile.TemporaryDirectory(prefix="tessmark-start-") as home:
                app = App(os.path.abspath(build), home)
                try:
                    shown = app.content_shown()
                    time.sleep(args.settle)
                    cpu = cpu_by_name(app.pid)
                finally:
                    app.stop()
            r = results[build]
            r["shown"].append(shown)
            for n in names:
                r[n].append(cpu.get(n, 0.0))
            r["total"].append(sum(cpu.get(n, 0.0) for n in names))
            parts = ", ".join(f"{n} {cpu.get(n, 0.0):.2f}" for n in names)
            print(f"run {run + 1} {build}: content {shown:.2f} s; CPU {r['total'][-1]:.2f} s ({parts})", flush=True)
    med = statistics.median
    for build, r in results.items():
        parts = ", ".join(f"{n} {med(r[n]):.2f}" for n in names)
        print(f"median {build}: content {med(r['shown']):.2f} s; CPU {med(r['total']):.2f} s ({parts})")


if __name__ == "__main__":
    main()
