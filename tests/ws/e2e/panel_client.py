"""An independent panel client for the gateway's WebSocket protocol.

It opens the secure session (X25519 + HKDF-SHA256, Ed25519-signed server
hello), seals requests and opens replies, and records the heartbeat pings the
server sends.
"""

import asyncio
import base64
import json
import os
import socket
import time

import websockets
from websockets.frames import Opcode
from websockets.legacy.client import WebSocketClientProtocol
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# A reply's deadline bounds a hung run; a loaded machine answers late, not never.
WAIT = float(os.environ.get("PELMORA_TEST_WAIT", "120"))

LABEL = b"PM-WSv1"
IDENTITY_KEY = "identity"
IDENTIFIER_FIELD = "device_id"


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def unb64(text: str) -> bytes:
    return base64.b64decode(text, validate=True)


def compact(obj) -> str:
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def raw_public(key) -> bytes:
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


class RecordingProtocol(WebSocketClientProtocol):
    """Keeps the arrival time of every ping frame from the server."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.received_pings = []

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode == Opcode.PING:
            self.received_pings.append(time.monotonic())
        return frame


class HandshakeError(Exception):
    pass


class Panel:
    def __init__(self, ws, device_public_key):
        self.ws = ws
        self.device_public_key = device_public_key
        self.tx_seq = 0
        self.rx_seq = 0
        self.c2s = None
        self.s2c = None
        self.server_hello = None
        self.connected_at = time.monotonic()

    @classmethod
    async def connect(cls, url, device_public_key, rcvbuf=None, **kwargs):
        sock = None
        if rcvbuf is not None:
            host, port = url.split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            sock.connect((host, int(port)))
            kwargs["sock"] = sock
        ws = await websockets.connect(url, create_protocol=RecordingProtocol, max_size=None,
                                      ping_interval=None, open_timeout=WAIT, close_timeout=0.5, **kwargs)
        return cls(ws, device_public_key)

    @property
    def pings(self):
        return self.ws.received_pings

    async def close(self):
        await self.ws.close()

    # --- handshake -------------------------------------------------------

    def client_hello(self):
        self._priv = X25519PrivateKey.generate()
        self._nonce_c = os.urandom(16)
        return {"type": "client_hello", "c_pub": b64(raw_public(self._priv.public_key())),
                "nonceC": b64(self._nonce_c)}

    async def handshake(self, hello=None, timeout=WAIT):
        hello = hello or self.client_hello()
        await self.ws.send(json.dumps(hello))
        text = await asyncio.wait_for(self.ws.recv(), timeout)
        self.accept_server_hello(text)
        return self.server_hello

    def accept_server_hello(self, text):
        sh = json.loads(text)
        if sh.get("type") != "server_hello" or sh.get("v") != 1:
            raise HandshakeError(f"not a server hello: {text[:200]}")
        if text != compact(sh):
            raise HandshakeError("server hello is not compact sorted JSON")
        nonce_s = unb64(sh["nonceS"])
        s_pub = unb64(sh["s_pub"])
        sig = unb64(sh["sigDevice"])
        if len(nonce_s) != 16 or len(s_pub) != 32 or len(sig) != 64:
            raise HandshakeError("bad field sizes")
        doc = sh.get(IDENTITY_KEY)
        ident = doc.get(IDENTIFIER_FIELD) if isinstance(doc, dict) else None
        ident = ident.encode() if isinstance(ident, str) else b""
        c_pub = raw_public(self._priv.public_key())
        transcript = LABEL + self._nonce_c + nonce_s + c_pub + s_pub + ident
        # Raises InvalidSignature when the device key did not sign it.
        self.device_public_key.verify(sig, transcript)
        shared = self._priv.exchange(X25519PublicKey.from_public_bytes(s_pub))
        salt = self._nonce_c + nonce_s

        def derive(label):
            return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt,
                        info=LABEL + b"|" + label + b"|" + ident).derive(shared)

        self.s2c = derive(b"server->client")
        self.c2s = derive(b"client->server")
        self.server_hello = sh
        self.transcript = transcript

    # --- sealed messages ---------------------------------------------------

    def seal(self, text, seq=None, aad_seq=None, t="request"):
        if seq is None:
            self.tx_seq += 1
            seq = self.tx_seq
        aad = compact({"seq": seq if aad_seq is None else aad_seq, "t": t, "v": 1}).encode()
        iv = os.urandom(12)
        ct = AESGCM(self.c2s).encrypt(iv, text.encode() if isinstance(text, str) else text, aad)
        return compact({"aad": b64(aad), "ct": b64(ct), "iv": b64(iv), "seq": seq, "v": 1})

    async def send(self, obj):
        await self.ws.send(self.seal(obj if isinstance(obj, str) else json.dumps(obj)))

    async def send_raw(self, text):
        await self.ws.send(text)

    def open(self, text):
        env = json.loads(text)
        if text != compact(env):
            raise AssertionError("envelope is not compact sorted JSON")
        seq = env["seq"]
        assert seq == self.rx_seq + 1, f"server seq {seq} after {self.rx_seq}"
        aad_bytes = unb64(env["aad"])
        aad = json.loads(aad_bytes)
        assert aad["seq"] == seq and aad["v"] == 1
        plain = AESGCM(self.s2c).decrypt(unb64(env["iv"]), unb64(env["ct"]), aad_bytes)
        self.rx_seq = seq
        return aad["t"], plain.decode()

    async def recv(self, timeout=WAIT):
        """The next sealed message as (type, parsed JSON)."""
        text = await asyncio.wait_for(self.ws.recv(), timeout)
        t, plain = self.open(text)
        return t, json.loads(plain)

    async def recv_until(self, pred, timeout=WAIT):
        """Messages up to and including the first one for which pred is true;
        status messages in between are skipped."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise asyncio.TimeoutError()
            t, msg = await self.recv(left)
            if pred(t, msg):
                return t, msg

    async def recv_non_status(self, timeout=WAIT):
        return await self.recv_until(lambda t, m: t != "brain_status_color_msg", timeout)

    async def expect_nothing(self, seconds=0.5):
        """Asserts that no message other than a status message arrives."""
        try:
            t, msg = await self.recv_non_status(seconds)
        except asyncio.TimeoutError:
            return
        raise AssertionError(f"unexpected message {t}: {msg}")

    async def request(self, obj, timeout=WAIT):
        await self.send(obj)
        return await self.recv_non_status(timeout)


def load_device_public_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None).public_key()
