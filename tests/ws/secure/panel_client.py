#!/usr/bin/python3
"""A panel's side of the secure session, written from the protocol text alone
(Python cryptography), for the interoperability test. Two steps, each reading
a JSON object from the file named by argv[2] and printing one JSON object:
  hello    -> {"hello", "priv", "nonce_c"}
  session  {priv, nonce_c, server_hello, device_pub, server_envelope, reply}
           -> {"opened", "envelope", "identifier"}"""
import base64
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def b64(b):
    return base64.b64encode(b).decode()


def unb64(s):
    return base64.b64decode(s, validate=True)


RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)


def hello():
    priv = x25519.X25519PrivateKey.generate()
    nonce_c = os.urandom(16)
    c_pub = priv.public_key().public_bytes(**RAW)
    raw_priv = priv.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                  serialization.NoEncryption())
    return {"hello": json.dumps({"type": "client_hello", "c_pub": b64(c_pub), "nonceC": b64(nonce_c)}),
            "priv": raw_priv.hex(), "nonce_c": nonce_c.hex()}


def session(inp):
    priv = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(inp["priv"]))
    nonce_c = bytes.fromhex(inp["nonce_c"])
    c_pub = priv.public_key().public_bytes(**RAW)
    sh = json.loads(inp["server_hello"])
    assert sh["type"] == "server_hello" and sh["v"] == 1
    nonce_s, s_pub = unb64(sh["nonceS"]), unb64(sh["s_pub"])
    ident = sh["identity"].get("device_id", "") if isinstance(sh["identity"], dict) else ""
    ident = ident.encode() if isinstance(ident, str) else b""
    transcript = b"PM-WSv1" + nonce_c + nonce_s + c_pub + s_pub + ident
    device = ed25519.Ed25519PublicKey.from_public_bytes(bytes.fromhex(inp["device_pub"]))
    device.verify(unb64(sh["sigDevice"]), transcript)  # raises when it does not verify
    shared = priv.exchange(x25519.X25519PublicKey.from_public_bytes(s_pub))

    def key(label):
        return HKDF(hashes.SHA256(), 32, nonce_c + nonce_s, b"PM-WSv1|" + label + b"|" + ident).derive(shared)

    s2c, c2s = key(b"server->client"), key(b"client->server")
    env = json.loads(inp["server_envelope"])
    aad = unb64(env["aad"])
    assert json.loads(aad)["seq"] == env["seq"] == 1
    opened = AESGCM(s2c).decrypt(unb64(env["iv"]), unb64(env["ct"]), aad).decode()

    aad = json.dumps({"seq": 1, "t": "request", "v": 1}, separators=(",", ":")).encode()
    iv = os.urandom(12)
    ct = AESGCM(c2s).encrypt(iv, inp["reply"].encode(), aad)
    sealed = json.dumps({"aad": b64(aad), "ct": b64(ct), "iv": b64(iv), "seq": 1, "v": 1})
    return {"opened": opened, "envelope": sealed, "identifier": ident.decode()}


if __name__ == "__main__":
    with open(sys.argv[2]) as f:
        data = json.load(f)
    print(json.dumps(hello() if sys.argv[1] == "hello" else session(data)))
