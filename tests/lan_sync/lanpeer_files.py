#!/usr/bin/env python3
"""File roles for the independent LAN peer, which has none of its own: a member that
joins the group of an invitation link and sends one file by hand through the hub, or
receives the first file delivered to it. Every frame is built and read by the peer's own
code (lanpeer.py, imported from the folder given first), with the labels of the file
named by LANPEER_LABELS. Prints JSON lines.

  lanpeer_files.py PEER_DIR LINK_FILE send TARGET PATH REQUEST_ID
  lanpeer_files.py PEER_DIR LINK_FILE receive OUT_DIR
"""
import hashlib
import json
import os
import sys
import time

sys.path.insert(0, sys.argv[1])
import lanpeer  # noqa: E402

CHUNK = 524288


def emit(**line):
    print(json.dumps(line), flush=True)


def main():
    link = open(sys.argv[2]).read()
    host, port, secret = lanpeer.parse_invitation_link(link, local_only=False)

    labels = lanpeer.labels_from_env()

    def ask(request, attachment=None):
        reply = lanpeer.client_exchange(host, port, secret, request, attachment, labels=labels, local_only=False)
        if reply.response.get("error"):
            raise lanpeer.LanError(reply.response["error"])
        return reply

    joined = ask({"kind": "join", "name": "Independent peer"}).response
    peer = joined["peerId"]
    emit(event="joined", peerId=peer)
    role = sys.argv[3]
    if role == "send":
        target, path, request_id = sys.argv[4], sys.argv[5], sys.argv[6]
        data = open(path, "rb").read()
        sha = hashlib.sha256(data).hexdigest()
        file = {"name": os.path.basename(path), "size": len(data), "sha256": sha}
        key = peer + ":transfer-" + request_id
        offset = ask({"kind": "file_begin", "peer_id": peer, "file": file,
                      "transfer_key": key}).response["fileReply"]["offset"]
        while offset < len(data):
            chunk = data[offset:offset + CHUNK]
            reply = ask({"kind": "file_write", "peer_id": peer, "sha256": sha, "offset": offset,
                         "transfer_key": key}, chunk)
            offset = reply.response["fileReply"]["offset"]
        change = {"key": key, "recordKind": "path_file", "created": True,
                  "timestamp": int(time.time() * 1000), "file": file}
        ask({"kind": "transfer", "peer_id": peer, "targets": [target], "change": change})
        emit(event="sent", key=key, sha256=sha)
        for _ in range(1200):
            receipts = ask({"kind": "file_status", "peer_id": peer, "key": key}).response["fileReply"]["receipts"]
            if receipts and all(r["complete"] for r in receipts):
                emit(event="confirmed", receipts=receipts)
                return 0
            ask({"kind": "heartbeat", "peer_id": peer})
            time.sleep(0.1)
        emit(event="error", error="never confirmed")
        return 2
    out_dir = sys.argv[4]
    sequence, cursor = 0, joined["cursor"]
    for _ in range(1200):
        sequence += 1
        answer = ask({"kind": "exchange", "peer_id": peer, "sequence": sequence, "cursor": cursor,
                      "changes": []}).response
        cursor = answer["cursor"]
        for event in answer["events"]:
            change = event["change"]
            if not change.get("file"):
                continue
            file, key = change["file"], change["key"]
            got = bytearray()
            while len(got) < file["size"]:
                reply = ask({"kind": "file_read", "peer_id": peer, "key": key, "offset": len(got)})
                got += reply.attachment or b""
            sha = hashlib.sha256(bytes(got)).hexdigest()
            with open(os.path.join(out_dir, sha), "wb") as f:
                f.write(got)
            ask({"kind": "file_received", "peer_id": peer, "key": key})
            emit(event="received", key=key, sha256=sha, name=file["name"])
            return 0
        time.sleep(0.2)
    emit(event="error", error="nothing delivered")
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main())
    except lanpeer.LanError as exc:
        emit(event="error", error=exc.code)
        sys.exit(2)
    except Exception as exc:  # a fault of this helper, shown to the test
        emit(event="error", error=repr(exc))
        sys.exit(3)
