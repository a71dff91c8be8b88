"""Writes ZIP archives byte by byte, independently of the reader under test.

Usage: zip_writer.py MANIFEST.json OUT.zip

The manifest is {"password": text, "entries": [entry, ...]}; an entry is
{"name": text (may hold any character, NUL too), "data_file": path,
 "method": 0 (stored) or 8 (deflated), and for WinZip AES encryption
 "aes": {"strength": 1|2|3 (AES-128/192/256), "version": 1|2 (AE-1/AE-2),
         "tamper": flip one cipher text byte, "bad_crc": store a wrong CRC}}.
Entries without "aes" are written plain.
"""

import hashlib
import hmac
import json
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ROUNDS = 1000
CODE_BYTES = 10
DOS_TIME = 0
DOS_DATE = (1 << 5) | 1  # 1980-01-01


def aes_ctr_le(key, data):
    # The counter is a 128-bit little-endian number starting at 1, which no
    # standard CTR mode offers: encrypt the counter blocks with ECB and XOR.
    blocks = (len(data) + 15) // 16
    counters = b"".join((i + 1).to_bytes(16, "little") for i in range(blocks))
    encryptor = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    stream = encryptor.update(counters) + encryptor.finalize()
    out = int.from_bytes(data, "little") ^ int.from_bytes(stream[: len(data)], "little")
    return out.to_bytes(len(data), "little")


def compress(method, data):
    if method == 0:
        return data
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def encrypt(password, aes, body, salt):
    key_len = {1: 16, 2: 24, 3: 32}[aes["strength"]]
    derived = hashlib.pbkdf2_hmac("sha1", password, salt, ROUNDS, 2 * key_len + 2)
    enc_key, mac_key, verifier = derived[:key_len], derived[key_len : 2 * key_len], derived[2 * key_len :]
    cipher = aes_ctr_le(enc_key, body)
    code = hmac.new(mac_key, cipher, hashlib.sha1).digest()[:CODE_BYTES]
    if aes.get("tamper") and cipher:
        cipher = bytes([cipher[0] ^ 1]) + cipher[1:]
    return salt + verifier + cipher + code


def entry_record(index, password, entry):
    name = entry["name"].encode("utf-8")
    with open(entry["data_file"], "rb") as f:
        data = f.read()
    method = entry.get("method", 0)
    body = compress(method, data)
    crc = zlib.crc32(data)
    flags = 0x800  # UTF-8 name
    aes = entry.get("aes")
    if aes is None:
        return dict(name=name, flags=flags, method=method, crc=crc, usize=len(data), payload=body,
                    extra=b"", needed=20)
    salt_len = {1: 8, 2: 12, 3: 16}[aes["strength"]]
    salt = hashlib.sha256(b"salt%d" % index).digest()[:salt_len]
    payload = encrypt(password, aes, body, salt)
    if aes["version"] == 2:
        crc = 0
    if aes.get("bad_crc"):
        crc ^= 0x5A5A5A5A
    extra = struct.pack("<HHH2sBH", 0x9901, 7, aes["version"], b"AE", aes["strength"], method)
    return dict(name=name, flags=flags | 1, method=99, crc=crc, usize=len(data), payload=payload,
                extra=extra, needed=51)


def main():
    with open(sys.argv[1], "rb") as f:
        manifest = json.load(f)
    password = manifest.get("password", "").encode("utf-8")
    out = bytearray()
    central = bytearray()
    for i, entry in enumerate(manifest["entries"]):
        r = entry_record(i, password, entry)
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, r["needed"], r["flags"], r["method"], DOS_TIME,
                           DOS_DATE, r["crc"], len(r["payload"]), r["usize"], len(r["name"]), len(r["extra"]))
        out += r["name"] + r["extra"] + r["payload"]
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 63, r["needed"], r["flags"],
                               r["method"], DOS_TIME, DOS_DATE, r["crc"], len(r["payload"]), r["usize"],
                               len(r["name"]), len(r["extra"]), 0, 0, 0, 0o100644 << 16, offset)
        central += r["name"] + r["extra"]
    count = len(manifest["entries"])
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), len(out), 0)
    with open(sys.argv[2], "wb") as f:
        f.write(bytes(out + central + end))


if __name__ == "__main__":
    main()
