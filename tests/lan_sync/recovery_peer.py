#!/usr/bin/env python3
"""A recovery end of the independent peer's primitives (channel secret, greeting, frames,
links), for the namespace tests: it asks a member for its view, or answers one member's
probe, one JSON line per outcome on stdout. Views carry the group secret: only checked
facts are printed, never a view.

  ask HOST PORT TARGET SECRET_HEX --me DEVICE PEER NAME --listen-port N [--no-term-invitation]
  listen PORT SECRET_HEX --me DEVICE PEER NAME --seconds S
  --labels FILE --recovery-label TEXT come first.
"""
import json, os, socket, sys, time

sys.path.insert(0, os.environ["LAN_PEER_DIR"])
import lanpeer as lp  # noqa: E402

HEX = set("0123456789abcdefABCDEF")


def out(**fields):
    try:
        print(json.dumps(fields), flush=True)
    except BrokenPipeError:  # the test has stopped reading
        os._exit(0)


def is_id(text):
    return isinstance(text, str) and len(text) == 32 and set(text) <= HEX


def check_member(m):
    return (isinstance(m, dict) and list(m) == ["deviceId", "peerId", "name", "addresses"] and is_id(m["deviceId"])
            and is_id(m["peerId"]) and isinstance(m["name"], str) and m["name"] != ""
            and isinstance(m["addresses"], list) and len(m["addresses"]) <= 8)


VIEW_KEYS = ["group", "member", "port", "enabled", "attached", "term", "following", "members", "connectedCount",
             "invitation", "scope", "interval"]


def check_view(v, labels):
    """The checks every received view passes; returns an error code or None."""
    if not isinstance(v, dict) or list(v) != VIEW_KEYS:
        return "SYNC_INVALID_MESSAGE"
    if not check_member(v["member"]):
        return "SYNC_INVALID_PEER"
    g = v["group"]
    if not (isinstance(v["port"], int) and 0 < v["port"] < 65536 and isinstance(g, str) and len(g) == 64
            and set(g) <= HEX and v["interval"] in (3, 5, 10) and len(v["members"]) <= 256):
        return "SYNC_RECOVERY_INVALID"
    if not all(check_member(m) for m in v["members"]):
        return "SYNC_INVALID_PEER"
    ids = [m["deviceId"] for m in v["members"]]
    peers = [m["peerId"] for m in v["members"]]
    if len(set(ids)) != len(ids) or len(set(peers)) != len(peers) or not 0 <= v["connectedCount"] <= 256:
        return "SYNC_RECOVERY_INVALID"
    term, following = v["term"], v["following"]
    if term is not None and following is not None:
        return "SYNC_RECOVERY_INVALID"
    if following is not None and (following["round"] == 0 or following["leader"] == v["member"]["deviceId"]):
        return "SYNC_RECOVERY_INVALID"
    if term is None:
        return "SYNC_RECOVERY_INVALID" if v["invitation"] is not None else None
    if term["round"] == 0 or term["leader"] != v["member"]["deviceId"] or v["invitation"] is None:
        return "SYNC_RECOVERY_INVALID"
    if lp.room_identity(v["invitation"], labels) != g:
        return "SYNC_AUTH_FAILED"
    return None


def own_view(group, me, port, invitation=None):
    device, peer, name = me
    return {"group": group, "member": {"deviceId": device, "peerId": peer, "name": name, "addresses": []},
            "port": port, "enabled": True, "attached": False, "term": None, "following": None, "members": [],
            "connectedCount": 0, "invitation": invitation, "scope": lp.default_scope(), "interval": 5}


def send(conn, keys, direction, request_id, message, labels):
    body = lp.body_build(json.dumps(message, separators=(",", ":")).encode())
    header, sealed = lp.seal_frame(keys, direction, request_id, body, labels)
    conn.write_all(header + sealed)


def receive(conn, keys, direction, expected, labels):
    header = conn.read_exact(lp.HEADER_LEN)
    request_id, nonce, length = lp.verify_header(keys, direction, header, expected, labels)
    if length > 262144:
        raise lp.LanError("SYNC_MESSAGE_TOO_LARGE")
    plain = lp.open_body(keys, direction, request_id, nonce, conn.read_exact(length), labels, length)
    text, attachment = lp.body_split(plain)
    if attachment is not None:
        raise lp.LanError("SYNC_INVALID_MESSAGE")
    message = json.loads(text)
    if not isinstance(message, dict) or list(message) != ["target", "view"]:
        raise lp.LanError("SYNC_INVALID_MESSAGE")
    return request_id, message


