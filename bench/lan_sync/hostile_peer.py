#!/usr/bin/python3
"""The hostile side of group_bench.py's flood and bodies parts, run inside its own network
namespace. Prints one JSON line a second and a last one when stdin closes.

  hostile_peer.py idle HOST PORT COUNT
      keeps COUNT silent TCP connections open to HOST:PORT, opening a new one for each the
      server closes: {"open": now, "opened": in all, "closed": by the server}
  hostile_peer.py bodies LAN_PEER_DIR LINK LABELS_FILE COUNT
      with the group secret from LINK, COUNT connections that each pass the greeting,
      announce the largest body the wire allows and send 1 MiB of it, then hold; reopened
      as the server closes them: {"open", "opened", "sent_mib", "refused": greetings failed}
  hostile_peer.py fakes LAN_PEER_DIR LABELS_FILE HOST PORT INVITED_ID COUNT [SOURCE...]
      COUNT inviters of made-up groups that pass the pairing handshake and go on offering,
      which nobody answers, from the SOURCE addresses in turn (else the namespace's own):
      {"handshaken": inviters through it, "failed": {code: inviters}}
"""
import json, os, resource, select, socket, sys, threading, time


def raise_file_limit(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(count + 64, soft), max(count + 64, hard)))


def stdin_closed():
    return bool(select.select([sys.stdin], [], [], 0)[0]) and not sys.stdin.readline()


def report(counts, lock, stop):
    """The counts each second until stdin closes, then `stop`."""
    while True:
        time.sleep(1)
        with lock:
            print(json.dumps(counts), flush=True)
        if stdin_closed():
            stop.set()
            return


def idle(host, port, count):
    raise_file_limit(count)
    poller = select.epoll()
    held = {}
    opened = closed = 0
    next_report = time.monotonic() + 1
    while True:
        while len(held) < count:
            s = socket.socket()
            s.setblocking(False)
            if s.connect_ex((host, port)) not in (0, 115):  # 115: in progress
                s.close()
                break
            held[s.fileno()] = s
            poller.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
            opened += 1
        for fd, _ in poller.poll(0.05):
            s = held[fd]
            try:
                gone = s.recv(65536) == b""
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                poller.unregister(fd)
                del held[fd]
                s.close()
                closed += 1
        if time.monotonic() >= next_report:
            next_report += 1
            print(json.dumps({"open": len(held), "opened": opened, "closed": closed}), flush=True)
            if stdin_closed():
                return


def bodies(peer_dir, link, labels_file, count):
    sys.path.insert(0, peer_dir)
    import lanpeer  # the independent peer's wire code

    labels = lanpeer.Labels.load(labels_file)
    host, port, secret = lanpeer.parse_invitation_link(link)
    stop = threading.Event()
    lock = threading.Lock()
    counts = {"open": 0, "opened": 0, "sent_mib": 0, "refused": 0}
    chunk = os.urandom(1 << 20)

    def hold():
        while not stop.is_set():
            try:
                sock = socket.create_connection((host, port), timeout=15)
                greeting = b""
                while len(greeting) < lanpeer.GREETING_LEN:
                    part = sock.recv(lanpeer.GREETING_LEN - len(greeting))
                    if not part:
                        raise OSError("closed in the greeting")
                    greeting += part
                keys = lanpeer.check_greeting(secret, greeting, labels)
                header = lanpeer.seal_header(keys, lanpeer.DIR_REQUEST, lanpeer.random_bytes(16),
                                             lanpeer.random_bytes(12), lanpeer.BODY_MAX, labels)
                sock.sendall(header + chunk)
            except (OSError, lanpeer.LanError):
                with lock:
                    counts["refused"] += 1
                time.sleep(0.1)
                continue
            with lock:
                counts["open"] += 1
                counts["opened"] += 1
                counts["sent_mib"] += 1
            sock.settimeout(0.5)
            while not stop.is_set():
                try:
                    if sock.recv(65536) == b"":
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
            sock.close()
            with lock:
                counts["open"] -= 1

    workers = [threading.Thread(target=hold, daemon=True) for _ in range(count)]
    for w in workers:
        w.start()
    report(counts, lock, stop)


def fakes(peer_dir, labels_file, host, port, invited, count, sources):
    sys.path.insert(0, peer_dir)
    import lanpeer

    labels = lanpeer.Labels.load(labels_file)
    source = threading.local()
    plain_connect = lanpeer._connect

    def connect_from(h, p, timeout, label):
        if not getattr(source, "address", None):
            return plain_connect(h, p, timeout, label)
        try:
            return socket.create_connection((h, p), timeout=timeout, source_address=(source.address, 0))
        except OSError as exc:
            raise lanpeer.LanError("SYNC_PEER_UNREACHABLE: " + str(exc))

    lanpeer._connect = connect_from
    stop = threading.Event()
    lock = threading.Lock()
    counts = {"handshaken": 0, "failed": {}}

    def on_code(_):
        with lock:
            counts["handshaken"] += 1

    def offer_forever(n):
        source.address = sources[n % len(sources)] if sources else None
        secret = lanpeer.random_bytes(32)
        name = "Made-up %d" % n
        offer = lanpeer.make_offer(secret, name, [{"id": lanpeer.random_hex_id(), "name": name}], labels=labels)
        try:
            lanpeer.pair_invite(host, port, lanpeer.random_hex_id(), invited, offer,
                                lanpeer.format_invitation_link("10.0.0.1", 4100, secret), labels=labels,
                                stop=stop, on_code=on_code)
        except lanpeer.LanError as exc:
            if not stop.is_set():
                with lock:
                    counts["failed"][exc.code] = counts["failed"].get(exc.code, 0) + 1

    for n in range(count):
        threading.Thread(target=offer_forever, args=(n,), daemon=True).start()
    report(counts, lock, stop)


if __name__ == "__main__":
    if sys.argv[1] == "idle":
        idle(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "bodies":
        bodies(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    else:
        fakes(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6], int(sys.argv[7]), sys.argv[8:])
