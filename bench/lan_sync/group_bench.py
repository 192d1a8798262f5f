#!/usr/bin/python3
"""A group of three instances (tessmark-ipc, own homes) in network namespaces made and
removed here: A hosts, B and C join. Measures the idle CPU of each, the delay of 200
changes a second from B through A to C, and live text from A to a poller under B's id.
Root only.  Usage: group_bench.py BUILD_DIR [SECONDS] [INTERVAL] [PARTS]
PARTS: a comma list of idle, live, rate and mixed (default idle, live, mixed), or history alone.
rate makes only new records (12,000 keys in 60 s, past the hub's 10,000-key session limit);
mixed makes a share of new records (NEW_SHARE, default 0.3) and edits the notes of records
made earlier on B for the rest, so a 60 s run stays under the limit.
history: A and B each save HISTORY records (default 100,000; SEED_DIR keeps them for the next run) before the group, both with a
sending rule that includes existing records; A hosts, B joins; timed from B's join until both
stores hold both histories (as many sessions as the 10,000-key limit needs). HISTORY_ON=A or B seeds only
that side (the other joins or hosts with none). KILL_HOST=1: once B's progress is whole and its next rounds
went, A is killed before its store holds everything B sent and started again on its home; KILL_AFTER=S
kills it S seconds after B's join instead.
HISTORY_CAP=S ends the history run after S seconds with what each store holds by then; STALL_CAP=S
ends it once no record arrived for S seconds (default 120).
rate and mixed also list every device's state changes, the errors seen and whether a member
hosted a room of its own.
SESSION_KEYS lowers the key limit (the test switch), so that every rate run crosses it.
saves: B files new texts as fast as it answers (64 requests in flight) for SECONDS while in the
group: records a second, ms per save (answer wait and B's CPU). B_CORES pins B alone (taskset list).
PERF=1 records B with perf (call graphs) into perf-b.data in the working folder.
A hostile network, from a fourth namespace (hostile_peer.py there; hostile_table.py runs two builds side by side):
flood: 1,000 silent connections (FLOOD) kept topped up at A's sync port for SECONDS; B's and C's round
gaps, their states, what the flooder opened, and texts saved on B (two a second) on C.
bodies: with the group secret, 24 connections (BODIES) each announce the largest body and send 1 MiB of it,
held for SECONDS and reopened; A's VmRSS before, during and after, its VmHWM, B's round gaps and texts B -> C.
pairing (alone; pairing_quiet without the flood): A hosts and invites C by its discovered device id while
the flood holds C's pairing listener; C accepts the card's code; the time to the card and to C connected.
pairing_fakes (alone): the same invitation after eight made-up inviters (FAKES) from the fourth namespace,
which nobody answers, went through C's pairing handshake; how many got in and what the real one hears.
pairing_full (alone): the same with the eight from four addresses of the fourth namespace, two each.
spool: C's spool folder on a 60 MB tmpfs in C's mount namespace, A sends a 120 MB file: what A's progress and
C's status say and when (SPOOL_LIMIT s, default 150); then the tmpfs grows to 400 MB and the file is sent again.
Figures are printed as "figure NAME: VALUE" lines."""
import json, os, random, select, sqlite3, subprocess, sys, tempfile, threading, time, shutil

BUILD = sys.argv[1]
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 60
INTERVAL = int(sys.argv[3]) if len(sys.argv) > 3 else 3
PARTS = sys.argv[4].split(",") if len(sys.argv) > 4 else ["idle", "live", "mixed"]
NEW_SHARE = float(os.environ.get("NEW_SHARE", "0.3"))
HERE = os.path.dirname(os.path.abspath(__file__))
PEER_DIR = os.path.join(HERE, "..", "..", "..", "shared", "tools", "lan-peer")
IPC = os.path.join(BUILD, "src", "main", "tessmark-ipc")
TAG = str(os.getpid())
S, NS = "gbs" + TAG, ["gba" + TAG, "gbb" + TAG, "gbc" + TAG, "gbd" + TAG]
TMP = tempfile.mkdtemp()


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def bridge():
    sh(f"ip netns add {S}; ip -n {S} link set lo up; ip -n {S} link add br0 type bridge; ip -n {S} link set br0 up")
    for i, n in enumerate(NS, 1):
        sh(f"ip netns add {n}; ip -n {S} link add p{i} type veth peer name eth0 netns {n};"
           f"ip -n {S} link set p{i} master br0; ip -n {S} link set p{i} up; ip -n {n} link set lo up;"
           f"ip -n {n} addr add 10.76.0.{i}/24 dev eth0; ip -n {n} link set eth0 up; ip -n {n} route add default dev eth0")


def cleanup(procs):
    for p in procs:
        try:
            p.kill()
            p.wait()
        except Exception:
            pass
    for n in NS + [S]:
        subprocess.run(["ip", "netns", "del", n], stderr=subprocess.DEVNULL)
    shutil.rmtree(TMP, ignore_errors=True)


class Instance:
    def __init__(self, ns, name, seed=None):
        self.home = os.path.join(TMP, name)
        if seed:
            shutil.copytree(seed, self.home)
        else:
            os.makedirs(self.home)
        env = ["HOME=" + self.home, "XDG_DATA_HOME=" + self.home + "/data", "XDG_STATE_HOME=" + self.home + "/state",
               "XDG_CONFIG_HOME=" + self.home + "/config", "XDG_RUNTIME_DIR=" + self.home + "/run"]
        if os.environ.get("SESSION_KEYS"):  # the test switch: lowers the hub's key limit
            env.append("TESSMARK_TEST_LAN_SESSION_KEYS=" + os.environ["SESSION_KEYS"])
        pin = ["taskset", "-c", os.environ["B_CORES"]] if name == "b" and os.environ.get("B_CORES") else []
        self.argv = ["ip", "netns", "exec", ns] + pin + ["env"] + env + [IPC]
        self.on_event = None  # called with each status event's payload
        self.next_id = 1
        self.lock = threading.Lock()
        self.replies = {}
        self.answered_at = {}  # request id -> when its answer came
        self.cv = threading.Condition()
        self._start()

    def _start(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()

    def kill_and_start(self):
        """Killed as by a crash, then started again on the same home."""
        self.proc.kill()
        self.proc.wait()
        self._start()

    def _read(self, proc):
        for line in proc.stdout:
            try:
                j = json.loads(line)
            except ValueError:
                continue
            if self.on_event and j.get("event") == "lan-sync-status":
                self.on_event(j.get("payload") or {})
            if "id" in j:
                with self.cv:
                    self.answered_at[j["id"]] = time.time()
                    self.replies[j["id"]] = j
                    self.cv.notify_all()

    def send(self, cmd, args=None):
        with self.lock:
            i = self.next_id
            self.next_id += 1
            self.proc.stdin.write((json.dumps({"id": i, "cmd": cmd, "args": args or {}}) + "\n").encode())
        return i

    def wait(self, i, limit=60):
        end = time.time() + limit
        with self.cv:
            while i not in self.replies:
                left = end - time.time()
                if left <= 0:
                    raise RuntimeError("no answer to %d" % i)
                self.cv.wait(left)
            return self.replies.pop(i)

    def ok(self, cmd, args=None):
        r = self.wait(self.send(cmd, args))
        if "ok" not in r:
            raise RuntimeError("%s: %s" % (cmd, r))
        return r["ok"]

    def db(self):
        for root, _, files in os.walk(self.home):
            if "pix_hub.sqlite3" in files:
                return os.path.join(root, "pix_hub.sqlite3")
        return None

    def pid(self):
        # The application under "ip netns exec" and "env", which exec into it.
        return self.proc.pid

    def cpu_s(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            parts = f.read().rsplit(")", 1)[1].split()
        return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p / 100.0 * len(v)))] if v else float("nan")


