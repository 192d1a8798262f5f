#!/usr/bin/python3
"""Inviters that nobody answers, with the independent peer's own code: each one makes the
handshake, then goes on offering (its card stays "pending") until stdin closes.

Usage: fake_inviters.py LANPEER_DIR LABELS HOST PORT INVITED_ID COUNT SOURCE...
SOURCE: local addresses to connect from, used in turn.
Prints JSON lines: {"event": "code", "i": n} once an inviter's handshake is through, and
{"event": "failed", "i": n, "error": CODE} when the listener refuses or ends one.
"""
import json
import socket
import sys
import threading

sys.path.insert(0, sys.argv[1])
import lanpeer  # noqa: E402

labels = lanpeer.Labels.load(sys.argv[2])
host, port, invited, count = sys.argv[3], int(sys.argv[4]), sys.argv[5], int(sys.argv[6])
sources = sys.argv[7:] or [""]
stop = threading.Event()
out = threading.Lock()
source_of = threading.local()


def connect(h, p, timeout, label):
    try:
        return socket.create_connection((h, p), timeout=timeout, source_address=(source_of.address, 0))
    except OSError as exc:
        raise lanpeer.LanError("SYNC_PEER_UNREACHABLE: " + str(exc))


lanpeer._connect = connect


def emit(line):
    with out:
        print(json.dumps(line), flush=True)


def inviter(i):
    source_of.address = sources[i % len(sources)]
    secret = lanpeer.random_bytes(32)
    name = "Fake %d" % i
    offer = lanpeer.make_offer(secret, name, [{"id": lanpeer.random_hex_id(), "name": name}], labels=labels)
    link = lanpeer.format_invitation_link("10.0.0.1", 4100, secret)
    try:
        lanpeer.pair_invite(host, port, lanpeer.random_hex_id(), invited, offer, link, labels=labels, stop=stop,
                            on_code=lambda c: emit({"event": "code", "i": i}))
    except lanpeer.LanError as exc:
        if not stop.is_set():
            emit({"event": "failed", "i": i, "error": exc.code})


threads = []
for i in range(count):
    t = threading.Thread(target=inviter, args=(i,), daemon=True)
    t.start()
    threads.append(t)
sys.stdin.read()
stop.set()
