#!/usr/bin/python3
"""Polls a hub's live text under a member's peer id with the independent peer's client and
prints "got REVISION UNIX_SECONDS" (and "size ..." for long texts) for each new text.
Usage: live_poll.py LAN_PEER_DIR LINK PEER_ID LABELS_FILE"""
import json, sys, time

sys.path.insert(0, sys.argv[1])
import lanpeer  # noqa: E402

link, peer_id = sys.argv[2], sys.argv[3]
labels = lanpeer.Labels.load(sys.argv[4])
host, port, secret = lanpeer.parse_invitation_link(link)
cursor = 0
while True:
    try:
        reply = lanpeer.client_exchange(host, port, secret, {"kind": "live_text_poll", "peer_id": peer_id,
                                                             "cursor": cursor}, labels=labels)
    except lanpeer.LanError as exc:
        print("error", exc.code, flush=True)
        time.sleep(0.2)
        continue
    r = json.loads(reply.raw_json)
    now = time.time()
    for entry in r.get("liveTexts", []):
        text = entry.get("text", "")
        if text.startswith("live "):
            print("got", text.split()[1], now, flush=True)
        elif len(text) > 1000:
            print("size", 201, now, len(text), flush=True)
    cursor = r.get("liveCursor", cursor)
    time.sleep(0.02)
