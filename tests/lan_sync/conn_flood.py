#!/usr/bin/python3
"""Keeps COUNT connections open to HOST:PORT, reopening each one the server closes.

Usage: conn_flood.py HOST PORT COUNT MODE SOURCE...
MODE: idle (never sends) | slow (one byte a second on each connection)
SOURCE: local addresses to connect from, used in turn.
Prints one JSON line a second: {"event": "flood", "open": connections open now, "opened": in all}.
Runs until stdin closes.
"""
import json
import resource
import selectors
import socket
import sys
import time

host, port, count, mode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
sources = sys.argv[5:] or [""]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = count + 64
if soft < want:
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(want, soft), max(want, hard)))

sel = selectors.DefaultSelector()
sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
conns = {}
opened = 0
turn = 0


def open_one():
    global opened, turn
    s = socket.socket()
    s.setblocking(False)
    src = sources[turn % len(sources)]
    turn += 1
    if src:
        s.bind((src, 0))
    try:
        s.connect((host, port))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        return
    conns[s.fileno()] = s
    sel.register(s, selectors.EVENT_READ, "conn")
    opened += 1


def drop(s):
    sel.unregister(s)
    conns.pop(s.fileno(), None)
    s.close()


last_report = last_trickle = time.monotonic()
while True:
    while len(conns) < count:
        before = len(conns)
        open_one()
        if len(conns) == before:
            break
    for key, _ in sel.select(0.05):
        if key.data == "stdin":
            if not sys.stdin.readline():
                sys.exit(0)
            continue
        s = key.fileobj
        try:
            if s.recv(4096) == b"":
                drop(s)
        except BlockingIOError:
            pass
        except OSError:
            drop(s)
    now = time.monotonic()
    if mode == "slow" and now - last_trickle >= 1.0:
        last_trickle = now
        for s in list(conns.values()):
            try:
                s.send(b"\0")
            except BlockingIOError:
                pass
            except OSError:
                drop(s)
    if now - last_report >= 1.0:
        last_report = now
        print(json.dumps({"event": "flood", "open": len(conns), "opened": opened}), flush=True)
