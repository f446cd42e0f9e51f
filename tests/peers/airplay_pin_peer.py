#!/usr/bin/python3
"""A sender's side of PIN pairing and HTTP Digest, written from
docs/airplay-pin-pairing.md with Python integers, hashlib and
python3-cryptography, to check the receiver against code it does not share.

Modes:
  pin     --port P (--pin 1234 | --pin-file F) [--case C] [--count N]
          POST /pair-pin-start (unless --no-start), then the three steps of
          /pair-setup-pin, then /pair-setup and pair-verify with the keys of
          the pairing. Prints one JSON line per pairing and exits 0 when every
          expectation of the case held.
          Cases: ok, bad-proof, pinx, step2-first, step3-first, bad-tag,
          second-step1 (a second step 1 after one pairing must fail),
          verify-only and verify-refused (pair-verify without any setup).
  digest  --challenge 'Digest realm="raop", nonce="..."' --user U
          --password P --method M --uri U [--qop]
          Prints the Authorization header value (RFC 2617).
"""
import argparse
import hashlib
import json
import os
import plistlib
import socket
import sys
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

N_HEX = (
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E075"
    "7767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE8"
    "2918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A"
    "23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA"
    "032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8"
    "E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73")
N = int(N_HEX, 16)
G = 2
N_LEN = 256


def H(*parts):
    h = hashlib.sha1()
    for p in parts:
        h.update(p)
    return h.digest()


def to_bytes(n, pad=0):
    length = max(1, (n.bit_length() + 7) // 8)
    return n.to_bytes(max(length, pad), "big")


def from_bytes(b):
    return int.from_bytes(b, "big")


class Conn:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.cseq = 0
        self.buffer = b""

    def request(self, method, url, body=b"", content_type=None):
        self.cseq += 1
        head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, url, self.cseq)
        if content_type:
            head += "Content-Type: %s\r\n" % content_type
        head += "Content-Length: %d\r\n\r\n" % len(body)
        self.sock.sendall(head.encode() + body)
        return self.read_reply()

    def read_reply(self):
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(self.buffer) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed in body")
            self.buffer += chunk
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return status, lines[0], headers, body

    def plist(self, value):
        return self.request("POST", "/pair-setup-pin", plistlib.dumps(value, fmt=plistlib.FMT_BINARY),
                            "application/x-apple-binary-plist")


def read_pin(args, previous):
    if args.pin:
        return args.pin
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            with open(args.pin_file) as f:
                text = f.read().strip()
            if len(text) == 4 and text != previous:
                return text
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    raise RuntimeError("no PIN shown")


class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


def srp_client(user, pin, salt, B):
    a = from_bytes(os.urandom(32))
    A = pow(G, a, N)
    k = from_bytes(H(to_bytes(N), to_bytes(G, N_LEN)))
    u = from_bytes(H(to_bytes(A, N_LEN), to_bytes(B, N_LEN)))
    x = from_bytes(H(salt, H(user.encode() + b":" + pin.encode())))
    S = pow((B - k * pow(G, x, N)) % N, a + u * x, N)
    Sb = to_bytes(S)
    K = H(Sb, b"\0\0\0\0") + H(Sb, b"\0\0\0\1")
    hn, hg = H(to_bytes(N)), H(to_bytes(G))
    xor = bytes(p ^ q for p, q in zip(hn, hg))
    M1 = H(xor, H(user.encode()), salt, to_bytes(A), to_bytes(B), K)
    M2 = H(to_bytes(A), M1, K)
    return to_bytes(A), M1, M2, K


def aes_key_iv(K):
    key = hashlib.sha512(b"Pair-Setup-AES-Key" + K).digest()[:16]
    iv = bytearray(hashlib.sha512(b"Pair-Setup-AES-IV" + K).digest()[:16])
    return key, iv


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def pair_verify(conn, ed_key, server_ed):
    x_key = X25519PrivateKey.generate()
    x_pub = raw_public(x_key)
    status, _, _, body = conn.request("POST", "/pair-verify", b"\x01\0\0\0" + x_pub + raw_public(ed_key))
    expect(status == 200 and len(body) == 96, "pair-verify step 1 answered %d with %d bytes" % (status, len(body)))
    server_x = body[:32]
    secret = x_key.exchange(X25519PublicKey.from_public_bytes(server_x))
    key = hashlib.sha512(b"Pair-Verify-AES-Key" + secret).digest()[:16]
    iv = hashlib.sha512(b"Pair-Verify-AES-IV" + secret).digest()[:16]
    ctr = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    signature = ctr.update(body[32:96])
    Ed25519PublicKey.from_public_bytes(server_ed).verify(signature, server_x + x_pub)
    mine = ed_key.sign(x_pub + server_x)
    status, _, _, body = conn.request("POST", "/pair-verify", b"\0\0\0\0" + ctr.update(mine))
    expect(status == 200 and body == b"", "pair-verify step 2 answered %d" % status)


