#!/usr/bin/python3
"""Frames a pairing listener must refuse, sent with the independent peer's own code.

Usage: pair_attacks.py LANPEER_DIR LABELS HOST PORT INVITED_ID CASE
CASE: old-magic | flipped-bit | wrong-direction | replay | silent
Prints one JSON line: {"case", "answered": whether any byte came back after the attack}.
"""
import json
import socket
import sys
import time

sys.path.insert(0, sys.argv[1])
import lanpeer  # noqa: E402

labels = lanpeer.Labels.load(sys.argv[2])
host, port, invited = sys.argv[3], int(sys.argv[4]), bytes.fromhex(sys.argv[5])
case = sys.argv[6]
inviting = bytes(range(16))


def connect():
    sock = socket.create_connection((host, port), timeout=10)
    return sock, lanpeer.LanConnection(sock, None, "invite_handshake", lanpeer.PAIR_FRAME_LIMIT, 10.0)


def offer_plaintext():
    secret = bytes([0x42]) * 32
    offer = lanpeer.make_offer(secret, "Attacker", [], labels=labels)
    return lanpeer.body_build(lanpeer.client_message_json({"kind": "offer", "offer": offer}).encode())


def answered(sock):
    sock.settimeout(8)
    try:
        return len(sock.recv(1)) > 0
    except (socket.timeout, ConnectionError):
        return False


def handshake(conn, invitation):
    return lanpeer.pairing_handshake_inviting(conn, inviting, invited, invitation, labels)


def frame(keys, direction, n):
    return lanpeer.seal_frame(keys, direction, lanpeer.pairing_request_id(n), offer_plaintext(), labels,
                              lanpeer.PAIR_FRAME_LIMIT)


result = {"case": case}
if case == "old-magic":
    sock, conn = connect()
    share = lanpeer.PairingShare()
    hello = bytearray(lanpeer.build_hello(inviting, invited, bytes(16), share.reveal, labels))
    hello[0:8] = b"TMPAIR01"
    conn.write_all(bytes(hello))
    result["answered"] = answered(sock)
elif case in ("flipped-bit", "wrong-direction"):
    sock, conn = connect()
    res = handshake(conn, bytes([1]) * 16)
    direction = lanpeer.DIR_RESPONSE if case == "wrong-direction" else lanpeer.DIR_REQUEST
    header, body = frame(res.keys, direction, 0)
    body = bytearray(body)
    if case == "flipped-bit":
        body[5] ^= 0x10
    conn.write_all(header + bytes(body))
    result["answered"] = answered(sock)
    result["code"] = res.code
elif case == "replay":
    # Frame 0 of a first conversation, then the same bytes on a new connection.
    sock1, conn1 = connect()
    res1 = handshake(conn1, bytes([2]) * 16)
    header, body = frame(res1.keys, lanpeer.DIR_REQUEST, 0)
    conn1.write_all(header + body)
    result["first_answered"] = answered(sock1)
    sock1.close()
    sock2, conn2 = connect()
    handshake(conn2, bytes([3]) * 16)
    conn2.write_all(header + body)
    result["answered"] = answered(sock2)
elif case == "silent":
    sock, conn = connect()
    start = time.monotonic()
    sock.settimeout(10)
    try:
        got = sock.recv(1)
    except (socket.timeout, ConnectionError):
        got = b""
    result["answered"] = len(got) > 0
    result["closed_after"] = round(time.monotonic() - start, 2)
print(json.dumps(result), flush=True)
