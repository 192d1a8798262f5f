#!/usr/bin/env python3
"""Start of tessmark-ipc to its first answer, on a new data directory and on an up-to-date one.

Usage: bench/storage/ipc_start.py BUILD_DIR [BUILD_DIR...] [--runs N]
Builds are alternated run by run so load hits them alike; pin it with taskset. Prints, per
build and store, the median wall time to the first answer and the process's CPU (user + sys,
start to exit) in ms.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

REQUEST = b'{"id":1,"cmd":"query_active_history","args":{}}\n'


def start(exe, home):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_STATE_HOME=home + "/state")
    began = time.monotonic()
    proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    proc.stdin.write(REQUEST)
    proc.stdin.flush()
    while True:
        line = proc.stdout.readline()
        if not line or line.startswith(b'{"id":1,'):
            break
    answered = time.monotonic()
    if b'"ok"' not in line:
        raise SystemExit(f"{exe}: no answer: {line[:200]!r}")
    proc.stdin.close()
    proc.stdout.read()
    _, _, usage = os.wait4(proc.pid, 0)
    return (answered - began) * 1000, (usage.ru_utime + usage.ru_stime) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="ipc-start-")
    results = {}
    try:
        homes = {}
        for build in args.builds:
            homes[build] = os.path.join(scratch, str(len(homes)), "kept")
            os.makedirs(homes[build])
            start(os.path.join(build, "src/main/tessmark-ipc"), homes[build])
        for run in range(args.runs):
            for build in args.builds:
                exe = os.path.join(build, "src/main/tessmark-ipc")
                fresh = os.path.join(scratch, f"fresh-{run}-{len(results)}")
                os.makedirs(fresh)
                results.setdefault((build, "new store"), []).append(start(exe, fresh))
                shutil.rmtree(fresh)
                results.setdefault((build, "up-to-date store"), []).append(start(exe, homes[build]))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for (build, store), samples in results.items():
        wall = statistics.median(s[0] for s in samples)
        cpu = statistics.median(s[1] for s in samples)
        print(f"{build:40} {store:17} first answer {wall:7.1f} ms  cpu {cpu:7.1f} ms  ({len(samples)} runs)")


if __name__ == "__main__":
    main()
