#!/usr/bin/env python3
"""Group recovery figures, in network namespaces made and removed here (root only).

  idle BUILD_DIR [SECONDS]   CPU and thread count of a back end (tessmark-ipc) whose
                             remembered group has 8 members that never answer (addresses on
                             its own subnet where no one is), against the same back end with
                             no other members; one recovery pass every 2 s asks all 8.
  election BUILD_DIR [RUNS]  SIGKILL of a group's host to "connected" on the bridge: runs the
                             three-instance namespace test RUNS times and prints every figure,
                             the median and the maximum.
"""
import json, os, re, shutil, signal, statistics, subprocess, sys, tempfile, time

def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

class Net:
    """A switch namespace with a bridge and one namespace on it at 10.<net>.0.1/24."""
    def __init__(self, net):
        tag = str(os.getpid())
        self.s, self.a = "trbs" + tag, "trba" + tag
        sh("ip", "netns", "add", self.s); sh("ip", "-n", self.s, "link", "set", "lo", "up")
        sh("ip", "-n", self.s, "link", "add", "br0", "type", "bridge"); sh("ip", "-n", self.s, "link", "set", "br0", "up")
        sh("ip", "netns", "add", self.a)
        sh("ip", "-n", self.s, "link", "add", "p1", "type", "veth", "peer", "name", "eth0", "netns", self.a)
        sh("ip", "-n", self.s, "link", "set", "p1", "master", "br0"); sh("ip", "-n", self.s, "link", "set", "p1", "up")
        sh("ip", "-n", self.a, "link", "set", "lo", "up")
        sh("ip", "-n", self.a, "addr", "add", f"10.{net}.0.1/24", "dev", "eth0")
        sh("ip", "-n", self.a, "link", "set", "eth0", "up"); sh("ip", "-n", self.a, "route", "add", "default", "dev", "eth0")
    def close(self):
        for n in (self.a, self.s):
            subprocess.run(["ip", "netns", "del", n], stderr=subprocess.DEVNULL)

class Ipc:
    def __init__(self, build, ns, home):
        env = ["env", f"HOME={home}", f"XDG_DATA_HOME={home}/data", f"XDG_STATE_HOME={home}/state"]
        self.p = subprocess.Popen(["ip", "netns", "exec", ns] + env + [f"{build}/src/main/tessmark-ipc"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.next = 1
    def call(self, cmd, args=None):
        i = self.next; self.next += 1
        self.p.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args or {}}) + "\n"); self.p.stdin.flush()
        for line in self.p.stdout:
            try:
                j = json.loads(line)
            except ValueError:
                continue
            if isinstance(j, dict) and j.get("id") == i:
                return j
        raise RuntimeError(cmd + ": no answer")
    def pid(self):
        # ip netns exec runs the program in its own process.
        return self.p.pid
    def stop(self):
        self.p.kill(); self.p.wait()

def find(home, name):
    for root, _, files in os.walk(home):
        if name in files:
            return os.path.join(root, name)
    raise RuntimeError(name + " not found")

def sample(pid, seconds):
    hz = os.sysconf("SC_CLK_TCK")
    def ticks():
        f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return int(f[11]) + int(f[12])
    threads = []
    start, t0 = ticks(), time.monotonic()
    while time.monotonic() - t0 < seconds:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("Threads:"):
                threads.append(int(line.split()[1]))
        time.sleep(0.05)
    cpu_ms = (ticks() - start) * 1000 / hz
    return cpu_ms / seconds, statistics.median(threads), max(threads)

def idle(build, seconds):
    net = Net(74)
    home = tempfile.mkdtemp()
    try:
        rows = []
        for members in (0, 8):
            h = os.path.join(home, str(members)); os.makedirs(h)
            ipc = Ipc(build, net.a, h)
            assert ipc.call("set_lan_sync_enabled", {"enabled": True})["ok"]["state"] == "ready"
            hosted = ipc.call("start_lan_sync", {"deviceName": "Bench", "intervalSeconds": 5})
            assert hosted["ok"]["state"] == "hosting", hosted
            record = find(h, "lan-group-recovery.json")
            for _ in range(100):
                if json.load(open(record)).get("room"):
                    break
                time.sleep(0.1)
            ipc.stop()  # killed while hosting: the room stays remembered
            data = json.load(open(record))
            for k in range(members):
                did = f"{k + 1:02x}" * 16
                data["room"]["members"][did] = {"deviceId": did, "peerId": f"{k + 0x41:02x}" * 16,
                                                "name": f"Away {k + 1}", "addresses": [f"10.74.0.{200 + k}:45000"]}
            with open(record, "w") as f:
                json.dump(data, f, separators=(",", ":"))
            ipc = Ipc(build, net.a, h)
            # The harness runs no start hooks: this is the application's start of discovery
            # (and so of recovery) from the stored setting.
            status = ipc.call("refresh_lan_discovery")["ok"]
            time.sleep(10)  # past the election wait: the device hosts the room again, alone
            # The child of `ip netns exec` is the back end itself (exec), so its pid is ours.
            cpu, median_threads, max_threads = sample(ipc.pid(), seconds)
            state = ipc.call("get_lan_sync_status")["ok"]["state"]
            rows.append((members, cpu, median_threads, max_threads, state, status["autoRecoveryActive"]))
            ipc.stop()
        for m, cpu, med, mx, state, active in rows:
            print(f"members that never answer: {m}: CPU {cpu:.1f} ms/s over {seconds} s, threads median {med:g}, "
                  f"max {mx} (session {state}, recovery active {active})")
    finally:
        net.close()
        shutil.rmtree(home, ignore_errors=True)

def election(build, runs):
    figures = []
    for _ in range(runs):
        out = subprocess.run([f"{build}/tests/lan_sync/lan_sync_netns_tests",
                              "--gtest_filter=RecoveryNetns.TheMembersOfAKilledHost*"],
                             capture_output=True, text=True).stdout
        m = re.search(r"kill to connected: ([0-9.]+) s", out)
        if not m or "[  PASSED  ] 1 test" not in out:
            print(out); sys.exit(1)
        figures.append(float(m.group(1)))
        print(f"run {len(figures)}: {figures[-1]:.1f} s", flush=True)
    print(f"kill to connected over {runs} runs: median {statistics.median(figures):.1f} s, "
          f"max {max(figures):.1f} s, min {min(figures):.1f} s")

if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in ("idle", "election"):
        print(__doc__); sys.exit(2)
    if sys.argv[1] == "idle":
        idle(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 30)
    else:
        election(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 10)
