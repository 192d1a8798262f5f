#!/usr/bin/env python3
"""A member under load: two applications (tessmark-ipc, each with its own home) in network
namespaces made and removed here, A hosting a group (interval 3 s) and B joined by the link.
B gets RATE paste texts a second through its commands for SECONDS seconds; A's store is read
(read-only) every 100 ms. Reported: when each second's texts were all on A (lag after that
second ended, p50/p99), B's rounds (the time between the answers that moved its lastSyncAt,
p50/p99), and the CPU of both processes. Root only.

Usage: member_load_bench.py BUILD_DIR [SECONDS] [RATE]
"""
import json, os, signal, sqlite3, subprocess, sys, tempfile, threading, time

BUILD = sys.argv[1]
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 60
RATE = int(sys.argv[3]) if len(sys.argv) > 3 else 200
IPC = os.path.join(BUILD, "src/main/tessmark-ipc")
TAG = "s%d" % os.getpid()
S, A, B = "lb" + TAG, "la" + TAG, "lm" + TAG
HZ = os.sysconf("SC_CLK_TCK")


def sh(*args):
    subprocess.run(args, check=True)


def make_namespaces():
    sh("ip", "netns", "add", S)
    sh("ip", "-n", S, "link", "add", "br0", "type", "bridge")
    sh("ip", "-n", S, "link", "set", "br0", "up")
    for i, n in enumerate((A, B), start=1):
        sh("ip", "netns", "add", n)
        sh("ip", "-n", S, "link", "add", "p%d" % i, "type", "veth", "peer", "name", "eth0", "netns", n)
        sh("ip", "-n", S, "link", "set", "p%d" % i, "master", "br0")
        sh("ip", "-n", S, "link", "set", "p%d" % i, "up")
        sh("ip", "-n", n, "link", "set", "lo", "up")
        sh("ip", "-n", n, "addr", "add", "10.68.0.%d/24" % i, "dev", "eth0")
        sh("ip", "-n", n, "link", "set", "eth0", "up")
        sh("ip", "-n", n, "route", "add", "default", "dev", "eth0")


class Instance:
    def __init__(self, ns, home):
        self.home = home
        env = ["env", "HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_STATE_HOME=" + home + "/state",
               "XDG_CONFIG_HOME=" + home + "/config", "XDG_RUNTIME_DIR=" + home + "/run"]
        os.makedirs(home)
        self.errors = open(home + "/stderr.log", "w")
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns] + env + [IPC], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.errors, text=True, bufsize=1)
        self.next = 1
        self.answers = {}
        self.cond = threading.Condition()
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            try:
                j = json.loads(line)
            except ValueError:
                continue
            if isinstance(j, dict) and "id" in j and ("ok" in j or "err" in j):
                with self.cond:
                    self.answers[j["id"]] = j
                    self.cond.notify_all()

    def send(self, cmd, args):
        with self.lock:
            i = self.next
            self.next += 1
            self.proc.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n")
            self.proc.stdin.flush()
        return i

    def wait(self, i, limit=60):
        end = time.time() + limit
        with self.cond:
            while i not in self.answers:
                if not self.cond.wait(timeout=max(0.0, end - time.time())):
                    raise RuntimeError("no answer to request %d" % i)
            return self.answers.pop(i)

    def ok(self, cmd, args=None):
        a = self.wait(self.send(cmd, args or {}))
        if "ok" not in a:
            raise RuntimeError("%s: %s" % (cmd, a))
        return a["ok"]

    def pid(self):
        # The application itself, below `ip netns exec` and `env` (both exec in place).
        return self.proc.pid

    def cpu_s(self):
        with open("/proc/%d/stat" % self.pid()) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / HZ

    def db(self):
        for root, _, files in os.walk(self.home):
            if "pix_hub.sqlite3" in files:
                return os.path.join(root, "pix_hub.sqlite3")
        raise RuntimeError("no store")


def pct(values, p):
    v = sorted(values)
    return v[int(p * (len(v) - 1))] if v else float("nan")


