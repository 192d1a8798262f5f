#!/usr/bin/env python3
"""Memory and start-up time of the real application on a fresh HOME.

Starts the built application under its own X server and D-Bus session (as the desktop tests
do), and reports:
  - seconds from the start until the main window's page shows its content,
  - resident and proportional memory of the application and its web processes after 30 s idle,
  - the same right after four recognitions of the window's own picture, and 30 s later.

usage: idle_footprint.py BUILD_DIR [--runs N] [--idle SECONDS]
Run it pinned to the cores it should be measured on, e.g. `taskset -c 0,1 python3 ...`.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import tempfile
import time
import urllib.request


def tree(pid):
    """The process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory(pid):
    """{process name: (rss MiB, pss MiB)} over the application and its descendants."""
    result = {}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            fields = {}
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    parts = line.split()
                    if parts and parts[0] in ("Rss:", "Pss:"):
                        fields[parts[0][:-1]] = int(parts[1]) / 1024
        except OSError:
            continue
        if "Rss" in fields:
            rss, pss = result.get(name, (0.0, 0.0))
            result[name] = (rss + fields["Rss"], pss + fields["Pss"])
    return result


class App:
    def __init__(self, build, home):
        self.home = home
        data = os.path.join(home, ".pix_hub")
        os.makedirs(data, exist_ok=True)
        os.makedirs(os.path.join(home, "rt"), mode=0o700, exist_ok=True)
        with open(os.path.join(data, "onboarding.json"), "w") as f:
            f.write('{"completed":true,"roles":[],"tipsEnabled":false,"dismissedTips":[],"copyCount":0}')
        with open(os.path.join(data, "lan-network-settings.json"), "w") as f:
            f.write('{"version":1,"enabled":false}')
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.update({"HOME": home, "XDG_DATA_HOME": home + "/data", "XDG_CONFIG_HOME": home + "/config",
                    "XDG_CACHE_HOME": home + "/cache", "XDG_RUNTIME_DIR": home + "/rt", "NO_AT_BRIDGE": "1",
                    "TESSMARK_TEST_BRIDGE": home + "/bridge.json", "LANG": "C.UTF-8"})
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24 -nolisten tcp", "dbus-run-session", "--",
             os.path.join(build, "src/main/tessmark")],
            env=env, stdout=open(os.path.join(home, "app.log"), "w"), stderr=subprocess.STDOUT,
            start_new_session=True)
        bridge = os.path.join(home, "bridge.json")
        while not os.path.exists(bridge):
            if time.monotonic() - self.started > 120:
                raise RuntimeError("no bridge file")
            time.sleep(0.02)
        time.sleep(0.05)
        info = json.load(open(bridge))
        self.port, self.token, self.pid = info["port"], info["token"], info["pid"]

    def post(self, path, body, timeout=120):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=json.dumps(body).encode(),
                                     headers={"x-tessmark-bridge-token": self.token,
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as res:
            return json.load(res)

    def eval(self, script):
        return self.post("/__test/eval", {"window": "main", "script": script})

    def content_shown(self):
        """Seconds from the start until the main page has drawn its top bar and its first view."""
        probe = ("return !!(document.querySelector('.topbar') && "
                 "document.querySelector('.topbar').getBoundingClientRect().height > 0 && "
                 "document.body.innerText.trim().length > 20);")
        while True:
            try:
                if self.eval(probe).get("ok") is True:
                    return time.monotonic() - self.started
            except OSError:
                pass
            if time.monotonic() - self.started > 120:
                raise RuntimeError("no content within 120 s")
            time.sleep(0.02)

    def recognise_own_picture(self, times):
        shot = os.path.join(self.home, "window.png")
        self.post("/__test/snapshot", {"window": "main", "path": shot})
        took = []
        for i in range(times):
            t = time.monotonic()
            answer = self.eval(
                "return await __TESSMARK_IPC__.invoke('recognize_local_ocr_file', "
                f"{{request: {{path: {json.dumps(shot)}, requestId: 'footprint-{i}', captureId: null}}}})"
                ".then((r) => r.text.length);")
            if "ok" not in answer:
                raise RuntimeError(f"recognition failed: {answer}")
            took.append(time.monotonic() - t)
        return took

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def breakdown(pid, top=8):
    """Per process: anonymous vs file-backed resident MiB and the largest files mapped."""
    lines = []
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            anon, files, current = 0.0, {}, None
            with open(f"/proc/{p}/smaps") as f:
                for line in f:
                    parts = line.split()
                    if not parts:
                        continue
                    if not parts[0].endswith(":") or "-" in parts[0]:
                        # A mapping's header: address range, perms, offset, device, inode, path.
                        current = " ".join(parts[5:]) if len(parts) > 5 else ""
                    elif parts[0] == "Rss:":
                        kib = int(parts[1]) / 1024
                        if current.startswith("/") and not current.startswith("/memfd"):
                            key = os.path.basename(current.split(" ")[0])
                            files[key] = files.get(key, 0.0) + kib
                        else:
                            anon += kib
        except OSError:
            continue
        file_total = sum(files.values())
        if anon + file_total < 5:
            continue
        biggest = ", ".join(f"{k} {v:.0f}" for k, v in sorted(files.items(), key=lambda kv: -kv[1])[:top])
        lines.append(f"    {name} ({p}): anonymous {anon:.0f} MiB, files {file_total:.0f} MiB: {biggest}")
    return lines


def total(mem):
    return sum(r for r, _ in mem.values()), sum(p for _, p in mem.values())


def show(label, mem):
    rss, pss = total(mem)
    parts = ", ".join(f"{n} {r:.0f}/{p:.0f}" for n, (r, p) in sorted(mem.items(), key=lambda kv: -kv[1][0]) if r > 5)
    print(f"  {label}: RSS {rss:.0f} MiB, PSS {pss:.0f} MiB  ({parts})")
    return rss, pss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--idle", type=float, default=30)
    ap.add_argument("--detail", action="store_true", help="break resident memory down per process and file")
    args = ap.parse_args()
    shown, idle, after, later = [], [], [], []
    for run in range(args.runs):
        with tempfile.TemporaryDirectory(prefix="tessmark-footprint-") as home:
            app = App(os.path.abspath(args.build), home)
            try:
                shown.append(app.content_shown())
                time.sleep(args.idle)
                print(f"run {run + 1}: content shown after {shown[-1]:.2f} s")
                idle.append(show(f"after {args.idle:.0f} s idle", memory(app.pid)))
                if args.detail:
                    print("\n".join(breakdown(app.pid)))
                took = app.recognise_own_picture(4)
                print("  recognitions of the 1280x800 window picture: " + ", ".join(f"{t * 1000:.0f} ms" for t in took))
                after.append(show("after 4 recognitions", memory(app.pid)))
                time.sleep(args.idle)
                later.append(show(f"{args.idle:.0f} s later", memory(app.pid)))
                if args.detail:
                    print("\n".join(breakdown(app.pid)))
            finally:
                app.stop()
    med = statistics.median
    print(f"median: content {med(shown):.2f} s; idle RSS {med(r for r, _ in idle):.0f} MiB "
          f"(PSS {med(p for _, p in idle):.0f}); after recognitions {med(r for r, _ in after):.0f}; "
          f"{args.idle:.0f} s later {med(r for r, _ in later):.0f}")


if __name__ == "__main__":
    main()