def code_of(exc):
    return exc.args[0] if isinstance(exc, lp.LanError) and exc.args else type(exc).__name__


def ask(argv, labels, me, listen_port, no_term_invitation):
    host, port, target, secret_hex = argv[0], int(argv[1]), argv[2], argv[3]
    secret = lp.parse_recovery_secret_hex(secret_hex)
    group = lp.room_identity_of_secret(secret, labels)
    sock = socket.create_connection((host, port), timeout=2)
    conn = lp.LanConnection(sock, label="group_recovery")
    conn.set_deadline(2.0)
    try:
        greeting = conn.read_exact(lp.GREETING_LEN)
        keys = lp.check_greeting(lp.recovery_channel_secret(secret, labels), greeting, labels)
        invitation = None
        if no_term_invitation:  # a link without a term: the listener must not answer
            invitation = lp.format_invitation_link(host, port, secret)
        request_id = os.urandom(16)
        send(conn, keys, lp.DIR_REQUEST, request_id, {"target": target,
                                                       "view": own_view(group, me, listen_port, invitation)}, labels)
        _, answer = receive(conn, keys, lp.DIR_RESPONSE, request_id, labels)
    except Exception as exc:  # noqa: BLE001 - every failure is an outcome here
        return out(event="asked", error=code_of(exc))
    finally:
        conn.close()
    v = answer["view"]
    error = check_view(v, labels)
    if answer["target"] != me[0] or v["member"]["deviceId"] != target:
        error = error or "SYNC_AUTH_FAILED"
    out(event="asked", error=error, leader=(v["term"] or {}).get("leader"), round=(v["term"] or {}).get("round"),
        connectedCount=v["connectedCount"], enabled=v["enabled"], members=sorted(m["deviceId"] for m in v["members"]),
        group=v["group"] == group)


def listen(argv, labels, me, seconds):
    port, secret = int(argv[0]), lp.parse_recovery_secret_hex(argv[1])
    group = lp.room_identity_of_secret(secret, labels)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", port))
    server.listen(16)
    server.settimeout(0.2)
    out(event="listening", port=port)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            sock, (ip, _) = server.accept()
        except socket.timeout:
            continue
        conn = lp.LanConnection(sock, label="group_recovery")
        conn.set_deadline(2.0)
        try:
            keys = lp.derive_session_keys(lp.recovery_channel_secret(secret, labels), os.urandom(32), labels)
            conn.write_all(lp.build_greeting(keys, labels))
            request_id, message = receive(conn, keys, lp.DIR_REQUEST, None, labels)
            v = message["view"]
            error = check_view(v, labels)
            if error is None and (message["target"] != me[0] or v["group"] != group):
                error = "SYNC_AUTH_FAILED"
            if error is None:
                send(conn, keys, lp.DIR_RESPONSE, request_id,
                     {"target": v["member"]["deviceId"], "view": own_view(group, me, port)}, labels)
            out(event="probed", error=error, by=v["member"]["deviceId"], term=v["term"] is not None,
                enabled=v["enabled"])
        except Exception as exc:  # noqa: BLE001
            out(event="probed", error=code_of(exc))
        finally:
            conn.close()


def main():
    args = sys.argv[1:]
    opts = {}
    positional = []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--me":
            opts["me"] = tuple(args[i + 1:i + 4]); i += 4
        elif a in ("--labels", "--recovery-label", "--listen-port", "--seconds"):
            opts[a] = args[i + 1]; i += 2
        elif a == "--no-term-invitation":
            opts[a] = True; i += 1
        else:
            positional.append(a); i += 1
    given = lp.Labels.load(opts["--labels"]).as_dict()
    given["recovery"] = opts["--recovery-label"]
    labels = lp.Labels(**given)
    mode = positional.pop(0)
    if mode == "ask":
        ask(positional, labels, opts["me"], int(opts.get("--listen-port", "1")), "--no-term-invitation" in opts)
    else:
        listen(positional, labels, opts["me"], float(opts.get("--seconds", "30")))


if __name__ == "__main__":
    main()