def main():
    # A stopped run still ends its processes and removes its namespaces.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(1))
    scratch = tempfile.mkdtemp()
    make_namespaces()
    instances = []
    try:
        a = Instance(A, scratch + "/a")
        b = Instance(B, scratch + "/b")
        instances = [a, b]
        for i in instances:
            i.ok("set_lan_sync_enabled", {"enabled": True})
        # Every category on: the default scope leaves paste items out.
        scope = a.ok("start_lan_sync", {"deviceName": "Device A", "intervalSeconds": 3})["scope"]
        a.ok("stop_lan_sync")
        scope = {k: (True if isinstance(v, bool) else v) for k, v in scope.items()}
        link = a.ok("start_lan_sync", {"deviceName": "Device A", "intervalSeconds": 3, "scope": scope})["invitation"]
        assert b.ok("join_lan_sync", {"invitation": link, "deviceName": "Device B"})["state"] == "connected"
        time.sleep(8)  # the host's first round with B in the group
        db = a.db()
        done_at = {}
        rounds = []
        ended = []
        stop = threading.Event()

        def watch():
            conn = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5)
            last_sync = None
            while not stop.is_set():
                n = conn.execute("SELECT count(*) FROM paste_items WHERE text_content LIKE 'load %'").fetchone()[0]
                now = time.time()
                for second in range(n // RATE):
                    done_at.setdefault(second, now)
                st = b.ok("get_lan_sync_status")
                if st.get("state") != "connected":
                    ended.append("%s (%s)" % (st.get("state"), st.get("error")))
                    return
                if st.get("lastSyncAt") != last_sync:
                    if last_sync is not None:
                        rounds.append((st["lastSyncAt"] - last_sync) / 1000.0)
                    last_sync = st.get("lastSyncAt")
                time.sleep(0.1)

        watcher = threading.Thread(target=watch)
        watcher.start()
        cpu0 = [i.cpu_s() for i in instances]
        start = time.time()
        ends = {}
        pending = []
        for second in range(SECONDS):
            for k in range(RATE):
                pending.append(b.send("save_text_snippet", {"content": "load %d %d of this second's texts" % (second, k)}))
            for i in pending:
                b.wait(i)
            pending = []
            ends[second] = time.time()
            time.sleep(max(0.0, start + second + 1 - time.time()))
        made = time.time()
        while len(done_at) < SECONDS and time.time() < made + 300 and not ended:
            time.sleep(0.2)
        if len(done_at) < SECONDS:
            n = sqlite3.connect("file:%s?mode=ro" % db, uri=True).execute(
                "SELECT count(*) FROM paste_items WHERE text_content LIKE 'load %'").fetchone()[0]
            st = b.ok("get_lan_sync_status")
            print("only %d texts reached A; B is %s, error %s" % (n, st.get("state"), st.get("error")))
        stop.set()
        watcher.join()
        cpu1 = [i.cpu_s() for i in instances]
        if ended:
            print("B's session ended under the load: " + ended[0])
        lags = [done_at[s] - ends[s] for s in range(SECONDS) if s in done_at]
        wall = max(done_at.values()) - start if done_at else float("nan")
        late = [s for s in range(SECONDS) if ends[s] > start + s + 1.05]
        print("%d texts a second on B for %d s: %d of %d seconds' texts on A; last on A %.1f s after the start"
              % (RATE, SECONDS, len(done_at), SECONDS, wall))
        print("B kept the rate in %d of %d seconds (the commands answered within their second)" % (SECONDS - len(late), SECONDS))
        print("lag from a second's end until all its texts were on A: p50 %.2f s, p99 %.2f s" % (pct(lags, .5), pct(lags, .99)))
        print("B's rounds (between answers): %d, p50 %.2f s, p99 %.2f s" % (len(rounds), pct(rounds, .5), pct(rounds, .99)))
        print("CPU over the run: A %.1f s, B %.1f s" % (cpu1[0] - cpu0[0], cpu1[1] - cpu0[1]))
    finally:
        for i in instances:
            if i.proc.poll() is not None:
                print("%s ended with %s; its last output:" % (i.home, i.proc.returncode))
                with open(i.home + "/stderr.log") as f:
                    print("".join(f.readlines()[-15:]))
            i.proc.kill()
            i.proc.wait()
        for n in (A, B, S):
            for _ in range(50):  # a namespace whose last process is still exiting stays busy a moment
                if subprocess.run(["ip", "netns", "del", n], stderr=subprocess.DEVNULL).returncode == 0:
                    break
                time.sleep(0.1)
        subprocess.run(["rm", "-rf", scratch])


main()
