#!/usr/bin/python3
# Independent reference for the LAN wire format, built on Debian's python3-cryptography:
# reads one JSON job on stdin, writes the derived keys, greeting, header and sealed bodies.
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

job = json.load(sys.stdin)
h = bytes.fromhex
secret, nonce = h(job["secret"]), h(job["nonce"])
labels = {k: v.encode("ascii") for k, v in job["labels"].items()}
version = struct.pack(">I", 15)


def derive(role):
    info = labels["kdf"] + version + labels[role]
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=nonce, info=info).derive(secret)


def mac(key, data):
    m = hmac.HMAC(key, hashes.SHA256())
    m.update(data)
    return m.finalize()


header_key = derive("header")
client_key = derive("client")
server_key = derive("server")
first44 = b"TMLANSYN" + version + nonce
greeting = first44 + mac(header_key, labels["greeting"] + first44)


def seal(direction, key, request_id, aead_nonce, plaintext):
    body_len = len(plaintext) + 16
    fields = request_id + aead_nonce + struct.pack(">Q", body_len)
    auth = labels["frame"] + version + bytes([direction]) + nonce + fields
    header = fields + mac(header_key, auth)
    body = ChaCha20Poly1305(key).encrypt(aead_nonce, plaintext, auth)
    return header, body


req_header, req_body = seal(1, client_key, h(job["request_id"]), h(job["request_nonce"]), h(job["request_plain"]))
resp_header, resp_body = seal(2, server_key, h(job["request_id"]), h(job["response_nonce"]), h(job["response_plain"]))
json.dump({
    "header_key": header_key.hex(), "client_key": client_key.hex(), "server_key": server_key.hex(),
    "greeting": greeting.hex(),
    "request_header": req_header.hex(), "request_body": req_body.hex(),
    "response_header": resp_header.hex(), "response_body": resp_body.hex(),
}, sys.stdout)
