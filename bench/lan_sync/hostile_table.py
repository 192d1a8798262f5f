#!/usr/bin/python3
"""Two builds side by side on group_bench.py's hostile-network parts: each PART runs RUNS times
per build, the builds alternating (before, after, then after, before, ...), and every "figure"
line goes into one table per part. Each run prints its command line, UTC start and load
average first. Root only; run it under the cores to measure on (taskset -c ... hostile_table.py).

  hostile_table.py BEFORE_BUILD AFTER_BUILD PARTS [RUNS] [SECONDS]
PARTS: a comma list of flood, bodies, pairing, pairing_quiet, spool (see group_bench.py).
"""
import os, subprocess, sys, time

before, after = sys.argv[1], sys.argv[2]
parts = sys.argv[3].split(",")
runs = int(sys.argv[4]) if len(sys.argv) > 4 else 2
seconds = sys.argv[5] if len(sys.argv) > 5 else "60"
bench = os.path.join(os.path.dirname(os.path.abspath(__file__)), "group_bench.py")

for part in parts:
    table = {}  # figure -> {"before": [...], "after": [...]}
    order = []
    for r in range(runs):
        for label, build in ((("before", before), ("after", after)) if r % 2 == 0 else
                             (("after", after), ("before", before))):
            cmd = ["/usr/bin/python3", bench, build, seconds, "3", part]
            with open("/proc/loadavg") as f:
                load = " ".join(f.read().split()[:3])
            print("## %s, %s run %d: %s; %s UTC; load %s" % (part, label, r + 1, " ".join(cmd),
                                                            time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime()), load),
                  flush=True)
            out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
            print(out, end="", flush=True)
            for line in out.splitlines():
                if line.startswith("figure ") and ": " in line:
                    name, value = line[len("figure "):].split(": ", 1)
                    if name not in table:
                        table[name] = {"before": [], "after": []}
                        order.append(name)
                    table[name][label].append("(%d) %s" % (r + 1, value))
    print("\n### %s\n\n| figure | before | after |\n|---|---|---|" % part)
    for name in order:
        print("| %s | %s | %s |" % (name, "<br>".join(table[name]["before"]), "<br>".join(table[name]["after"])))
    print(flush=True)
