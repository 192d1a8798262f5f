#!/usr/bin/env python3
"""A large file between three real back ends (tessmark-ipc) in network namespaces made and
removed here: A hosts, B and C join. A sends to B in one hop, then B sends to C through
A's hub, both with the window's transfer commands; each run is timed from the command to
the progress "complete", and the stored file's SHA-256 is checked against the source.
Also the CPU seconds of each process, when each stage ended (seen by polling the
progress), and the time less the receiver's wait for its next round with the hub (up to
the group's interval, 5 s here). Root only; not a test.

  app_transfer_bench.py BUILD_DIR [MIB]
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1]
MIB = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
TAG = str(os.getpid())
CHUNK = 524288
SWITCH, SIDES = "tbs" + TAG, ["tba" + TAG, "tbb" + TAG, "tbc" + TAG]


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def net_up():
    sh("ip", "netns", "add", SWITCH)
    sh("ip", "-n", SWITCH, "link", "add", "br0", "type", "bridge")
    sh("ip", "-n", SWITCH, "link", "set", "br0", "up")
    for i, ns in enumerate(SIDES):
        port = "p" + "abc"[i]
        sh("ip", "netns", "add", ns)
        sh("ip", "-n", SWITCH, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
        sh("ip", "-n", SWITCH, "link", "set", port, "master", "br0")
        sh("ip", "-n", SWITCH, "link", "set", port, "up")
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "addr", "add", "10.74.0.%d/24" % (i + 1), "dev", "eth0")
        sh("ip", "-n", ns, "link", "set", "eth0", "up")
        sh("ip", "-n", ns, "route", "add", "default", "via", "10.74.0.%d" % (i + 1))


def net_down():
    for ns in SIDES + [SWITCH]:
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


class App:
    def __init__(self, ns, home):
        self.home = home
        env = ["HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_STATE_HOME=" + home + "/state",
               "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache",
               "XDG_RUNTIME_DIR=" + home + "/run"]
        os.makedirs(home, exist_ok=True)
        self.p = subprocess.Popen(["ip", "netns", "exec", ns, "env"] + env + [BUILD + "/src/main/tessmark-ipc"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.next = 1

    def call(self, cmd, **args):
        i, self.next = self.next, self.next + 1
        self.p.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n")
        self.p.stdin.flush()
        while True:
            line = json.loads(self.p.stdout.readline())
            if line.get("id") == i:
                if "ok" not in line:
                    raise RuntimeError(cmd + ": " + json.dumps(line))
                return line["ok"]

    def cpu(self):
        # The harness is the child of `env` under `ip netns exec`: the process that holds its home.
        total = 0.0
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    if ("HOME=" + self.home).encode() in open("/proc/%s/environ" % pid, "rb").read():
                        f = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
                        total += (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
                except OSError:
                    pass
        return total


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def send(app, local, path, target, request_id):
    """The outcome, the seconds from the command to "complete", and when each stage ended
    (staged, uploaded, last chunk read at the hub), seen by polling the progress."""
    started = time.monotonic()
    app.call("transfer_lan_path", localPeerId=local, path=path, targets=[target], requestId=request_id)
    stages = {}
    while True:
        seen = app.call("get_lan_file_transfer_progress", localPeerId=local, requestId=request_id)
        now = time.monotonic() - started
        size = seen.get("size") or 0
        if seen["phase"] != "preparing" and "staged" not in stages:
            stages["staged"] = now
        if seen["phase"] in ("receiving", "complete") and seen.get("uploadRequired") and "uploaded" not in stages:
            stages["uploaded"] = now
        read = max([r["bytes"] for r in seen.get("receipts", [])] or [0])
        # The receiver asks for the file at its next round with the hub (the group's interval).
        if read > 0 and "first read" not in stages:
            stages["first read"] = now
        if size and read + CHUNK >= size and "read" not in stages:
            stages["read"] = now
        if seen["phase"] in ("complete", "failed", "cancelled"):
            return seen, now, stages
        time.sleep(0.05)


def stored(home, digest):
    for root, _, files in os.walk(home):
        if root.endswith("lan-transfer/" + digest):
            return os.path.join(root, files[0])
    return None


def main():
    tmp = tempfile.mkdtemp(prefix="tm-app-transfer-")
    apps = []
    try:
        net_up()
        apps = [App(ns, os.path.join(tmp, n)) for ns, n in zip(SIDES, "abc")]
        for app in apps:
            app.call("set_lan_sync_enabled", enabled=True)
        hosted = apps[0].call("start_lan_sync", deviceName="A", intervalSeconds=5)
        ids = [hosted["localPeerId"]]
        for app, name in zip(apps[1:], "BC"):
            ids.append(app.call("join_lan_sync", invitation=hosted["invitation"], deviceName=name)["localPeerId"])
        source = os.path.join(tmp, "source.bin")
        with open(source, "wb") as f:
            for _ in range(MIB):
                f.write(os.urandom(1 << 20))
        digest = sha256(source)
        for label, sender, target, rid in (("A -> B, one hop", 0, 1, "bench-ab"), ("B -> C through A", 1, 2, "bench-bc")):
            cpu0 = [a.cpu() for a in apps]
            seen, seconds, stages = send(apps[sender], ids[sender], source, ids[target], rid)
            path = None
            for _ in range(600):
                path = stored(apps[target].home, digest)
                if path:
                    break
                time.sleep(0.1)
            ok = path is not None and sha256(path) == digest
            cpu = ["%.1f" % (a.cpu() - c) for a, c in zip(apps, cpu0)]
            print("%s: %s, %d MiB in %.1f s = %.0f MB/s, SHA-256 %s; CPU s A/B/C %s" %
                  (label, seen["phase"], MIB, seconds, MIB * 1.048576 / seconds, "equal" if ok else "DIFFERENT",
                   "/".join(cpu)), flush=True)
            print("  stages ended at (s): " + ", ".join("%s %.1f" % kv for kv in sorted(stages.items(), key=lambda kv: kv[1])) +
                  ", complete %.1f" % seconds, flush=True)
            if "first read" in stages:
                moving = seconds - stages["first read"] + stages["staged"]
                print("  without the wait for the receiver's round: %.1f s = %.0f MB/s" %
                      (moving, MIB * 1.048576 / moving), flush=True)
    finally:
        for app in apps:
            app.p.stdin.close()
            app.p.wait(timeout=60)
        net_down()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
