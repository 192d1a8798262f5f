"""A scripted coordinator for the member-session tests: the independent peer's hub for
membership (join, set_sending_rule, heartbeat, leave) plus answers to exchange and
exchange_partial, which that hub does not route. Prints one JSON line per request.

usage: session_coordinator.py PEER_DIR LABELS_FILE HOST INTERVAL
stdin: "deliver N" (N paste changes in the next answer), "interval N" (answer that
interval), "cursor-back" (answer a cursor below the member's), "refuse CODE" (answer the next
exchange with that error, as a hub at one of its limits does), "expire" (drop every
member: later requests get SYNC_SESSION_EXPIRED), "gone" (stop listening), "quit";
for uploads: "begin-offset N" (the next file_begin answers offset N), "bad-write" (the
next file_write answers a wrong offset), "transfer-other" (the next transfer answer names
another peer).
"""
import json
import sys
import threading

sys.path.insert(0, sys.argv[1])
import lanpeer  # noqa: E402

labels = lanpeer.Labels.load(sys.argv[2])
scope = lanpeer.default_scope()
scope["paste"] = True  # the default scope keeps paste items out, and they are what it delivers
group = lanpeer.HostedGroup(name="scripted hub", host=sys.argv[3], labels=labels,
                            interval=int(sys.argv[4]), scope=scope)
hub = group.hub
out_lock = threading.Lock()
pending = {"deliver": 0, "interval": None, "cursor_back": False, "refuse": None, "begin_offset": 0, "bad_write": False,
           "transfer_other": False}


def emit(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def paste_event(sequence):
    return {"sequence": sequence,
            "change": {"key": hub.host_peer_id + ":p" + str(sequence),
                       "recordKind": "paste_text", "created": True,
                       "timestamp": 1700000000000 + sequence, "text": "hello " + str(sequence)},
            "oneTime": False}


membership = hub.handle


def file_reply(offset):
    return {"offset": offset, "receipts": [], "paused": False, "cancelled": False}


def handle_file(request, attachment):
    kind = request["kind"]
    with hub.lock:
        pid = request["peer_id"]
        if pid not in hub.members:
            return lanpeer.error_response("SYNC_SESSION_EXPIRED"), {}
        resp = hub.snapshot(pid, hub.change_sequence)
        if kind == "file_begin":
            resp["fileReply"] = file_reply(pending["begin_offset"])
            pending["begin_offset"] = 0
            return resp, {"size": request["file"]["size"], "offset": resp["fileReply"]["offset"]}
        if kind == "file_write":
            end = request["offset"] + len(attachment or b"")
            if pending["bad_write"]:
                end += 1
                pending["bad_write"] = False
            resp["fileReply"] = file_reply(end)
            return resp, {"offset": request["offset"], "size": len(attachment or b"")}
        if pending["transfer_other"]:
            resp["peerId"] = lanpeer.random_hex_id()
            pending["transfer_other"] = False
        return resp, {"targets": request["targets"], "hasFile": "file" in request["change"]}


def handle(request, attachment=None):
    kind = request["kind"]
    if kind in ("file_begin", "file_write", "transfer"):
        resp, info = handle_file(request, attachment)
        emit(dict(info, event="request", kind=kind, error=resp.get("error")))
        return resp, None
    if kind not in ("exchange", "exchange_partial"):
        resp, chunk = membership(request, attachment)
        emit({"event": "request", "kind": kind, "error": resp.get("error")})
        return resp, chunk
    with hub.lock:
        pid = request["peer_id"]
        member = hub.members.get(pid)
        if member is None:
            resp = lanpeer.error_response("SYNC_SESSION_EXPIRED")
        elif pending["refuse"]:
            resp = lanpeer.error_response(pending["refuse"])
            pending["refuse"] = None
        else:
            member["last_seen"] = hub.clock()
            events = []
            for _ in range(pending["deliver"]):
                hub.change_sequence += 1
                events.append(paste_event(hub.change_sequence))
            pending["deliver"] = 0
            cursor = hub.change_sequence
            if pending["cursor_back"]:
                cursor = max(0, request["cursor"] - 1)
                pending["cursor_back"] = False
            resp = hub.snapshot(pid, cursor)
            resp["events"] = events
            if pending["interval"] is not None:
                resp["intervalSeconds"] = pending["interval"]
                pending["interval"] = None
    emit({"event": "request", "kind": kind, "sequence": request["sequence"],
          "cursor": request["cursor"], "changes": len(request["changes"]),
          "hasScope": request.get("scope") is not None,
          "intervalSeconds": request.get("interval_seconds"), "error": resp.get("error")})
    return resp, None


group.server.handler = handle
group.start()
emit({"event": "hosting", "link": group.link, "peerId": hub.host_peer_id})
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "deliver":
        pending["deliver"] = int(words[1])
    elif words[0] == "interval":
        pending["interval"] = int(words[1])
    elif words[0] == "cursor-back":
        pending["cursor_back"] = True
    elif words[0] == "refuse":
        pending["refuse"] = words[1]
    elif words[0] == "begin-offset":
        pending["begin_offset"] = int(words[1])
    elif words[0] == "bad-write":
        pending["bad_write"] = True
    elif words[0] == "transfer-other":
        pending["transfer_other"] = True
    elif words[0] == "expire":
        hub.expire()
    elif words[0] == "gone":
        group.stop()
        emit({"event": "gone"})
    elif words[0] == "quit":
        break
    emit({"event": "answer", "command": words[0]})
group.stop()