def main():
    if "history" in PARTS:
        return history()
    for mode in ("pairing", "pairing_quiet", "pairing_fakes", "pairing_full"):
        if mode in PARTS:
            return pairing(mode)
    procs = []
    try:
        bridge()
        a, b, c = Instance(NS[0], "a"), Instance(NS[1], "b"), Instance(NS[2], "c")
        procs += [a.proc, b.proc, c.proc]
        for i in (a, b, c):
            i.ok("set_lan_sync_enabled", {"enabled": True})
        scope = a.ok("get_lan_sync_status")["scope"]
        for k in scope:
            if k != "selection":
                scope[k] = True
        hosted = a.ok("start_lan_sync", {"deviceName": "A", "intervalSeconds": INTERVAL, "scope": scope})
        link = hosted["invitation"]
        b_id = b.ok("join_lan_sync", {"invitation": link, "deviceName": "B"})["localPeerId"]
        c.ok("join_lan_sync", {"invitation": link, "deviceName": "C"})
        while len(a.ok("get_lan_sync_status")["peers"]) < 3:
            time.sleep(0.2)
        time.sleep(2 * INTERVAL)
        HOST_ID.append(hosted["localPeerId"])
        for name, inst in (("A", a), ("B", b), ("C", c)):
            inst.on_event = watch_state(name, inst)

        if "idle" in PARTS:
            idle_cpu(a, b, c)
        if "live" in PARTS:
            live_text(a, b, hosted, b_id, link, procs)
        if "rate" in PARTS:
            rate(a, b, c)
        if "mixed" in PARTS:
            mixed(a, b, c)
        if "saves" in PARTS:
            saves(a, b, c)
        if "flood" in PARTS:
            flood(a, b, c, hosted)
        if "bodies" in PARTS:
            bodies(a, b, c, hosted)
        if "spool" in PARTS:
            spool(a, b, c, hosted)
    finally:
        cleanup(procs)


STATES = []  # (time, device, state, error, host id) at each change of a status event
HOST_ID = []  # A's peer id once it hosts


def watch_state(name, inst):
    last = [None]

    def seen(p):
        if "state" not in p:
            return
        now = (p.get("state"), p.get("error"), p.get("coordinatorPeerId"))
        if now != last[0]:
            last[0] = now
            STATES.append((time.time(), name) + now)
    return seen


def print_states(since, host_id):
    """The state changes seen since a part began, the errors among them, and whether a member
    hosted a room of its own beside A's."""
    changes = [x for x in STATES if x[0] >= since]
    for t, name, state, error, host in changes[:40]:
        print("  %.1f s: %s %s%s%s" % (t - since, name, state, " error " + error if error else "",
                                       "" if host in (None, host_id) else " host " + host))
    if len(changes) > 40:
        print("  ... %d more state changes" % (len(changes) - 40))
    errors = sorted({x[3] for x in changes if x[3]})
    second = sorted({x[1] for x in changes if x[1] != "A" and x[2] == "hosting"})
    print("state changes: %d; errors seen: %s; a member hosting a room of its own: %s" % (
        len(changes), ", ".join(errors) or "none", ", ".join(second) or "none"))


def count_rows(inst, like, distinct=True):
    path = inst.db()
    if not path:
        return 0
    what = "DISTINCT text_content" if distinct else "*"
    try:
        with sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5) as conn:
            return conn.execute("SELECT count(%s) FROM paste_items WHERE text_content LIKE ?" % what,
                                (like,)).fetchone()[0]
    except sqlite3.Error:
        return 0