def one_pairing(args, previous_pin):
    case = args.case
    conn = Conn(args.port)
    result = {"case": case}
    if case in ("verify-only", "verify-refused"):
        # PIN mode lets a sender verify without any setup; the receiver's
        # program decides on the key.
        setup = Conn(args.port)
        status, _, _, server_ed = setup.request("POST", "/pair-setup", b"\0" * 32)
        expect(status == 200 and len(server_ed) == 32, "pair-setup for the server key")
        ed_key = Ed25519PrivateKey.generate()
        result["client_key"] = raw_public(ed_key).hex()
        if case == "verify-only":
            pair_verify(conn, ed_key, server_ed)
        else:
            x_pub = raw_public(X25519PrivateKey.generate())
            status, _, _, body = conn.request("POST", "/pair-verify", b"\x01\0\0\0" + x_pub + raw_public(ed_key))
            expect(status == 200 and body == b"", "a refused key gets an empty reply")
        return result, previous_pin
    if not args.no_start:
        status, line, _, _ = conn.request("POST", "/pair-pin-start")
        expect(status == 200, "pair-pin-start answered " + line)
    user = args.user
    if case == "step2-first":
        status, line, _, _ = conn.plist({"pk": b"\x02" * 256, "proof": b"\x00" * 20})
        expect(line == "RTSP/1.0 470 Client Authentication Failure", "step 2 first: " + line)
        return result, previous_pin
    if case == "step3-first":
        status, line, _, _ = conn.plist({"epk": b"\x00" * 32, "authTag": b"\x00" * 16})
        expect(line == "RTSP/1.0 470 Client Authentication Failure", "step 3 first: " + line)
        return result, previous_pin
    if case == "pinx":
        status, line, _, _ = conn.plist({"method": "pinx", "user": user})
        expect(status == 470, "method pinx: " + line)
        return result, previous_pin
    pin = read_pin(args, previous_pin)
    result["pin"] = pin
    status, line, headers, body = conn.plist({"method": "pin", "user": user})
    expect(status == 200, "step 1: " + line)
    expect(headers.get("content-type") == "application/x-apple-binary-plist", "step 1 content type")
    reply = plistlib.loads(body)
    salt, B = reply["salt"], reply["pk"]
    expect(len(salt) == 16, "salt of %d bytes" % len(salt))
    A, M1, M2, K = srp_client(user, pin, salt, from_bytes(B))
    result["salt"] = salt.hex()
    if case == "bad-proof":
        bad = bytearray(M1)
        bad[7] ^= 0x01
        status, line, _, _ = conn.plist({"pk": A, "proof": bytes(bad)})
        expect(line == "RTSP/1.0 470 Client Authentication Failure", "bad proof: " + line)
        status, line, _, _ = conn.plist({"pk": A, "proof": M1})
        expect(status == 470, "step 2 after a failed one: " + line)
        return result, pin
    status, line, _, body = conn.plist({"pk": A, "proof": M1})
    expect(status == 200, "step 2: " + line)
    proof = plistlib.loads(body)["proof"]
    expect(proof == M2, "server proof differs")
    result["proof"] = M1.hex()
    key, iv = aes_key_iv(K)
    ed_key = Ed25519PrivateKey.generate()
    iv[15] = (iv[15] + 1) & 0xFF
    sealed = AESGCM(key).encrypt(bytes(iv), raw_public(ed_key), None)
    epk, tag = sealed[:32], sealed[32:]
    result["epk"] = epk.hex()
    if case == "bad-tag":
        tag = bytes([tag[0] ^ 0x80]) + tag[1:]
        status, line, _, _ = conn.plist({"epk": epk, "authTag": tag})
        expect(line == "RTSP/1.0 470 Client Authentication Failure", "changed tag: " + line)
        return result, pin
    status, line, _, body = conn.plist({"epk": epk, "authTag": tag})
    expect(status == 200, "step 3: " + line)
    reply = plistlib.loads(body)
    iv[15] = (iv[15] + 1) & 0xFF
    server_ed = AESGCM(key).decrypt(bytes(iv), reply["epk"] + reply["authTag"], None)
    result["server_key"] = server_ed.hex()
    result["client_key"] = raw_public(ed_key).hex()
    setup = Conn(args.port)
    status, _, _, body = setup.request("POST", "/pair-setup", raw_public(Ed25519PrivateKey.generate()))
    expect(status == 200 and body == server_ed, "the key of /pair-setup differs")
    pair_verify(conn, ed_key, server_ed)
    if case == "second-step1":
        status, line, _, _ = conn.plist({"method": "pin", "user": user})
        expect(status == 470, "a second step 1 with a used random PIN: " + line)
    return result, pin


def digest(args):
    params = {}
    text = args.challenge
    if text.startswith("Digest "):
        text = text[7:]
    for part in text.split(","):
        name, _, value = part.strip().partition("=")
        params[name] = value.strip('"')
    realm, nonce = params["realm"], params["nonce"]
    md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
    ha1 = md5("%s:%s:%s" % (args.user, realm, args.password))
    ha2 = md5("%s:%s" % (args.method, args.uri))
    if args.qop:
        cnonce, nc = "0a4f113b", "00000001"
        response = md5("%s:%s:%s:%s:auth:%s" % (ha1, nonce, nc, cnonce, ha2))
        print('Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%s, '
              'cnonce="%s", response="%s"' % (args.user, realm, nonce, args.uri, nc, cnonce, response))
    else:
        response = md5("%s:%s:%s" % (ha1, nonce, ha2))
        print('Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"'
              % (args.user, realm, nonce, args.uri, response))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["pin", "digest"])
    parser.add_argument("--port", type=int)
    parser.add_argument("--pin")
    parser.add_argument("--pin-file")
    parser.add_argument("--no-start", action="store_true")
    parser.add_argument("--case", default="ok")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--user", default="AA:BB:CC:DD:EE:FF")
    parser.add_argument("--challenge")
    parser.add_argument("--password")
    parser.add_argument("--method", default="SETUP")
    parser.add_argument("--uri", default="rtsp://127.0.0.1/1")
    parser.add_argument("--qop", action="store_true")
    args = parser.parse_args()
    if args.mode == "digest":
        return digest(args)
    pin = None
    try:
        for _ in range(args.count):
            result, pin = one_pairing(args, pin)
            print(json.dumps(result), flush=True)
    except Failed as failure:
        print("FAILED: %s" % failure, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