def history():
    each = int(os.environ.get("HISTORY", "100000"))
    sides = os.environ.get("HISTORY_ON", "AB")
    procs = []
    try:
        bridge()
        # SEED_DIR keeps the seeded homes (saving 100,000 records takes long): made by the first
        # run, copied by the next ones.
        kept = os.environ.get("SEED_DIR")
        reuse = kept and os.path.isdir(os.path.join(kept, "b"))
        a, b = (Instance(NS[n], name, os.path.join(kept, name) if reuse else None) for n, name in enumerate("ab"))
        procs += [a.proc, b.proc]
        def seed(name, inst):
            started = time.time()
            pending = []
            for n in range(each):
                pending.append(inst.send("save_text_snippet", {"content": "hist %s %06d" % (name, n)}))
                while len(pending) > 400:
                    inst.wait(pending.pop(0))
            for i in pending:
                inst.wait(i)
            print("%s saved %d records in %.1f s" % (name, each, time.time() - started))

        seeders = [threading.Thread(target=seed, args=(name, inst)) for name, inst in (("A", a), ("B", b))
                   if name in sides]
        if not reuse:
            for t in seeders:
                t.start()
            for t in seeders:
                t.join()
        if kept and not reuse:
            time.sleep(2)
            for name, inst in (("a", a), ("b", b)):
                shutil.copytree(inst.home, os.path.join(kept, name), ignore=shutil.ignore_patterns("run"))
        for name, inst in (("A", a), ("B", b)):
            inst.ok("set_lan_sync_enabled", {"enabled": True})
            rule = dict(inst.ok("get_lan_sync_status")["scope"]["selection"])
            rule["includeExisting"] = True
            rule["markedOnly"] = False
            inst.ok("set_lan_sync_scope", {"scope": {"selection": rule}})
        scope = a.ok("get_lan_sync_status")["scope"]
        for k in scope:
            if k != "selection":
                scope[k] = True
        hosted = a.ok("start_lan_sync", {"deviceName": "A", "intervalSeconds": INTERVAL, "scope": scope})
        cpu0 = [i.cpu_s() for i in (a, b)]
        start = time.time()

        def watch(name):
            last = [None]

            def seen(p):
                now = (p.get("state"), p.get("error"), p.get("coordinatorPeerId"))
                if now != last[0]:
                    last[0] = now
                    print("  %.1f s: %s %s %s" % (time.time() - start, name, now[0], now[1] or ""), flush=True)
            return seen
        a.on_event, b.on_event = watch("A"), watch("B")
        b.ok("join_lan_sync", {"invitation": hosted["invitation"], "deviceName": "B"})
        want = len(sides) * each
        last_print = 0.0
        got = (0, 0)
        arrived = {}
        # The window's progress, sampled each second: it must never go back, pass its total or
        # stop short of it once every record is there.
        progress = {"A": [], "B": []}
        faults = []
        stalled_since = [time.time(), 0, 0]
        kill_at = None if os.environ.get("KILL_HOST") == "1" else -1
        if os.environ.get("KILL_AFTER"):  # at a fixed time instead, while B's history is still going
            kill_at = start + float(os.environ["KILL_AFTER"])
        longest_still = 0.0
        cap = float(os.environ.get("HISTORY_CAP", "3600"))  # seconds; stops an old build's run
        stall_cap = float(os.environ.get("STALL_CAP", "120"))  # seconds with no record arriving
        while time.time() - start < cap:
            got = (count_rows(a, "hist %"), count_rows(b, "hist %"))
            now = time.time()
            for name, inst in (("A", a), ("B", b)):
                h = inst.ok("get_lan_sync_status").get("history")
                if not h:
                    continue
                seen = progress[name]
                if h["synced"] > h["total"]:
                    faults.append("%.1f s: %s progress %d of %d, over its total" % (now - start, name, h["synced"], h["total"]))
                if seen and seen[-1][2] == h["total"] and h["synced"] < seen[-1][1]:
                    faults.append("%.1f s: %s progress went back from %d to %d of %d" % (
                        now - start, name, seen[-1][1], h["synced"], h["total"]))
                if not seen or (seen[-1][1], seen[-1][2]) != (h["synced"], h["total"]):
                    seen.append((now - start, h["synced"], h["total"]))
                if name == "B" and kill_at is None and h["synced"] == h["total"] and got[0] < want:
                    kill_at = now + 4  # B's rounds after its last slice write its resend mark
            if kill_at is not None and kill_at > 0 and now >= kill_at:
                kill_at = -1
                print("  %.1f s: A killed holding %d of %d" % (now - start, got[0], want), flush=True)
                a.kill_and_start()
                procs.append(a.proc)
                a.ok("set_lan_sync_enabled", {"enabled": True})
            if list(got) != stalled_since[1:]:
                longest_still = max(longest_still, now - stalled_since[0])
                stalled_since = [now, *got]
            elif now - stalled_since[0] > stall_cap:
                faults.append("%.1f s: no record arrived for %.0f s (A %d, B %d)" % (now - start, stall_cap, got[0], got[1]))
                break
            for n, (side, way) in enumerate((("A", "B -> A"), ("B", "A -> B"))):
                if got[n] == want and way[0] in sides and way not in arrived:
                    arrived[way] = now - start
                    print("%s: every record on %s after %.1f s (%.0f records a second)" % (
                        way, side, arrived[way], each / arrived[way]), flush=True)
            if now - last_print >= 30:
                last_print = now
                st = [i.ok("get_lan_sync_status") for i in (a, b)]
                print("  %.0f s: A has %d, B has %d; progress A %s, B %s; states %s" % (
                    now - start, got[0], got[1], st[0].get("history"), st[1].get("history"),
                    ", ".join("%s %s %s" % (n, x.get("state"), x.get("error")) for n, x in zip("AB", st))), flush=True)
            if got == (want, want):
                break
            time.sleep(1)
        took = time.time() - start
        cpu1 = [i.cpu_s() for i in (a, b)]
        # The progress may show the last slice a round later than the stores hold it.
        settle = time.time() + 10 * INTERVAL
        while got == (want, want) and time.time() < settle:
            hist = [i.ok("get_lan_sync_status").get("history") for i in (a, b)]
            for name, h in zip("AB", hist):
                if h and progress[name] and (progress[name][-1][1], progress[name][-1][2]) != (h["synced"], h["total"]):
                    progress[name].append((time.time() - start, h["synced"], h["total"]))
            if all(not h or h["synced"] == h["total"] for h in hist):
                break
            time.sleep(0.5)
        hist = [i.ok("get_lan_sync_status").get("history") for i in (a, b)]
        print("histories of %d + %d records: A has %d, B has %d after %.1f s (%.0f records a second); progress A %s, B %s" % (
            each if "A" in sides else 0, each if "B" in sides else 0, got[0], got[1], took,
            (got[0] + got[1] - want) / took, hist[0], hist[1]))
        for name, x, y in zip("AB", cpu0, cpu1):
            print("CPU %s during the run: %.1f s" % (name, y - x))
        print("rows (once each when equal to the records): A %d, B %d" % (
            count_rows(a, "hist %", False), count_rows(b, "hist %", False)))
        for name in "AB":
            seen = progress[name]
            step = max(1, len(seen) // 12)
            print("progress %s (s, n, m): %s" % (name, ", ".join(
                "%.0f %d/%d" % x for x in seen[::step] + ([seen[-1]] if seen and (len(seen) - 1) % step else []))))
            if seen and got == (want, want) and seen[-1][1] != seen[-1][2]:
                faults.append("%s progress stopped at %d of %d with every record there" % (name, seen[-1][1], seen[-1][2]))
        print("longest time no record arrived on either store: %.1f s" % longest_still)
        print("faults: %s" % ("; ".join(faults) if faults else "none"))
        if faults and os.environ.get("KEEP_DIR"):  # both homes, to look at what is missing
            for name, inst in (("a", a), ("b", b)):
                shutil.copytree(inst.home, os.path.join(os.environ["KEEP_DIR"], name), ignore=shutil.ignore_patterns("run"))
    finally:
        cleanup(procs)


def idle_cpu(a, b, c):
    idle = 30
    before = [i.cpu_s() for i in (a, b, c)]
    time.sleep(idle)
    after = [i.cpu_s() for i in (a, b, c)]
    for name, x, y in zip("ABC", before, after):
        print("idle CPU %s (%s): %.2f %% of a core over %d s" % (
            name, "hub, 2 members" if name == "A" else "member", 100 * (y - x) / idle, idle))


def labels_file():
    """Our wire labels, for the independent peer's code."""
    labels = os.path.join(TMP, "labels.json")
    with open(labels, "w") as f:
        json.dump({"kdf": "tessmark-lan-kdf1", "role_header": "tessmark-header-auth1",
                   "role_request": "tessmark-client-request-1", "role_response": "tessmark-server-response-1",
                   "greeting": "tessmark-lan-greeting-label-v0015", "frame": "tessmark-lan-frame-header-label-v0015",
                   "room": "tessmark-room-label-v0001", "pair_commit": "tessmark-pairing-commitment-label-v00002",
                   "pair_key": "tessmark-pairing-key-label-v0002", "pair_code": "tessmark-pairing-code-label-v2"}, f)
    return labels


def live_text(a, b, hosted, b_id, link, procs):

    # Live text A -> B: a poller under B's id (B's own session has no live-text loop).
    labels = labels_file()
    poller = subprocess.Popen(["ip", "netns", "exec", NS[1], "/usr/bin/python3", os.path.join(HERE, "live_poll.py"),
                               PEER_DIR, link, b_id, labels], stdout=subprocess.PIPE, bufsize=0)
    procs.append(poller)
    got = {}

    def read_poll():
        for line in poller.stdout:
            parts = line.split()
            if len(parts) == 3 and parts[0] == b"got":
                got.setdefault(int(parts[1]), (float(parts[2]), 0))
            elif len(parts) == 4 and parts[0] == b"size":
                got.setdefault(int(parts[1]), (float(parts[2]), int(parts[3])))

    threading.Thread(target=read_poll, daemon=True).start()
    host_id = hosted["localPeerId"]
    time.sleep(1)
    typed = {}
    for r in range(1, 201):
        typed[r] = time.time()
        a.ok("update_lan_live_text", {"localPeerId": host_id, "text": "live %d" % r, "targets": [b_id],
                                      "revision": r, "manual": True})
        time.sleep(0.15)
    time.sleep(2)
    lat = [got[r][0] - typed[r] for r in typed if r in got]
    print("live text A -> B: %d of 200 seen, p50 %.0f ms, p99 %.0f ms" % (
        len(lat), 1000 * pct(lat, 50), 1000 * pct(lat, 99)))
    big = "x" * (4 * 1024 * 1024)
    typed_big = time.time()
    a.ok("update_lan_live_text", {"localPeerId": host_id, "text": big, "targets": [b_id], "revision": 201,
                                  "manual": True})
    end = time.time() + 30
    while 201 not in got and time.time() < end:
        time.sleep(0.05)
    if 201 in got:
        print("a 4 MiB live text reached B after %.0f ms (%d bytes)" % (1000 * (got[201][0] - typed_big), got[201][1]))
    else:
        print("the 4 MiB live text did not reach B in 30 s")


def rate(a, b, c):
    # 200 changes a second from B, seen in C's store.
    sent = {}
    seen = {}
    stop = threading.Event()

    def watch():
        conn = None
        # Only rows added since the last look: the watcher shares the cores it measures.
        last = [0]
        while not stop.is_set() or len(seen) < len(sent):
            if conn is None and c.db():
                conn = sqlite3.connect("file:%s?mode=ro" % c.db(), uri=True, timeout=5)
            if conn is not None:
                try:
                    rows = conn.execute("SELECT item_pk, text_content FROM paste_items WHERE item_pk > ? "
                                        "AND text_content LIKE 'rate %'", (last[0],)).fetchall()
                    now = time.time()
                    for (pk, t) in rows:
                        seen.setdefault(t, now)
                        last[0] = max(last[0], pk)
                except sqlite3.Error:
                    pass
            if stop.is_set() and time.time() > stop_at[0] + 60:
                break
            time.sleep(0.05)

    stop_at = [0.0]
    watcher = threading.Thread(target=watch)
    watcher.start()
    start = time.time()
    cpu0 = [i.cpu_s() for i in (a, b, c)]
    pending = []
    request_of = {}  # text -> B's save request
    n = 0
    while time.time() - start < SECONDS:
        due = start + n / 200.0
        if time.time() < due:
            time.sleep(max(0.0, due - time.time()))
        text = "rate %06d" % n
        sent[text] = time.time()
        pending.append(b.send("save_text_snippet", {"content": text}))
        request_of[text] = pending[-1]
        n += 1
        while len(pending) > 400:
            b.wait(pending.pop(0))
    for i in pending:
        b.wait(i)
    made_s = time.time() - start
    stop_at[0] = time.time()
    stop.set()
    watcher.join()
    cpu1 = [i.cpu_s() for i in (a, b, c)]
    delays = [seen[t] - sent[t] for t in sent if t in seen]
    print("B made %d changes in %.1f s (%.0f a second); C has %d of them" % (n, made_s, n / made_s, len(delays)))
    if seen:
        print("C's last arrived %.1f s after B's first save, %.1f s after its last" % (
            max(seen.values()) - start, max(seen.values()) - stop_at[0]))
    # The host's own store applies what its hub routed in rounds of its own, a little later.
    on_a, a_wait = count_rows(a, "rate %"), time.time()
    while on_a < n and time.time() - a_wait < 60:
        time.sleep(0.5)
        on_a = count_rows(a, "rate %")
    print("A has %d of them %.1f s after C's last; rows (once each when equal to the changes): A %d, C %d" % (
        on_a, time.time() - a_wait, count_rows(a, "rate %", False), count_rows(c, "rate %", False)))
    print("delay B -> A -> C: p50 %.2f s, p99 %.2f s, max %.2f s (two intervals: %d s)" % (
        pct(delays, 50), pct(delays, 99), max(delays) if delays else float("nan"), 2 * INTERVAL))
    # From B's answer (the record stored there) instead of the request: without the wait in
    # B's command queue, which grows when B cannot save 200 a second.
    stored = [seen[t] - b.answered_at[request_of[t]] for t in sent if t in seen and request_of[t] in b.answered_at]
    queued = [b.answered_at[request_of[t]] - sent[t] for t in sent if request_of[t] in b.answered_at]
    print("  from B's stored record: p50 %.2f s, p99 %.2f s, max %.2f s; B's save answered after p50 %.2f s, p99 %.2f s" % (
        pct(stored, 50), pct(stored, 99), max(stored) if stored else float("nan"), pct(queued, 50), pct(queued, 99)))
    for name, x, y in zip("ABC", cpu0, cpu1):
        print("CPU %s during the run: %.1f s" % (name, y - x))
    print_states(start, HOST_ID[0])


def saves(a, b, c):
    # As many new texts as B answers, with a bounded queue: the save road's own speed.
    perf = None
    if os.environ.get("PERF"):
        perf = subprocess.Popen(["perf", "record", "--call-graph", os.environ.get("PERF_GRAPH", "fp"), "-F", "499", "-o", "perf-b.data", "-p", str(b.pid())],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pending, waits, n = [], [], 0
    sent_at = {}
    cpu0 = b.cpu_s()
    start = time.time()
    while time.time() - start < SECONDS:
        i = b.send("save_text_snippet", {"content": "rate %06d" % n})
        sent_at[i] = time.time()
        pending.append(i)
        n += 1
        while len(pending) >= 64:
            j = pending.pop(0)
            r = b.wait(j)
            if "ok" not in r:
                raise RuntimeError("save: %s" % r)
            waits.append(b.answered_at[j] - sent_at[j])
    for j in pending:
        b.wait(j)
        waits.append(b.answered_at[j] - sent_at[j])
    took = time.time() - start
    cpu = b.cpu_s() - cpu0
    if perf:
        perf.send_signal(2)
        perf.wait()
    print("B saved %d new texts in %.1f s: %.0f a second, %.2f ms each, CPU %.2f ms a save (%.1f s)" % (
        n, took, n / took, 1000.0 * took / n, 1000.0 * cpu / n, cpu))
    print("  answer after p50 %.0f ms, p99 %.0f ms (64 in flight)" % (1000 * pct(waits, 50), 1000 * pct(waits, 99)))
    done = time.time()
    while count_rows(c, "rate %") < n and time.time() < done + 180:
        time.sleep(0.5)
    print("  C has %d of them %.1f s after the last answer" % (count_rows(c, "rate %"), time.time() - done))


def mixed(a, b, c):
    # 200 changes a second from B: new records and note edits of B's earlier records, as a
    # user works. An edit counts as arrived when C shows it or a later note of that record
    # (the log keeps one change per record, so a superseded note never travels alone).
    sent = {}           # change name -> time sent
    notes_of = {}       # record id -> [(seq, name)] notes sent to it, in order
    record_of = {}      # note seq -> B's record id (C files the note under its own id)
    seen = {}
    known = []          # B's record ids, from B's store
    version = {}        # record id -> the note row version B last answered
    busy = set()        # records with a note save still unanswered
    stop = threading.Event()
    stop_at = [0.0]
    lock = threading.Lock()

    def look_up_b():
        conn, last = None, 0
        while not stop.is_set():
            if conn is None and b.db():
                conn = sqlite3.connect("file:%s?mode=ro" % b.db(), uri=True, timeout=5)
            if conn is not None:
                try:
                    rows = conn.execute("SELECT item_pk, id FROM paste_items WHERE item_pk > ? AND "
                                        "text_content LIKE 'rate %'", (last,)).fetchall()
                    with lock:
                        for pk, rid in rows:
                            known.append(rid)
                            version.setdefault(rid, 0)
                            last = max(last, pk)
                except sqlite3.Error:
                    pass
            time.sleep(0.2)

    def watch():
        conn, last = None, 0
        while not stop.is_set() or len(seen) < len(sent):
            if conn is None and c.db():
                conn = sqlite3.connect("file:%s?mode=ro" % c.db(), uri=True, timeout=5)
            if conn is not None:
                try:
                    rows = conn.execute("SELECT item_pk, text_content FROM paste_items WHERE item_pk > ? "
                                        "AND text_content LIKE 'rate %'", (last,)).fetchall()
                    notes = conn.execute("SELECT record_id, content FROM record_notes WHERE kind='paste' "
                                         "AND content LIKE 'note %'").fetchall()
                    now = time.time()
                    for pk, t in rows:
                        seen.setdefault(t, now)
                        last = max(last, pk)
                    with lock:
                        for rid, content in notes:
                            got = int(content.split()[1])
                            for seq, name in notes_of.get(record_of.get(got), ()):
                                if seq > got:
                                    break
                                seen.setdefault(name, now)
                except (sqlite3.Error, ValueError, IndexError):
                    pass
            if stop.is_set() and time.time() > stop_at[0] + 60:
                break
            time.sleep(0.05)

    helper = threading.Thread(target=look_up_b, daemon=True)
    helper.start()
    watcher = threading.Thread(target=watch)
    watcher.start()
    revision = None
    start = time.time()
    cpu0 = [i.cpu_s() for i in (a, b, c)]
    pending = []        # (request id, record id or None)
    refused = {}
    saved = {}          # record id -> seq of its last note B answered as saved
    conflicts = []      # (seq refused, seq last saved, B's note then, its version)
    n = made = edits = 0

    def settle(entry):
        i, rid, seq = entry
        r = b.wait(i)
        if "ok" not in r:
            why = str(r.get("err", r))[:80]
            refused[why] = refused.get(why, 0) + 1
        if rid is not None:
            with lock:
                busy.discard(rid)
                if "ok" in r:
                    version[rid] = r["ok"]["rowVersion"]
                    saved[rid] = seq
                else:
                    version.pop(rid, None)
            if "ok" not in r and r.get("err") == "note_conflict" and len(conflicts) < 3:
                now_b = b.ok("get_record_note", {"kind": "paste", "recordId": rid})
                conflicts.append((seq, saved.get(rid), now_b["content"], now_b["rowVersion"]))

    rng = random.Random(7)
    while time.time() - start < SECONDS:
        due = start + n / 200.0
        if time.time() < due:
            time.sleep(max(0.0, due - time.time()))
        rid = None
        if rng.random() >= NEW_SHARE:
            with lock:
                for _ in range(8):
                    if not known:
                        break
                    pick = known[rng.randrange(len(known))]
                    if pick not in busy and pick in version:
                        rid = pick
                        break
        if rid is not None and revision is None:
            revision = b.ok("get_record_note", {"kind": "paste", "recordId": rid})["storageRevision"]
        if rid is None:
            name = "rate %06d" % n
            sent[name] = time.time()
            pending.append((b.send("save_text_snippet", {"content": name}), None, n))
            made += 1
        else:
            name = "note %06d" % n
            with lock:
                busy.add(rid)
                notes_of.setdefault(rid, []).append((n, name))
                record_of[n] = rid
                expected = version[rid]
            sent[name] = time.time()
            pending.append((b.send("save_record_note", {"kind": "paste", "recordId": rid, "content": name,
                                                        "expectedRowVersion": expected,
                                                        "storageRevision": revision}), rid, n))
            edits += 1
        n += 1
        while len(pending) > 400:
            settle(pending.pop(0))
    for e in pending:
        settle(e)
    made_s = time.time() - start
    stop_at[0] = time.time()
    stop.set()
    watcher.join()
    cpu1 = [i.cpu_s() for i in (a, b, c)]
    delays = [seen[t] - sent[t] for t in sent if t in seen]
    new_d = [seen[t] - sent[t] for t in sent if t in seen and t.startswith("rate")]
    note_d = [seen[t] - sent[t] for t in sent if t in seen and t.startswith("note")]
    print("B made %d changes in %.1f s (%.0f a second): %d new records, %d note edits; C has %d of them" % (
        n, made_s, n / made_s, made, edits, len(delays)))
    if refused:
        print("refused on B:", refused)
    for seq, last, content, v in conflicts:
        print("  note %06d refused; last saved %s; B then had %r (version %d)" % (seq, last, content, v))
    print("delay B -> A -> C: p50 %.2f s, p99 %.2f s, max %.2f s (two intervals: %d s)" % (
        pct(delays, 50), pct(delays, 99), max(delays) if delays else float("nan"), 2 * INTERVAL))
    print("  new records: p50 %.2f s, p99 %.2f s; note edits: p50 %.2f s, p99 %.2f s" % (
        pct(new_d, 50), pct(new_d, 99), pct(note_d, 50), pct(note_d, 99)))
    for name, x, y in zip("ABC", cpu0, cpu1):
        print("CPU %s during the run: %.1f s" % (name, y - x))
    print_states(start, HOST_ID[0])
    # Each record's last answered note must stand on B, and the same text on C.
    last_ok = {}
    for rid, seq in saved.items():
        last_ok[rid] = "note %06d" % seq
    with sqlite3.connect("file:%s?mode=ro" % b.db(), uri=True) as conn:
        on_b = dict(conn.execute("SELECT record_id, content FROM record_notes WHERE kind='paste'").fetchall())
    with sqlite3.connect("file:%s?mode=ro" % c.db(), uri=True) as conn:
        on_c = set(r[0] for r in conn.execute("SELECT content FROM record_notes WHERE kind='paste'"))
    lost_b = [rid for rid, t in last_ok.items() if on_b.get(rid) != t]
    lost_c = [rid for rid, t in last_ok.items() if t not in on_c]
    print("records with notes: %d; last saved note not on B: %d, not on C: %d" % (
        len(last_ok), len(lost_b), len(lost_c)))
    for rid in lost_b[:3]:
        print("  B %s: saved %r, has %r" % (rid, last_ok[rid], on_b.get(rid)))


# ---- a hostile network, from the fourth namespace ----

HOSTILE = os.path.join(HERE, "hostile_peer.py")
D_ADDRESS = "10.76.0.4"


def figure(name, value):
    print("figure %s: %s" % (name, value), flush=True)


def spread(values, unit="s"):
    if not values:
        return "none"
    return "p50 %.2f %s, p99 %.2f %s, max %.2f %s (%d)" % (pct(values, 50), unit, pct(values, 99), unit,
                                                          max(values), unit, len(values))


class Watch:
    """An instance's status sampled every 0.2 s and from its events: the distinct lastSyncAt
    values (each a round with the hub) and every state it showed, with when."""

    def __init__(self, inst, name):
        self.inst, self.name = inst, name
        self.rounds = set()
        self.states = []  # (time, state, error)
        self.lock = threading.Lock()
        self.stop = threading.Event()
        inst.on_event = self._seen
        self.thread = threading.Thread(target=self._poll, daemon=True)
        self.thread.start()

    def _seen(self, st):
        with self.lock:
            if st.get("lastSyncAt"):
                self.rounds.add(st["lastSyncAt"] / 1000.0)
            now = (st.get("state"), st.get("error"))
            if not self.states or self.states[-1][1:] != now:
                self.states.append((time.time(),) + now)

    def _poll(self):
        while not self.stop.is_set():
            try:
                self._seen(self.inst.ok("get_lan_sync_status"))
            except RuntimeError:
                pass
            time.sleep(0.2)

    def gaps(self, t0, t1):
        """Seconds between rounds inside [t0, t1], the edges counted as rounds."""
        with self.lock:
            points = [t0] + sorted(r for r in self.rounds if t0 < r <= t1) + [t1]
        return [y - x for x, y in zip(points, points[1:])]

    def shown(self, t0, t1):
        """The states shown inside [t0, t1], in order, the one at t0 first."""
        with self.lock:
            out = [s for s in self.states if s[0] <= t0][-1:] + [s for s in self.states if t0 < s[0] <= t1]
        return ["%s%s" % (s[1], " (%s)" % s[2] if s[2] else "") for s in out]


def carry(b, c, prefix, stop, every=0.5):
    """Saves a text on B every `every` s until `stop`; answers (sent, seen on C) by text."""
    sent, seen = {}, {}

    def watch():
        conn, last = None, 0
        while not stop.is_set() or time.time() < stop.until:
            if conn is None and c.db():
                conn = sqlite3.connect("file:%s?mode=ro" % c.db(), uri=True, timeout=5)
            if conn is not None:
                try:
                    rows = conn.execute("SELECT item_pk, text_content FROM paste_items WHERE item_pk > ? "
                                        "AND text_content LIKE ?", (last, prefix + " %")).fetchall()
                    now = time.time()
                    for pk, t in rows:
                        seen.setdefault(t, now)
                        last = max(last, pk)
                except sqlite3.Error:
                    pass
            if stop.is_set() and len(seen) >= len(sent):
                break
            time.sleep(0.1)

    def save():
        n = 0
        while not stop.is_set():
            text = "%s %04d" % (prefix, n)
            sent[text] = time.time()
            b.ok("save_text_snippet", {"content": text})
            n += 1
            time.sleep(every)

    stop.until = float("inf")
    threads = [threading.Thread(target=f, daemon=True) for f in (watch, save)]
    for t in threads:
        t.start()
    return sent, seen, threads


def settle_carry(stop, threads, wait=30):
    stop.until = time.time() + wait
    stop.set()
    for t in threads:
        t.join()


def report_carry(name, sent, seen):
    delays = [seen[t] - sent[t] for t in sent if t in seen]
    figure(name, "%d of %d on C, delay %s" % (len(delays), len(sent), spread(delays)))


class Hostile:
    """hostile_peer.py in the fourth namespace; its last line of counts."""

    def __init__(self, args):
        self.proc = subprocess.Popen(["ip", "netns", "exec", NS[3], "/usr/bin/python3", HOSTILE] + args,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.last = {}
        self.peak = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.last = json.loads(line)
                self.peak = max(self.peak, self.last.get("open", 0))
            except ValueError:
                pass

    def end(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.last


def sync_port(hosted):
    sys.path.insert(0, PEER_DIR)
    import lanpeer
    host, port, _ = lanpeer.parse_invitation_link(hosted["invitation"])
    return host, port


def members_report(watches, t0, t1):
    for w in watches:
        gaps = w.gaps(t0, t1)
        figure("%s round gap" % w.name, spread(gaps))
        shown = w.shown(t0, t1)
        figure("%s states" % w.name, " -> ".join(shown) if shown else "none")


def flood(a, b, c, hosted):
    host, port = sync_port(hosted)
    count = int(os.environ.get("FLOOD", "1000"))
    watches = [Watch(b, "B"), Watch(c, "C"), Watch(a, "A")]
    time.sleep(2 * INTERVAL)
    quiet_t0 = time.time()
    time.sleep(2 * INTERVAL)
    figure("B round gap before the flood", spread(watches[0].gaps(quiet_t0, time.time())))
    flooder = Hostile(["idle", host, str(port), str(count)])
    stop = threading.Event()
    sent, seen, threads = carry(b, c, "flood", stop)
    t0 = time.time()
    cpu0 = a.cpu_s()
    time.sleep(SECONDS)
    t1 = time.time()
    cpu1 = a.cpu_s()
    counts = flooder.end()
    settle_carry(stop, threads)
    members_report(watches[:2], t0, t1)
    figure("A states", " -> ".join(watches[2].shown(t0, t1)))
    figure("A CPU during the flood", "%.1f s in %.0f s" % (cpu1 - cpu0, t1 - t0))
    figure("flooder", "%d open at most, %d opened in %d s, %d closed by A" % (
        flooder.peak, counts.get("opened", 0), SECONDS, counts.get("closed", 0)))
    report_carry("texts B -> C during the flood", sent, seen)
    for w in watches:
        w.stop.set()


def rss(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out[line.split(":")[0]] = int(line.split()[1]) / 1024.0
    return out


def bodies(a, b, c, hosted):
    count = int(os.environ.get("BODIES", "24"))
    watches = [Watch(b, "B"), Watch(c, "C")]
    time.sleep(2 * INTERVAL)
    before = rss(a.pid())
    samples = []
    done = threading.Event()

    def sample():
        while not done.is_set():
            samples.append(rss(a.pid())["VmRSS"])
            time.sleep(0.2)

    sampler = threading.Thread(target=sample, daemon=True)
    peer = Hostile(["bodies", PEER_DIR, hosted["invitation"], labels_file(), str(count)])
    sampler.start()
    stop = threading.Event()
    sent, seen, threads = carry(b, c, "body", stop)
    t0 = time.time()
    time.sleep(SECONDS)
    t1 = time.time()
    done.set()
    sampler.join()
    counts = peer.end()
    settle_carry(stop, threads, 20)
    time.sleep(5)
    after = rss(a.pid())
    figure("A VmRSS MB before / max during / after", "%.0f / %.0f / %.0f" % (
        before["VmRSS"], max(samples) if samples else float("nan"), after["VmRSS"]))
    figure("A VmHWM MB at the end", "%.0f" % after["VmHWM"])
    figure("body peer", "%d held at most, %d opened, %d MiB sent, %d refused" % (
        peer.peak, counts.get("opened", 0), counts.get("sent_mib", 0), counts.get("refused", 0)))
    members_report(watches, t0, t1)
    report_carry("texts B -> C meanwhile", sent, seen)
    for w in watches:
        w.stop.set()


def spool(a, b, c, hosted):
    limit = float(os.environ.get("SPOOL_LIMIT", "150"))
    root = os.path.join(c.home, ".cache", "tessmark", "lan")
    os.makedirs(root, exist_ok=True)
    enter = "nsenter -t %d -m " % c.pid()
    sh(enter + "mount -t tmpfs -o size=60m,mode=0700 tmpfs '%s'" % root)
    try:
        source = os.path.join(TMP, "big.bin")
        with open(source, "wb") as f:
            for _ in range(120):
                f.write(os.urandom(1000 * 1000))
        a_id, c_id = hosted["localPeerId"], c.ok("get_lan_sync_status")["localPeerId"]

        def send(request_id, limit):
            start = time.time()
            r = a.wait(a.send("transfer_lan_path", {"localPeerId": a_id, "path": source, "targets": [c_id],
                                                    "requestId": request_id}))
            if "ok" not in r:
                figure("%s refused at once" % request_id, r.get("err"))
                return
            last_a = last_c = None
            first = {}
            earlier = set(c.ok("get_lan_sync_status").get("warnings") or [])
            while time.time() - start < limit:
                p = a.ok("get_lan_file_transfer_progress", {"localPeerId": a_id, "requestId": request_id})
                receipts = [(x.get("phase"), x.get("bytes"), x.get("error")) for x in p.get("receipts", [])]
                now_a = (p.get("phase"), receipts)
                st = c.ok("get_lan_sync_status")
                files = [(f["phase"], f["bytes"], f.get("error")) for f in st.get("incomingFiles", [])
                         if f.get("name") == "big.bin"]
                now_c = (st.get("state"), st.get("error"), st.get("warnings"), files)
                t = time.time() - start
                if now_a != last_a:
                    print("  %.1f s: A %s receipts %s" % (t, now_a[0], receipts), flush=True)
                    last_a = now_a
                if now_c != last_c:
                    print("  %.1f s: C %s error %s warnings %s files %s" % (t, *now_c), flush=True)
                    last_c = now_c
                if any(x[2] for x in receipts) or now_a[0] == "failed":
                    first.setdefault("sender", (t, now_a))
                new = [w for w in now_c[2] or [] if w not in earlier]
                if new:
                    first.setdefault("receiver", (t, new, files))
                if now_a[0] in ("complete", "failed", "cancelled") and "receiver" in first:
                    break
                if now_a[0] == "complete":
                    break
                time.sleep(0.5)
            took = time.time() - start
            figure("%s sender" % request_id, "after %.1f s: %s, receipts %s" % (took, last_a[0], last_a[1]) if
                   "sender" not in first else "error after %.1f s: %s, receipts %s" % (
                       first["sender"][0], first["sender"][1][0], first["sender"][1][1]))
            figure("%s receiver" % request_id, "no warning in %.1f s (%s, %s, files %s)" % (
                took, last_c[0], last_c[1], last_c[3]) if "receiver" not in first else
                "warned after %.1f s: %s, files %s" % first["receiver"])

        send("spool-full", limit)
        # Room freed on the same file system.
        sh(enter + "mount -o remount,size=400m '%s'" % root)
        send("spool-room", 90)
    finally:
        if root:
            subprocess.run(enter + "umount -l '%s'" % root, shell=True)


def pairing(mode):
    procs = []
    flooder = None
    try:
        bridge()
        a, c = Instance(NS[0], "a"), Instance(NS[2], "c")
        procs += [a.proc, c.proc]
        for i in (a, c):
            i.ok("set_lan_sync_enabled", {"enabled": True})
        scope = a.ok("get_lan_sync_status")["scope"]
        for k in scope:
            if k != "selection":
                scope[k] = True
        a.ok("start_lan_sync", {"deviceName": "A", "intervalSeconds": INTERVAL, "scope": scope})
        c_id = c.ok("get_lan_discovery_status")["deviceId"]
        end = time.time() + 60
        while time.time() < end:
            d = [x for x in a.ok("get_lan_discovery_status")["devices"] if x["id"] == c_id]
            if d and d[0]["online"] and d[0]["availability"] == "available":
                break
            time.sleep(0.25)
        else:
            raise RuntimeError("A never listed C as available")
        # C's pairing port, as a browser beside the flooder resolves C's record.
        browser = subprocess.Popen(["ip", "netns", "exec", NS[3], "/usr/bin/python3", os.path.join(PEER_DIR, "lanpeer.py"),
                                    "browse", "--host", D_ADDRESS, "--labels", labels_file()],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(browser)
        port = None
        for line in browser.stdout:
            try:
                j = json.loads(line)
            except ValueError:
                continue
            if j.get("event") == "resolved" and (j.get("record") or {}).get("id") == c_id:
                port = j["port"]
                break
        browser.kill()
        browser.wait()
        if mode == "pairing":
            flooder = Hostile(["idle", "10.76.0.3", str(port), os.environ.get("FLOOD", "1000")])
            time.sleep(5)
        elif mode in ("pairing_fakes", "pairing_full"):
            sources = []
            if mode == "pairing_full":
                sources = ["10.76.0.%d" % n for n in (14, 24, 34, 44)]
                for address in sources:
                    sh("ip -n %s addr add %s/24 dev eth0" % (NS[3], address))
            flooder = Hostile(["fakes", PEER_DIR, labels_file(), "10.76.0.3", str(port), c_id,
                               os.environ.get("FAKES", "8")] + sources)
            time.sleep(5)
            pending = [i for i in c.ok("get_lan_discovery_status")["invitations"]
                       if i["direction"] == "incoming" and i["phase"] == "pending"]
            figure("made-up inviters", "%s; C shows %d pending cards" % (json.dumps(flooder.last), len(pending)))
        limit = float(os.environ.get("PAIR_LIMIT", "60"))
        start = time.time()
        r = a.wait(a.send("invite_lan_device", {"deviceId": c_id, "deviceName": "A", "scope": scope}))
        if "ok" not in r:
            figure("invitation", "refused at once: %s" % r.get("err"))
            return
        card = answered = joined = confirmed = None
        outgoing = None
        while time.time() - start < limit:
            for i in a.ok("get_lan_discovery_status")["invitations"]:
                if i["direction"] == "outgoing" and i["deviceId"] == c_id:
                    if outgoing is None or (outgoing["phase"], outgoing["error"]) != (i["phase"], i["error"]):
                        print("  %.1f s: A's invitation %s %s" % (time.time() - start, i["phase"], i["error"] or ""),
                              flush=True)
                    outgoing = i
            if card is None:
                for i in c.ok("get_lan_discovery_status")["invitations"]:
                    if i["direction"] == "incoming" and i["phase"] == "pending" and i["pairingCode"] and \
                            i["deviceName"] == "A":
                        card = (time.time() - start, i)
            if card and not answered:
                i = card[1]
                answered = c.ok("answer_lan_invitation", {
                    "id": i["id"], "accept": True, "revision": i["revision"], "pairingCode": i["pairingCode"],
                    "localSending": c.ok("get_lan_sync_status")["scope"]["selection"]})
                print("  %.1f s: C accepted the card: %s" % (time.time() - start, {
                    k: answered.get(k) for k in ("state", "repairState")}), flush=True)
            if outgoing and outgoing.get("pairingCode") and outgoing.get("confirmed") is False and not confirmed:
                # The inviting user confirms the same code.
                confirmed = a.wait(a.send("answer_lan_invitation", {
                    "id": outgoing["id"], "accept": True, "revision": outgoing["revision"],
                    "pairingCode": outgoing["pairingCode"]}))
                print("  %.1f s: A confirmed the code: %s" % (time.time() - start, "ok" if "ok" in confirmed
                                                              else confirmed.get("err")), flush=True)
            if answered and c.ok("get_lan_sync_status")["state"] == "connected":
                joined = time.time() - start
                break
            if outgoing and outgoing["phase"] in ("failed", "expired", "cancelled", "declined"):
                break
            time.sleep(0.2)
        label = {"pairing": "invitation under the flood", "pairing_quiet": "invitation, no flood",
                 "pairing_fakes": "invitation after the made-up inviters",
                 "pairing_full": "invitation after the made-up inviters from four addresses"}[mode]
        if joined is not None:
            figure(label, "card on C after %.1f s, C connected after %.1f s" % (card[0], joined))
        else:
            figure(label, "not joined after %.1f s: card %s, A's entry %s %s" % (
                time.time() - start, "after %.1f s" % card[0] if card else "never", outgoing and outgoing["phase"],
                outgoing and outgoing["error"]))
        if flooder and mode == "pairing":
            counts = flooder.end()
            figure("flooder", "%d open at most, %d opened, %d closed by C" % (
                flooder.peak, counts.get("opened", 0), counts.get("closed", 0)))
            flooder = None
    finally:
        if flooder:
            flooder.end()
        cleanup(procs)


main()
