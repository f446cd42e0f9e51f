#!/usr/bin/python3
"""A test sender for VelvaneDst's AirPlay receiver, written from
docs/airplay-protocol.md alone (socket, plistlib, hashlib and
python3-cryptography; nothing of the receiver's code).

Every result is one JSON object per line on stdout, {"event": NAME, ...};
diagnostics go to stderr. Exit status 0 when the run went as asked, 1 when a
step failed (a "failed" event says which), 2 for bad arguments.

Subcommands: pair, session, play, reverse, photo, info, pin, digest,
selftest. Options for the hostile cases (a flipped signature byte, verify
without setup, key lengths, ...) are listed by --help of each subcommand.

Traffic goes only where --host points; the tests run it on loopback inside a
network namespace of their own.
"""

import argparse
import hashlib
import json
import os
import plistlib
import select
import socket
import struct
import sys
import threading
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

NTP_EPOCH_OFFSET = 2208988800  # seconds from 1900 to 1970
RAW = serialization.Encoding.Raw
RAW_PUB = serialization.PublicFormat.Raw

_print_lock = threading.Lock()


def emit(event, **fields):
    """One JSON line on stdout; bytes become lower-case hex."""
    record = {"event": event}
    record.update(fields)
    with _print_lock:
        sys.stdout.write(json.dumps(to_json(record), sort_keys=True) + "\n")
        sys.stdout.flush()


def log(text):
    with _print_lock:
        sys.stderr.write("airplay_sender: %s\n" % text)
        sys.stderr.flush()


def to_json(value):
    """Plist values as JSON: data as {"data": hex}, the rest as they are."""
    if isinstance(value, (bytes, bytearray)):
        return {"data": bytes(value).hex()}
    if isinstance(value, dict):
        return {str(k): to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    if isinstance(value, float) and (value != value or value in (float("inf"), float("-inf"))):
        return str(value)
    return value


class Failed(Exception):
    """A step did not go as the protocol says; the message names it."""


# ---------------------------------------------------------------------------
# Clocks

def ntp_now(epoch_1900=True, offset=0.0):
    """The current time as NTP 32.32, from 1900 (or 1970), plus offset s."""
    now = time.time() + offset
    seconds = int(now)
    fraction = int((now - seconds) * (1 << 32)) & 0xFFFFFFFF
    if epoch_1900:
        seconds += NTP_EPOCH_OFFSET
    return ((seconds & 0xFFFFFFFF) << 32) | fraction


# ---------------------------------------------------------------------------
# Ciphers and key derivations (sections 2, 3, 6.2, 7.1 of the document)

def sha512_16(*parts):
    digest = hashlib.sha512()
    for part in parts:
        digest.update(part)
    return digest.digest()[:16]


def verify_cipher(secret):
    """The pair-verify AES-128-CTR key and IV from the X25519 secret."""
    return sha512_16(b"Pair-Verify-AES-Key", secret), sha512_16(b"Pair-Verify-AES-IV", secret)


def ctr_apply(key, iv, data, skip=0):
    """AES-128-CTR over data after `skip` key-stream bytes."""
    ctx = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    if skip:
        ctx.update(b"\0" * skip)
    return ctx.update(data) + ctx.finalize()


def session_key(ekey, secret, old_client=False):
    """The media key K: SHA-512(K0 || S)[0..16], or K0 for old clients."""
    return bytes(ekey[:16]) if old_client else sha512_16(ekey, secret)


def audio_encrypt(key, iv, payload):
    """Each packet on its own: whole blocks AES-128-CBC from the IV, the
    tail of length mod 16 in clear."""
    whole = len(payload) - len(payload) % 16
    if whole == 0:
        return bytes(payload)
    ctx = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return ctx.update(bytes(payload[:whole])) + ctx.finalize() + bytes(payload[whole:])


def mirror_keys(key, stream_id):
    text = str(stream_id).encode("ascii")
    return (sha512_16(b"AirPlayStreamKey", text, key), sha512_16(b"AirPlayStreamIV", text, key))


class MirrorCipher:
    """One continuous AES-128-CTR key stream over all video payloads."""

    def __init__(self, key, stream_id):
        k, iv = mirror_keys(key, stream_id)
        self._ctx = Cipher(algorithms.AES(k), modes.CTR(iv)).encryptor()

    def encrypt(self, data):
        return self._ctx.update(bytes(data))


# ---------------------------------------------------------------------------
# RTSP / HTTP client

class Reply:
    def __init__(self, protocol, status, reason, headers, body):
        self.protocol, self.status, self.reason = protocol, status, reason
        self.headers, self.body = headers, body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def summary(self):
        return {"status": self.status, "reason": self.reason, "protocol": self.protocol,
                "headers": {k: v for k, v in self.headers}, "body_length": len(self.body)}


class Connection:
    """One TCP connection to the receiver's port; requests and replies in
    order, every wait bounded by `timeout`."""

    def __init__(self, host, port, timeout=5.0, source=None):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect((host, port))
        self.timeout = timeout
        self.host = host
        self.cseq = 0
        self.buffer = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def local_address(self):
        return self.sock.getsockname()[0]

    def send_raw(self, data, chunk=0):
        if chunk <= 0:
            self.sock.sendall(data)
            return
        for start in range(0, len(data), chunk):
            self.sock.sendall(data[start:start + chunk])

    def build(self, method, url, headers=None, body=b"", protocol="RTSP/1.0", cseq=True):
        lines = ["%s %s %s" % (method, url, protocol)]
        if cseq and protocol.startswith("RTSP"):
            self.cseq += 1
            lines.append("CSeq: %d" % self.cseq)
        for name, value in (headers or []):
            lines.append("%s: %s" % (name, value))
        if body or method in ("POST", "PUT", "SETUP", "SET_PARAMETER", "GET_PARAMETER",
                              "TEARDOWN"):
            lines.append("Content-Length: %d" % len(body))
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body

    def request(self, method, url, headers=None, body=b"", protocol="RTSP/1.0", cseq=True,
                timeout=None):
        self.send_raw(self.build(method, url, headers, body, protocol, cseq))
        return self.read_reply(timeout)

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("reply time-out")
        self.sock.settimeout(remaining)
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed by the receiver")
        self.buffer += data

    def read_message(self, timeout=None):
        """A head and its Content-Length body: (first line, headers, body)."""
        deadline = time.monotonic() + (timeout if timeout is not None else self.timeout)
        while b"\r\n\r\n" not in self.buffer:
            if len(self.buffer) > 65536:
                raise Failed("head over 64 KiB")
            self._fill(deadline)
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value)
        while len(self.buffer) < length:
            self._fill(deadline)
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return lines[0], headers, body

    def read_reply(self, timeout=None):
        first, headers, body = self.read_message(timeout)
        parts = first.split(" ", 2)
        if len(parts) < 2 or not parts[1].isdigit():
            raise Failed("not a status line: %r" % first[:80])
        return Reply(parts[0], int(parts[1]), parts[2] if len(parts) > 2 else "", headers, body)

    def closed_by_peer(self, wait=2.0):
        """True when the receiver closes (or resets) within `wait` seconds."""
        deadline = time.monotonic() + wait
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            ready, _, _ = select.select([self.sock], [], [], remaining)
            if not ready:
                return False
            try:
                data = self.sock.recv(4096)
            except (ConnectionResetError, BrokenPipeError):
                return True
            except socket.timeout:
                return False
            if not data:
                return True
            self.buffer += data


# ---------------------------------------------------------------------------
# Pairing (section 2)

class Pairing:
    """The sender's side of /pair-setup and /pair-verify on one connection."""

    def __init__(self, conn):
        self.conn = conn
        self.ed = ed25519.Ed25519PrivateKey.generate()
        self.ed_public = self.ed.public_key().public_bytes(RAW, RAW_PUB)
        self.server_ed = None
        self.exchanges = []  # (our X25519 key, their X25519 key, secret) per step one
        self.secret = None

    def post(self, url, body):
        return self.conn.request("POST", url, [("Content-Type", "application/octet-stream")], body)

    def setup(self, length=32):
        body = (self.ed_public * 2)[:length] if length <= 64 else os.urandom(length)
        reply = self.post("/pair-setup", body)
        if len(reply.body) == 32:
            self.server_ed = reply.body
        emit("pair_setup", status=reply.status, body_length=len(reply.body),
             server_public_key=reply.body if len(reply.body) == 32 else None)
        return reply

    def step_one(self, first_byte=1, length=68):
        x = x25519.X25519PrivateKey.generate()
        x_public = x.public_key().public_bytes(RAW, RAW_PUB)
        body = (bytes([first_byte, 0, 0, 0]) + x_public + self.ed_public + os.urandom(64))[:length]
        reply = self.post("/pair-verify", body)
        fields = {"status": reply.status, "body_length": len(reply.body)}
        if len(reply.body) == 96:
            server_x = reply.body[:32]
            secret = x.exchange(x25519.X25519PublicKey.from_public_bytes(server_x))
            key, iv = verify_cipher(secret)
            signature = ctr_apply(key, iv, reply.body[32:96])
            ok = False
            if self.server_ed is not None:
                try:
                    ed25519.Ed25519PublicKey.from_public_bytes(self.server_ed).verify(
                        signature, server_x + x_public)
                    ok = True
                except InvalidSignature:
                    ok = False
            self.exchanges.append((x, x_public, server_x, secret))
            fields.update(server_x25519=server_x, signature_verified=ok)
        emit("pair_verify_1", **fields)
        return reply

    def step_two(self, against=-1, flip=None, length=68, first_byte=0):
        if not self.exchanges:
            raise Failed("step two without a step one")
        _, x_public, server_x, secret = self.exchanges[against]
        signature = self.ed.sign(x_public + server_x)
        key, iv = verify_cipher(secret)
        sealed = bytearray(ctr_apply(key, iv, signature, skip=64))
        if flip is not None:
            sealed[flip % 64] ^= 0x01
        body = (bytes([first_byte, 0, 0, 0]) + bytes(sealed))[:length]
        reply = self.post("/pair-verify", body)
        closed = self.conn.closed_by_peer(1.0)
        emit("pair_verify_2", status=reply.status, body_length=len(reply.body), closed=closed)
        if reply.status == 200 and not closed and flip is None:
            self.secret = secret
        return reply, closed


def pair_fully(conn):
    """The normal handshake; the X25519 secret, or Failed."""
    pairing = Pairing(conn)
    if pairing.setup().status != 200 or pairing.server_ed is None:
        raise Failed("pair-setup")
    reply = pairing.step_one()
    if len(reply.body) != 96 or not pairing.exchanges:
        raise Failed("pair-verify step one")
    _, closed = pairing.step_two()
    if closed or pairing.secret is None:
        raise Failed("pair-verify step two")
    return pairing


# ---------------------------------------------------------------------------
# Timing responder and control port (sections 5 and 6.3)

def udp_socket(host, port=0):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))
    return sock


class TimingResponder(threading.Thread):
    """Answers every timing request with this clock plus `offset` seconds."""

    def __init__(self, host, offset=0.0, silent=False, port=0):
        super().__init__(daemon=True)
        self.sock = udp_socket(host, port)
        self.port = self.sock.getsockname()[1]
        self.offset, self.silent = offset, silent
        self.requests = 0
        self.stop_flag = threading.Event()

    def run(self):
        while not self.stop_flag.is_set():
            ready, _, _ = select.select([self.sock], [], [], 0.1)
            if not ready:
                continue
            try:
                data, source = self.sock.recvfrom(2048)
            except OSError:
                continue
            received = ntp_now(offset=self.offset)
            if len(data) < 32 or data[1] & 0x7F != 0x52:
                continue
            self.requests += 1
            if self.silent:
                continue
            reply = (bytes([0x80, 0xD3, 0x00, 0x07]) + b"\0" * 4 + data[24:32] +
                     struct.pack(">QQ", received, ntp_now(offset=self.offset)))
            try:
                self.sock.sendto(reply, source)
            except OSError:
                pass

    def stop(self):
        self.stop_flag.set()
        self.join(2)
        self.sock.close()


class ControlPort(threading.Thread):
    """The sender's control socket: records resend requests and answers them
    with the stored packets (unless told not to)."""

    def __init__(self, host, answer=True, port=0):
        super().__init__(daemon=True)
        self.sock = udp_socket(host, port)
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        self.sent = {}  # sequence number -> the data packet as first sent
        self.lock = threading.Lock()
        self.requests = []
        self.counter = 0
        self.stop_flag = threading.Event()

    def remember(self, seq, packet):
        with self.lock:
            self.sent[seq] = packet
            if len(self.sent) > 1024:
                self.sent.pop(next(iter(self.sent)))

    def run(self):
        while not self.stop_flag.is_set():
            ready, _, _ = select.select([self.sock], [], [], 0.1)
            if not ready:
                continue
            try:
                data, source = self.sock.recvfrom(2048)
            except OSError:
                continue
            if len(data) < 8 or data[1] & 0x7F != 0x55:
                continue
            _, first, count = struct.unpack(">HHH", data[2:8])
            self.requests.append((first, count))
            emit("resend_request", first=first, count=count)
            if not self.answer:
                continue
            for k in range(min(count, 256)):
                seq = (first + k) & 0xFFFF
                with self.lock:
                    packet = self.sent.get(seq)
                if packet is None:
                    continue
                self.counter = (self.counter + 1) & 0xFFFF
                resent = bytes([0x80, 0xD6]) + struct.pack(">H", self.counter) + packet
                try:
                    self.sock.sendto(resent, source)
                    emit("retransmitted", seq=seq)
                except OSError:
                    pass

    def stop(self):
        self.stop_flag.set()
        self.join(2)
        self.sock.close()


# ---------------------------------------------------------------------------
# Audio (section 6)

PACKET_MAGIC = b"VLAPKT1\0"


def read_packet_file(path):
    """The packet tool's file: (ct, frames per packet, [payload, ...]).

    Layout: the 8 bytes "VLAPKT1\\0", ct (u8), 3 zero bytes, frames per packet
    (u32), packet count (u32), then per packet its length (u32) and bytes;
    all big-endian."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 20 or data[:8] != PACKET_MAGIC:
        raise Failed("not a packet file: %s" % path)
    ct = data[8]
    fpp, count = struct.unpack(">II", data[12:20])
    packets, at = [], 20
    for _ in range(count):
        if at + 4 > len(data):
            raise Failed("packet file cut short")
        (n,) = struct.unpack(">I", data[at:at + 4])
        packets.append(data[at + 4:at + 4 + n])
        at += 4 + n
    if at != len(data) or any(len(p) == 0 for p in packets):
        raise Failed("packet file has a bad length")
    return ct, fpp, packets


def write_packet_file(path, ct, fpp, packets):
    with open(path, "wb") as f:
        f.write(PACKET_MAGIC + bytes([ct, 0, 0, 0]) + struct.pack(">II", fpp, len(packets)))
        for p in packets:
            f.write(struct.pack(">I", len(p)) + p)


def pcm_packets(path, frames):
    """ct 1: raw 16-bit little-endian stereo cut into `frames`-frame packets."""
    with open(path, "rb") as f:
        data = f.read()
    size = frames * 4
    return [data[i:i + size] for i in range(0, len(data) - size + 1, size)]


def rtp_packet(seq, timestamp, ssrc, payload, first=False):
    return struct.pack(">BBHII", 0x80, 0xE0 if first else 0x60, seq & 0xFFFF,
                       timestamp & 0xFFFFFFFF, ssrc) + payload


def sync_packet(now_timestamp, ntp_time, next_timestamp, first=False):
    return struct.pack(">BBHIQI", 0x90 if first else 0x80, 0xD4, 0x0007,
                       now_timestamp & 0xFFFFFFFF, ntp_time, next_timestamp & 0xFFFFFFFF)


class AudioSender:
    def __init__(self, host, data_port, control_port_remote, control, key, iv, ct, fpp, packets,
                 args):
        self.sock = udp_socket(host)
        self.data_addr = (host, data_port)
        self.control_addr = (host, control_port_remote)
        self.control, self.key, self.iv = control, key, iv
        self.ct, self.fpp, self.packets, self.args = ct, fpp, packets, args

    def run(self):
        args = self.args
        drop = set(args.drop or [])
        seq = args.first_seq & 0xFFFF
        timestamp = args.first_timestamp & 0xFFFFFFFF
        ssrc = 0x5E11DE12
        interval = self.fpp / 44100.0 if args.pace else 0.0
        latency = 11025
        last_sync = 0.0
        started = time.monotonic()
        for index, payload in enumerate(self.packets):
            now = time.monotonic()
            if index == 0 or now - last_sync >= 1.0:
                sync = sync_packet(timestamp - latency, ntp_now(), timestamp, first=index == 0)
                self.control.sock.sendto(sync, self.control_addr)
                last_sync = now
            sealed = audio_encrypt(self.key, self.iv, payload)
            packet = rtp_packet(seq, timestamp, ssrc, sealed, first=index == 0)
            self.control.remember(seq, packet)
            digest = hashlib.sha256(sealed).hexdigest()
            if index in drop:
                emit("audio_dropped", index=index, seq=seq)
            else:
                self.sock.sendto(packet, self.data_addr)
            emit("audio_packet", index=index, seq=seq, rtp=timestamp, length=len(sealed),
                 sha256=digest, plain_sha256=hashlib.sha256(payload).hexdigest())
            seq = (seq + 1) & 0xFFFF
            timestamp = (timestamp + self.fpp) & 0xFFFFFFFF
            if interval:
                delay = started + (index + 1) * interval - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        self.sock.close()
        emit("audio_sent", packets=len(self.packets), dropped=len(drop))


# ---------------------------------------------------------------------------
# Mirroring (section 7)

def split_nal_units(stream):
    """Annex-B bytes into NAL units (without their start codes)."""
    units, i, n = [], 0, len(stream)
    starts = []
    while i + 3 <= n:
        if stream[i] == 0 and stream[i + 1] == 0 and stream[i + 2] == 1:
            starts.append(i + 3)
            i += 3
        else:
            i += 1
    for k, start in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else n
        # A 4-byte start code leaves one zero before the next 3-byte one;
        # trailing zeros belong to no NAL unit.
        while end > start and stream[end - 1] == 0:
            end -= 1
        if end > start:
            units.append(bytes(stream[start:end]))
    return units


def nal_type(unit, hevc):
    return (unit[0] >> 1) & 0x3F if hevc else unit[0] & 0x1F


def is_vcl(unit, hevc):
    t = nal_type(unit, hevc)
    return t < 32 if hevc else t in (1, 2, 3, 4, 5)


def first_slice(unit, hevc):
    header = 2 if hevc else 1
    return len(unit) > header and unit[header] & 0x80 != 0


def access_units(stream, hevc):
    """NAL units grouped into access units: a new one at each delimiter, or,
    without delimiters, at the first slice of a picture (parameter sets and
    SEI before it join it)."""
    units = split_nal_units(stream)
    aud = 35 if hevc else 9
    has_aud = any(nal_type(u, hevc) == aud for u in units)
    groups, current, seen_vcl = [], [], False
    for unit in units:
        t = nal_type(unit, hevc)
        if has_aud:
            start = t == aud
        else:
            start = seen_vcl and (not is_vcl(unit, hevc) or first_slice(unit, hevc))
            if start and not is_vcl(unit, hevc):
                seen_vcl = False
        if start and current:
            groups.append(current)
            current = []
            seen_vcl = False
        current.append(unit)
        if is_vcl(unit, hevc):
            seen_vcl = True
    if current:
        groups.append(current)
    return [g for g in groups if any(is_vcl(u, hevc) for u in g)]


def parameter_sets(units, hevc):
    wanted = (32, 33, 34) if hevc else (7, 8)
    found = {}
    for unit in units:
        t = nal_type(unit, hevc)
        if t in wanted and t not in found:
            found[t] = unit
    if len(found) != len(wanted):
        return None
    return [found[t] for t in wanted]


def avcc_payload(sps, pps):
    return (bytes([1, sps[1], sps[2], sps[3], 0xFF, 0xE1]) + struct.pack(">H", len(sps)) + sps +
            bytes([1]) + struct.pack(">H", len(pps)) + pps)


def hvc1_payload(vps, sps, pps):
    arrays = b""
    for marker, unit in ((0xA0, vps), (0xA1, sps), (0xA2, pps)):
        arrays += bytes([marker, 0x00, 0x01]) + struct.pack(">H", len(unit)) + unit
    config = bytes([1]) + b"\0" * 21 + bytes([3])  # 23 bytes, array count last
    body = b"hvc1" + b"\0" * 86 + config + arrays
    payload = struct.pack(">I", 4 + len(body)) + body
    assert payload[4:8] == b"hvc1" and payload[117] == 0xA0
    return payload


def mirror_header(size, kind, timestamp, flags=0, width=0.0, height=0.0):
    header = bytearray(128)
    struct.pack_into("<IBBBBQ", header, 0, size, kind, 0, flags, 0, timestamp)
    struct.pack_into("<ffffff", header, 40, width, height, 0.0, 0.0, width, height)
    return bytes(header)


def length_prefixed(units):
    return b"".join(struct.pack(">I", len(u)) + u for u in units)


def annex_b(units):
    return b"".join(b"\0\0\0\1" + u for u in units)


class MirrorSender:
    def __init__(self, host, port, key, stream_id, clip, hevc, args):
        self.host, self.port = host, port
        self.cipher = MirrorCipher(key, stream_id)
        self.hevc, self.args = hevc, args
        with open(clip, "rb") as f:
            self.units = access_units(f.read(), hevc)

    def connect(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.settimeout(5)
        sock.connect((self.host, self.port))
        return sock

    def write(self, sock, data):
        chunk = self.args.chunk
        if chunk <= 0:
            sock.sendall(data)
            return
        for start in range(0, len(data), chunk):
            sock.sendall(data[start:start + chunk])

    def run(self):
        args = self.args
        if not self.units:
            raise Failed("no access units in the clip")
        sets = parameter_sets([u for au in self.units for u in au], self.hevc)
        if sets is None:
            raise Failed("no parameter sets in the clip")
        codec = hvc1_payload(*sets) if self.hevc else avcc_payload(*sets)
        width, height = float(args.width), float(args.height)
        sock = self.connect()
        base = ntp_now(epoch_1900=False)
        step = int((1 << 32) / max(args.fps, 1))
        count = len(self.units) if args.frames <= 0 else min(args.frames, len(self.units))
        skip = {9, 35}  # delimiters are not sent
        for index in range(count):
            ts = base + index * step
            if index == 0:
                self.write(sock, mirror_header(len(codec), 1, ts, 0x16, width, height) + codec)
                emit("mirror_codec", length=len(codec), hevc=self.hevc,
                     parameter_sets=annex_b(sets))
            units = [u for u in self.units[index] if nal_type(u, self.hevc) not in skip]
            plain = length_prefixed(units)
            sealed = self.cipher.encrypt(plain)
            self.write(sock, mirror_header(len(sealed), 0, ts, 0, width, height) + sealed)
            emit("mirror_unit", index=index, nal_count=len(units), length=len(plain),
                 annex_b_sha256=hashlib.sha256(annex_b(units)).hexdigest())
            if args.reconnect_after and index + 1 == args.reconnect_after:
                sock.close()
                time.sleep(0.2)
                sock = self.connect()
                emit("mirror_reconnected", after=index)
            if args.pace:
                time.sleep(1.0 / max(args.fps, 1))
        sock.close()
        emit("mirror_sent", units=count)


# ---------------------------------------------------------------------------
# Subcommands

def cmd_pair(args):
    conn = Connection(args.host, args.port, args.timeout)
    pairing = Pairing(conn)
    ok = True
    if not args.skip_setup:
        reply = pairing.setup(args.setup_length)
        ok = ok and reply.status == 200
    for k in range(args.step_ones):
        reply = pairing.step_one(args.verify_first_byte, args.verify_length)
        if reply.status != 200:
            ok = False
    if args.step_two and pairing.exchanges:
        against = 0 if args.against_first else -1
        _, closed = pairing.step_two(against, args.flip_signature)
        if not closed:
            # The connection is still usable: prove it with an OPTIONS.
            reply = conn.request("OPTIONS", "*")
            emit("options_after", status=reply.status, public=reply.header("Public"))
    secret_ok = pairing.secret is not None
    emit("pair_done", verified=secret_ok,
         keys_differ=len({e[2] for e in pairing.exchanges}) == len(pairing.exchanges))
    conn.close()
    return 0 if ok else 1


def setup_plist(args, timing_port, ekey, eiv):
    body = {"timingProtocol": args.timing_protocol, "timingPort": timing_port,
            "deviceID": args.device_id, "model": "VelvaneTestSender", "name": args.name,
            "sessionUUID": "5A3C1E0F-0000-4000-8000-00000000%04X" % (os.getpid() & 0xFFFF)}
    if ekey is not None:
        body["ekey"] = ekey
    if eiv is not None:
        body["eiv"] = eiv
    return body


def streams_plist(args, control_port, stream_id):
    streams = []
    if args.audio or args.pcm:
        streams.append({"type": 96, "ct": args.ct, "spf": args.spf, "controlPort": control_port,
                        "audioFormat": 0x40000, "isMedia": True, "usingScreen": False})
    if args.mirror:
        streams.append({"type": 110, "streamConnectionID": stream_id})
    return {"streams": streams}


def bplist(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY)


def parse_bplist(body):
    try:
        return plistlib.loads(body)
    except Exception:  # noqa: BLE001 - any malformed reply is reported, not raised
        return None


def cmd_session(args):
    conn = Connection(args.host, args.port, args.timeout)
    headers = [("Content-Type", "application/x-apple-binary-plist")]
    if args.user_agent is not None:
        headers.append(("User-Agent", args.user_agent))
    secret = b"\0" * 32
    if not args.skip_verify:
        pairing = pair_fully(conn)
        secret = pairing.secret
    timing = TimingResponder(args.host, args.clock_offset, args.silent_timing)
    control = ControlPort(args.host, not args.no_resend)
    timing.start()
    control.start()
    try:
        ekey = os.urandom(args.ekey_length) if args.ekey_length >= 0 else None
        eiv = os.urandom(args.eiv_length) if args.eiv_length >= 0 else None
        body = setup_plist(args, timing.port, ekey, eiv)
        stream_id = int.from_bytes(os.urandom(7), "big")
        if args.one_setup:
            body.update(streams_plist(args, control.port, stream_id))
        if args.wrong_types:
            body["timingPort"] = str(timing.port)
            body["deviceID"] = 7
        url = "rtsp://%s/%d" % (args.host, 1000 + os.getpid() % 1000)
        reply = conn.request("SETUP", url, headers, bplist(body))
        challenge = reply.header("WWW-Authenticate")
        if reply.status == 401 and challenge and args.password is not None:
            # A receiver with a password: answer its challenge once.
            emit("setup_challenge", www_authenticate=challenge, **reply.summary())
            authorization = digest_authorization(challenge, args.digest_user, args.password,
                                                 "SETUP", url, args.digest_qop)
            reply = conn.request("SETUP", url, headers + [("Authorization", authorization)],
                                 bplist(body))
        answer = parse_bplist(reply.body) if reply.body else None
        closed = reply.status != 200 and conn.closed_by_peer(1.0)
        emit("setup_keys", closed=closed, plist=answer, **reply.summary())
        if reply.status != 200:
            return 0 if args.expect_status == reply.status else 1
        if ekey is None or eiv is None or len(ekey) != 16 or len(eiv) != 16:
            # A hostile keyed SETUP that was answered 200 anyway: nothing to
            # stream with; the test reads setup_keys.
            emit("session_done", streams=0)
            return 1 if args.expect_status else 0
        key = session_key(ekey, secret, old_client=args.old_client)
        emit("session_keys", ekey=ekey, eiv=eiv, key=key, stream_connection_id=stream_id)
        packets, fpp = [], args.spf
        if args.audio:
            ct, fpp, packets = read_packet_file(args.audio)
            args.ct, args.spf = args.ct or ct, fpp
        elif args.pcm:
            packets = pcm_packets(args.pcm, args.spf)
            args.ct = args.ct or 1
        if not (args.audio or args.pcm or args.mirror):
            emit("session_done", streams=0)
            return 0
        if args.one_setup:
            pass  # the keyed SETUP's reply already holds the streams
        else:
            reply = conn.request("SETUP", url, headers,
                                 bplist(streams_plist(args, control.port, stream_id)))
            answer = parse_bplist(reply.body) if reply.body else None
            closed = reply.status != 200 and conn.closed_by_peer(1.0)
            emit("setup_streams", closed=closed, plist=answer, **reply.summary())
        if reply.status != 200 or not isinstance(answer, dict):
            return 0 if args.expect_status == reply.status else 1
        ports = {s.get("type"): s for s in answer.get("streams", []) if isinstance(s, dict)}
        reply = conn.request("RECORD", url, [("Range", "npt=0-"),
                                            ("RTP-Info", "seq=%d;rtptime=%d" %
                                             (args.first_seq, args.first_timestamp))])
        emit("record", audio_latency=reply.header("Audio-Latency"), **reply.summary())
        for value in args.volume or []:
            text = ("volume: %s\r\n" % value).encode()
            reply = conn.request("SET_PARAMETER", url, [("Content-Type", "text/parameters")], text)
            emit("set_volume", value=value, **reply.summary())
            if args.get_volume:
                reply = conn.request("GET_PARAMETER", url, [("Content-Type", "text/parameters")],
                                     b"volume\r\n")
                emit("get_volume", body=reply.body.decode("latin-1"), **reply.summary())
        workers, errors = [], []

        def guarded(job):
            try:
                job()
            except Exception as error:  # noqa: BLE001 - reported as an event
                errors.append(str(error))
                emit("failed", step=job.__qualname__, error=str(error))

        if packets and 96 in ports:
            audio = AudioSender(args.host, ports[96].get("dataPort", 0),
                                ports[96].get("controlPort", 0), control, key, eiv[:16],
                                args.ct, fpp, packets, args)
            workers.append(threading.Thread(target=guarded, args=(audio.run,)))
        if args.mirror and 110 in ports:
            mirror = MirrorSender(args.host, ports[110].get("dataPort", 0), key, stream_id,
                                  args.mirror, args.hevc, args)
            workers.append(threading.Thread(target=guarded, args=(mirror.run,)))
        for w in workers:
            w.start()
        for w in workers:
            w.join(args.timeout * 60)
        time.sleep(args.linger)
        if args.flush:
            reply = conn.request("FLUSH", url, [("RTP-Info", "seq=%d;rtptime=0" % args.first_seq)])
            emit("flush", **reply.summary())
        if args.teardown is not None:
            types = [int(t) for t in args.teardown.split(",") if t]
            body = bplist({"streams": [{"type": t} for t in types]}) if types else b""
            hdrs = headers if body else []
            reply = conn.request("TEARDOWN", url, hdrs, body)
            emit("teardown", types=types, connection=reply.header("Connection"),
                 **reply.summary())
        emit("session_done", timing_requests=timing.requests, resend_requests=len(control.requests),
             errors=len(errors))
        return 1 if errors else 0
    finally:
        timing.stop()
        control.stop()
        conn.close()


def cmd_audio(args):
    """The audio stream alone, to ports and a key given on the command line:
    for tests that run the receiver's audio side without its RTSP server."""
    key, iv = bytes.fromhex(args.key), bytes.fromhex(args.iv)
    if len(key) != 16 or len(iv) != 16:
        raise Failed("--key and --iv are 16 bytes of hex each")
    if args.audio:
        ct, fpp, packets = read_packet_file(args.audio)
    else:
        ct, fpp, packets = 1, args.spf, pcm_packets(args.pcm, args.spf)
    timing = TimingResponder(args.host, args.clock_offset, False, args.timing_port)
    control = ControlPort(args.host, not args.no_resend, args.control_port)
    timing.start()
    control.start()
    emit("audio_ready", timing_port=timing.port, control_port=control.port, ct=ct, spf=fpp,
         packets=len(packets))
    try:
        AudioSender(args.host, args.data_port, args.receiver_control_port, control, key, iv, ct,
                    fpp, packets, args).run()
        time.sleep(args.linger)
    finally:
        timing.stop()
        control.stop()
    emit("audio_done", timing_requests=timing.requests, resend_requests=len(control.requests))
    return 0


def cmd_mirror(args):
    """The mirror stream alone, to a port with a key and stream id given on
    the command line: for tests that run a mirror receiver without RTSP."""
    key = bytes.fromhex(args.key)
    if len(key) != 16:
        raise Failed("--key is 16 bytes of hex")
    MirrorSender(args.host, args.data_port, key, args.stream_id, args.clip, args.hevc,
                 args).run()
    return 0


def http_headers(args, extra=()):
    return [("X-Apple-Session-ID", args.session_id)] + list(extra)


def play_body(args):
    if args.binary:
        body = {"Content-Location": args.url}
        if args.start_seconds is not None:
            body["Start-Position-Seconds"] = args.start_seconds
        elif args.start is not None:
            body["Start-Position"] = args.start
        if args.uuid:
            body["uuid"] = args.uuid
        return bplist(body), "application/x-apple-binary-plist"
    lines = ["Content-Location: %s" % args.url]
    if args.start_text is not None:
        lines.append("Start-Position: %s" % args.start_text)
    elif args.start is not None:
        lines.append("Start-Position: %s" % args.start)
    return ("\r\n".join(lines) + "\r\n").encode(), "text/parameters"


def do_play(args, conn=None):
    own = conn is None
    conn = conn or Connection(args.host, args.port, args.timeout)
    body, kind = play_body(args)
    try:
        reply = conn.request("POST", "/play", http_headers(args, [("Content-Type", kind)]), body,
                             protocol="HTTP/1.1")
        emit("play", url=args.url, **reply.summary())
        return reply
    except socket.timeout:
        emit("play", url=args.url, status=None, no_reply=True)
        return None
    finally:
        if own:
            conn.close()


def cmd_play(args):
    reply = do_play(args)
    return 0 if reply is not None and reply.status == (args.expect_status or 200) else 1


def cmd_reverse(args):
    conn = Connection(args.host, args.port, args.timeout)
    reply = conn.request("POST", "/reverse",
                         http_headers(args, [("Upgrade", "PTTH/1.0"), ("Connection", "Upgrade"),
                                             ("X-Apple-Purpose", "event")]),
                         protocol="HTTP/1.1")
    emit("reverse", upgrade=reply.header("Upgrade"), **reply.summary())
    if reply.status != 101:
        return 1
    if args.url:
        do_play(args)
    deadline = time.monotonic() + args.duration
    events = 0
    while time.monotonic() < deadline and (args.events <= 0 or events < args.events):
        try:
            first, headers, body = conn.read_message(max(0.05, deadline - time.monotonic()))
        except socket.timeout:
            break
        except ConnectionError:
            emit("reverse_closed", events=events)
            return 0 if args.events <= 0 else 1
        plist = None
        try:
            plist = plistlib.loads(body) if body else None
        except Exception:  # noqa: BLE001 - an unreadable body is reported as null
            plist = None
        events += 1
        fields = {"request": first, "headers": {k: v for k, v in headers}, "plist": plist}
        if isinstance(plist, dict):
            fields.update(state=plist.get("state"), reason=plist.get("reason"),
                          category=plist.get("category"))
        emit("reverse_event", index=events, **fields)
        if not args.no_answer:
            conn.send_raw(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    emit("reverse_done", events=events, still_open=not conn.closed_by_peer(0.05))
    conn.close()
    return 0 if args.events <= 0 or events >= args.events else 1


def cmd_photo(args):
    conn = Connection(args.host, args.port, args.timeout)
    data = b""
    if args.file:
        with open(args.file, "rb") as f:
            data = f.read()
    extra = [("Content-Type", "image/jpeg")]
    if args.action:
        extra.append(("X-Apple-AssetAction", args.action))
    if args.key is not None:
        extra.append(("X-Apple-AssetKey", args.key))
    try:
        reply = conn.request("PUT", "/photo", http_headers(args, extra), data, protocol="HTTP/1.1")
    except socket.timeout:
        emit("photo", status=None, no_reply=True)
        return 1
    finally:
        conn.close()
    emit("photo", action=args.action or "display", bytes=len(data), **reply.summary())
    return 0 if reply.status == (args.expect_status or 200) else 1


def cmd_info(args):
    conn = Connection(args.host, args.port, args.timeout)
    try:
        if args.server_info:
            reply = conn.request("GET", "/server-info", [("X-Apple-Session-ID", "info")],
                                 protocol="HTTP/1.1")
        elif args.beacon:
            # The answer to a beacon: no CSeq, the wanted record in the URL.
            reply = conn.request("GET", "/info?" + args.beacon, cseq=False)
        elif args.qualifier:
            reply = conn.request("GET", "/info",
                                 [("Content-Type", "application/x-apple-binary-plist")],
                                 bplist({"qualifier": [args.qualifier]}))
        else:
            reply = conn.request("GET", "/info")
    finally:
        conn.close()
    plist = parse_bplist(reply.body) if reply.body else None
    emit("info", plist=plist, **reply.summary())
    return 0 if reply.status == 200 and isinstance(plist, dict) else 1


# ---------------------------------------------------------------------------
# Self-test: the wire formats and ciphers against known answers, no network

def cmd_selftest(_args):
    results = []

    def check(name, condition):
        results.append(bool(condition))
        emit("check", name=name, ok=bool(condition))

    h = bytes.fromhex
    # AES-128-CBC, SP 800-38A F.2.1 block 1, as the audio cipher: a 20-byte
    # payload has its first block encrypted and 4 bytes in clear.
    key = h("2b7e151628aed2a6abf7158809cf4f3c")
    iv = h("000102030405060708090a0b0c0d0e0f")
    block = h("6bc1bee22e409f96e93d7e117393172a")
    sealed = audio_encrypt(key, iv, block + b"tail")
    check("audio_cbc_known_answer", sealed == h("7649abac8119b246cee98e9b12e9197d") + b"tail")
    check("audio_cbc_short_payload_clear", audio_encrypt(key, iv, b"abc") == b"abc")
    # Every packet starts again from the IV.
    check("audio_cbc_per_packet_iv", audio_encrypt(key, iv, block) == audio_encrypt(key, iv, block))
    # AES-128-CTR, SP 800-38A F.5.1 block 1.
    counter = h("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")
    check("ctr_known_answer", ctr_apply(key, counter, block) == h("874d6191b620e3261bef6864990db6ce"))
    # The mirror cipher is one stream: odd parts equal the whole.
    data = bytes(range(256)) * 3
    whole = MirrorCipher(key, 1234567890123).encrypt(data)
    parts = MirrorCipher(key, 1234567890123)
    joined = b"".join(parts.encrypt(data[a:b]) for a, b in ((0, 5), (5, 21), (21, 100), (100, 768)))
    check("mirror_cipher_continuous", whole == joined)
    k, v = mirror_keys(key, 42)
    check("mirror_key_derivation",
          k == hashlib.sha512(b"AirPlayStreamKey42" + key).digest()[:16] and
          v == hashlib.sha512(b"AirPlayStreamIV42" + key).digest()[:16])
    # X25519, RFC 7748 section 6.1.
    alice = x25519.X25519PrivateKey.from_private_bytes(
        h("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))
    bob_pub = x25519.X25519PublicKey.from_public_bytes(
        h("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"))
    secret = alice.exchange(bob_pub)
    check("x25519_known_answer",
          secret == h("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"))
    # Ed25519, RFC 8032 section 7.1 test 1.
    signer = ed25519.Ed25519PrivateKey.from_private_bytes(
        h("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"))
    check("ed25519_known_answer", signer.sign(b"") == h(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"))
    # Pair-verify key schedule and the session key.
    pk, piv = verify_cipher(secret)
    check("pair_verify_key_schedule",
          pk == hashlib.sha512(b"Pair-Verify-AES-Key" + secret).digest()[:16] and
          piv == hashlib.sha512(b"Pair-Verify-AES-IV" + secret).digest()[:16])
    check("session_key_hash", session_key(key, secret) ==
          hashlib.sha512(key + secret).digest()[:16] and session_key(key, secret, True) == key)
    # A full signature round trip as both sides do it.
    sig = signer.sign(b"x" * 64)
    check("signature_seal_open", ctr_apply(pk, piv, ctr_apply(pk, piv, sig, 64), 64) == sig)
    # Plists of the keyed and stream SETUPs.

    class A:
        timing_protocol, device_id, name = "NTP", "AA:BB:CC:DD:EE:FF", "Test"
        audio, pcm, mirror, ct, spf = "x", None, "y", 2, 352

    keyed = plistlib.loads(bplist(setup_plist(A, 5000, b"k" * 16, b"i" * 16)))
    check("setup_keys_plist", isinstance(keyed["ekey"], bytes) and len(keyed["ekey"]) == 16 and
          isinstance(keyed["eiv"], bytes) and keyed["timingPort"] == 5000 and
          keyed["timingProtocol"] == "NTP")
    streams = plistlib.loads(bplist(streams_plist(A, 6001, 2 ** 56 - 1)))["streams"]
    check("setup_streams_plist", [s["type"] for s in streams] == [96, 110] and
          streams[0]["controlPort"] == 6001 and streams[0]["ct"] == 2 and
          streams[1]["streamConnectionID"] == 2 ** 56 - 1)
    # RTP, sync and timing layouts.
    p = rtp_packet(65535, 0xFFFFFFFF, 1, b"ab", first=True)
    check("rtp_layout", p[:4] == b"\x80\xe0\xff\xff" and p[4:8] == b"\xff\xff\xff\xff" and
          p[12:] == b"ab")
    s = sync_packet(100, 0x0102030405060708, 452, first=True)
    check("sync_layout", len(s) == 20 and s[:4] == b"\x90\xd4\x00\x07" and
          struct.unpack(">IQI", s[4:]) == (100, 0x0102030405060708, 452))
    mh = mirror_header(1000, 1, 0x1122334455667788, 0x16, 1920.0, 1080.0)
    check("mirror_header_layout", len(mh) == 128 and struct.unpack("<I", mh[:4])[0] == 1000 and
          mh[4] == 1 and mh[6] == 0x16 and struct.unpack("<Q", mh[8:16])[0] == 0x1122334455667788
          and struct.unpack("<ff", mh[56:64]) == (1920.0, 1080.0))
    # Annex-B splitting and codec payloads on a synthetic stream.
    sps, pps = bytes([0x67, 0x64, 0x00, 0x1F, 0xAC]), bytes([0x68, 0xEE, 0x3C])
    idr, pslice = bytes([0x65, 0x88, 0x84]), bytes([0x41, 0x9A, 0x02])
    aud = bytes([0x09, 0xF0])
    stream = (b"\0\0\0\1" + aud + b"\0\0\0\1" + sps + b"\0\0\0\1" + pps + b"\0\0\1" + idr +
              b"\0\0\0\1" + aud + b"\0\0\1" + pslice)
    aus = access_units(stream, False)
    check("annex_b_access_units", aus == [[aud, sps, pps, idr], [aud, pslice]])
    no_aud = b"\0\0\0\1" + sps + b"\0\0\0\1" + pps + b"\0\0\1" + idr + b"\0\0\0\1" + pslice
    check("annex_b_without_delimiters", access_units(no_aud, False) == [[sps, pps, idr], [pslice]])
    avcc = avcc_payload(sps, pps)
    n = struct.unpack(">H", avcc[6:8])[0]
    check("avcc_layout", avcc[8:8 + n] == sps and
          avcc[8 + n + 3:] == pps and struct.unpack(">H", avcc[9 + n:11 + n])[0] == len(pps))
    vps, hsps, hpps = bytes([0x40, 0x01, 0x0C]), bytes([0x42, 0x01, 0x01]), bytes([0x44, 0x01, 0xC1])
    hv = hvc1_payload(vps, hsps, hpps)
    check("hvc1_layout", hv[4:8] == b"hvc1" and hv[117] == 0xA0 and len(hv) >= 122 and
          struct.unpack(">I", hv[:4])[0] == len(hv) and hv[117 + 5:117 + 8] == vps and
          hv[125] == 0xA1 and hv[133] == 0xA2 and hv[-3:] == hpps)
    # Packet file round trip.
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "p.bin")
        write_packet_file(path, 2, 352, [b"a" * 10, b"b" * 7])
        check("packet_file_round_trip", read_packet_file(path) == (2, 352, [b"a" * 10, b"b" * 7]))
    passed = sum(results)
    emit("selftest", passed=passed, failed=len(results) - passed)
    return 0 if passed == len(results) else 1


# ---------------------------------------------------------------------------

# ---------------------------------------------------------------------------
# PIN pairing and HTTP Digest (section 10)

SRP_N = int(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E075"
    "7767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE8"
    "2918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A"
    "23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA"
    "032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8"
    "E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73", 16)
SRP_G = 2
SRP_N_LEN = 256
PIN_REFUSED = "RTSP/1.0 470 Client Authentication Failure"


def sha1(*parts):
    h = hashlib.sha1()
    for p in parts:
        h.update(p)
    return h.digest()


def int_bytes(n, pad=0):
    """Big-endian without leading zeros, unless padded to `pad` bytes."""
    length = max(1, (n.bit_length() + 7) // 8)
    return n.to_bytes(max(length, pad), "big")


def srp_client(user, pin, salt, B, a=None):
    """The client's SRP-6a values: (A, M1, the expected M2, K)."""
    a = a if a is not None else int.from_bytes(os.urandom(32), "big")
    A = pow(SRP_G, a, SRP_N)
    k = int.from_bytes(sha1(int_bytes(SRP_N), int_bytes(SRP_G, SRP_N_LEN)), "big")
    u = int.from_bytes(sha1(int_bytes(A, SRP_N_LEN), int_bytes(B, SRP_N_LEN)), "big")
    x = int.from_bytes(sha1(salt, sha1(user.encode() + b":" + pin.encode())), "big")
    S = int_bytes(pow((B - k * pow(SRP_G, x, SRP_N)) % SRP_N, a + u * x, SRP_N))
    K = sha1(S, b"\0\0\0\0") + sha1(S, b"\0\0\0\1")
    xor = bytes(p ^ q for p, q in zip(sha1(int_bytes(SRP_N)), sha1(int_bytes(SRP_G))))
    M1 = sha1(xor, sha1(user.encode()), salt, int_bytes(A), int_bytes(B), K)
    M2 = sha1(int_bytes(A), M1, K)
    return int_bytes(A), M1, M2, K


def pin_aes_key_iv(K):
    key = hashlib.sha512(b"Pair-Setup-AES-Key" + K).digest()[:16]
    iv = bytearray(hashlib.sha512(b"Pair-Setup-AES-IV" + K).digest()[:16])
    return key, iv


def raw_public(key):
    return key.public_key().public_bytes(RAW, RAW_PUB)


def status_line(reply):
    return "%s %d %s" % (reply.protocol, reply.status, reply.reason)


def expect(condition, what):
    if not condition:
        raise Failed(what)


def pin_post(conn, value):
    return conn.request("POST", "/pair-setup-pin",
                        [("Content-Type", "application/x-apple-binary-plist")], bplist(value))


def pin_pair_verify(conn, ed_key, server_ed):
    """pair-verify with the key exchanged by PIN pairing; quiet, so that the
    pin subcommand prints exactly one line per pairing."""
    x_key = x25519.X25519PrivateKey.generate()
    x_pub = raw_public(x_key)
    reply = conn.request("POST", "/pair-verify", [], b"\x01\0\0\0" + x_pub + raw_public(ed_key))
    expect(reply.status == 200 and len(reply.body) == 96,
           "pair-verify step 1 answered %d with %d bytes" % (reply.status, len(reply.body)))
    server_x = reply.body[:32]
    secret = x_key.exchange(x25519.X25519PublicKey.from_public_bytes(server_x))
    key, iv = verify_cipher(secret)
    signature = ctr_apply(key, iv, reply.body[32:96])
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(server_ed).verify(signature, server_x + x_pub)
    except InvalidSignature:
        raise Failed("the receiver's pair-verify signature does not verify")
    sealed = ctr_apply(key, iv, ed_key.sign(x_pub + server_x), skip=64)
    reply = conn.request("POST", "/pair-verify", [], b"\0\0\0\0" + sealed)
    expect(reply.status == 200 and reply.body == b"", "pair-verify step 2 answered %d" % reply.status)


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
    raise Failed("no PIN shown")


def one_pin_pairing(args, previous_pin):
    case = args.case
    conn = Connection(args.host, args.port, args.timeout)
    result = {"case": case}
    if case in ("verify-only", "verify-refused"):
        # PIN mode lets a sender verify without any setup; the receiver's
        # program decides on the key.
        setup = Connection(args.host, args.port, args.timeout)
        reply = setup.request("POST", "/pair-setup", [], b"\0" * 32)
        expect(reply.status == 200 and len(reply.body) == 32, "pair-setup for the server key")
        ed_key = ed25519.Ed25519PrivateKey.generate()
        result["client_key"] = raw_public(ed_key).hex()
        if case == "verify-only":
            pin_pair_verify(conn, ed_key, reply.body)
        else:
            x_pub = raw_public(x25519.X25519PrivateKey.generate())
            reply = conn.request("POST", "/pair-verify", [],
                                 b"\x01\0\0\0" + x_pub + raw_public(ed_key))
            expect(reply.status == 200 and reply.body == b"", "a refused key gets an empty reply")
        return result, previous_pin
    if not args.no_start:
        reply = conn.request("POST", "/pair-pin-start")
        expect(reply.status == 200, "pair-pin-start answered " + status_line(reply))
    user = args.user
    if case == "step2-first":
        reply = pin_post(conn, {"pk": b"\x02" * 256, "proof": b"\x00" * 20})
        expect(status_line(reply) == PIN_REFUSED, "step 2 first: " + status_line(reply))
        return result, previous_pin
    if case == "step3-first":
        reply = pin_post(conn, {"epk": b"\x00" * 32, "authTag": b"\x00" * 16})
        expect(status_line(reply) == PIN_REFUSED, "step 3 first: " + status_line(reply))
        return result, previous_pin
    if case == "pinx":
        reply = pin_post(conn, {"method": "pinx", "user": user})
        expect(reply.status == 470, "method pinx: " + status_line(reply))
        return result, previous_pin
    pin = read_pin(args, previous_pin)
    result["pin"] = pin
    reply = pin_post(conn, {"method": "pin", "user": user})
    expect(reply.status == 200, "step 1: " + status_line(reply))
    expect(reply.header("Content-Type") == "application/x-apple-binary-plist", "step 1 content type")
    answer = plistlib.loads(reply.body)
    salt, B = answer["salt"], answer["pk"]
    expect(len(salt) == 16, "salt of %d bytes" % len(salt))
    A, M1, M2, K = srp_client(user, pin, salt, int.from_bytes(B, "big"))
    result["salt"] = salt.hex()
    if case == "bad-proof":
        bad = bytearray(M1)
        bad[7] ^= 0x01
        reply = pin_post(conn, {"pk": A, "proof": bytes(bad)})
        expect(status_line(reply) == PIN_REFUSED, "bad proof: " + status_line(reply))
        reply = pin_post(conn, {"pk": A, "proof": M1})
        expect(reply.status == 470, "step 2 after a failed one: " + status_line(reply))
        return result, pin
    reply = pin_post(conn, {"pk": A, "proof": M1})
    expect(reply.status == 200, "step 2: " + status_line(reply))
    expect(plistlib.loads(reply.body)["proof"] == M2, "server proof differs")
    result["proof"] = M1.hex()
    key, iv = pin_aes_key_iv(K)
    ed_key = ed25519.Ed25519PrivateKey.generate()
    iv[15] = (iv[15] + 1) & 0xFF
    sealed = AESGCM(key).encrypt(bytes(iv), raw_public(ed_key), None)
    epk, tag = sealed[:32], sealed[32:]
    result["epk"] = epk.hex()
    if case == "bad-tag":
        tag = bytes([tag[0] ^ 0x80]) + tag[1:]
        reply = pin_post(conn, {"epk": epk, "authTag": tag})
        expect(status_line(reply) == PIN_REFUSED, "changed tag: " + status_line(reply))
        return result, pin
    reply = pin_post(conn, {"epk": epk, "authTag": tag})
    expect(reply.status == 200, "step 3: " + status_line(reply))
    answer = plistlib.loads(reply.body)
    iv[15] = (iv[15] + 1) & 0xFF
    server_ed = AESGCM(key).decrypt(bytes(iv), answer["epk"] + answer["authTag"], None)
    result["server_key"] = server_ed.hex()
    result["client_key"] = raw_public(ed_key).hex()
    setup = Connection(args.host, args.port, args.timeout)
    reply = setup.request("POST", "/pair-setup", [], raw_public(ed25519.Ed25519PrivateKey.generate()))
    expect(reply.status == 200 and reply.body == server_ed, "the key of /pair-setup differs")
    pin_pair_verify(conn, ed_key, server_ed)
    if args.setup_name is not None:
        # A keyed SETUP on the paired connection, under the paired device id.
        body = plistlib.dumps({"ekey": os.urandom(16), "eiv": os.urandom(16), "deviceID": user,
                               "name": args.setup_name, "model": "Sender1,1",
                               "timingProtocol": "NTP", "timingPort": 9},
                              fmt=plistlib.FMT_BINARY)
        reply = conn.request("SETUP", "rtsp://%s/1" % args.host,
                             [("Content-Type", "application/x-apple-binary-plist")], body)
        expect(reply.status == 200, "keyed SETUP after PIN pairing: " + status_line(reply))
    if case == "second-step1":
        reply = pin_post(conn, {"method": "pin", "user": user})
        expect(reply.status == 470, "a second step 1 with a used random PIN: " + status_line(reply))
    return result, pin


def cmd_pin(args):
    """PIN pairing --count times; one pin_pairing line per pairing. Each case
    checks its own expectations; the first that fails ends the run."""
    pin = None
    for _ in range(args.count):
        try:
            result, pin = one_pin_pairing(args, pin)
        except Failed as failure:
            emit("failed", step="pin " + args.case, error=str(failure))
            return 1
        emit("pin_pairing", **result)
    return 0


def digest_authorization(challenge, user, password, method, uri, qop=False):
    """The Authorization value answering a Digest challenge (RFC 2617)."""
    params = {}
    text = challenge[7:] if challenge.startswith("Digest ") else challenge
    for part in text.split(","):
        name, _, value = part.strip().partition("=")
        params[name] = value.strip('"')
    realm, nonce = params["realm"], params["nonce"]
    md5 = lambda s: hashlib.md5(s.encode()).hexdigest()  # noqa: E731
    ha1 = md5("%s:%s:%s" % (user, realm, password))
    ha2 = md5("%s:%s" % (method, uri))
    if qop:
        cnonce, nc = "0a4f113b", "00000001"
        response = md5("%s:%s:%s:%s:auth:%s" % (ha1, nonce, nc, cnonce, ha2))
        return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%s, '
                'cnonce="%s", response="%s"' % (user, realm, nonce, uri, nc, cnonce, response))
    response = md5("%s:%s:%s" % (ha1, nonce, ha2))
    return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"'
            % (user, realm, nonce, uri, response))


def cmd_digest(args):
    """Prints the bare Authorization value (no JSON): tests paste it into a
    request of their own."""
    print(digest_authorization(args.challenge, args.user, args.password, args.method, args.uri,
                               args.qop), flush=True)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)

    def common(p):
        p.add_argument("--host", default="127.0.0.1")
        p.add_argument("--port", type=int, required=True)
        p.add_argument("--timeout", type=float, default=5.0, help="seconds per reply")
        return p

    p = common(sub.add_parser("pair", help="/pair-setup and /pair-verify"))
    p.add_argument("--skip-setup", action="store_true", help="verify without /pair-setup")
    p.add_argument("--setup-length", type=int, default=32, help="/pair-setup body length")
    p.add_argument("--step-ones", type=int, default=1, help="how many step ones")
    p.add_argument("--verify-first-byte", type=int, default=1, help="step one's byte 0")
    p.add_argument("--verify-length", type=int, default=68, help="step one's body length")
    p.add_argument("--no-step-two", dest="step_two", action="store_false")
    p.add_argument("--against-first", action="store_true",
                   help="sign step two for the first step one's keys")
    p.add_argument("--flip-signature", type=int, default=None, metavar="BYTE",
                   help="flip one bit in this byte of the encrypted signature")
    p.set_defaults(run=cmd_pair)

    p = common(sub.add_parser("session", help="pair, SETUP, RECORD, audio and mirror"))
    p.add_argument("--skip-verify", action="store_true", help="keyed SETUP without pairing")
    p.add_argument("--ekey-length", type=int, default=16, help="-1 leaves ekey out")
    p.add_argument("--eiv-length", type=int, default=16, help="-1 leaves eiv out")
    p.add_argument("--wrong-types", action="store_true", help="timingPort as text, deviceID int")
    p.add_argument("--user-agent", default=None)
    p.add_argument("--old-client", action="store_true", help="use ekey unhashed")
    p.add_argument("--timing-protocol", default="NTP")
    p.add_argument("--clock-offset", type=float, default=0.0, help="seconds added to our clock")
    p.add_argument("--silent-timing", action="store_true", help="never answer timing requests")
    p.add_argument("--device-id", default="AA:BB:CC:DD:EE:01")
    p.add_argument("--name", default="Velvane test sender")
    p.add_argument("--audio", help="packet file of the packet tool")
    p.add_argument("--pcm", help="raw 16-bit LE stereo 44100 Hz (ct 1)")
    p.add_argument("--ct", type=int, default=0, help="ct (default: the packet file's)")
    p.add_argument("--spf", type=int, default=352)
    p.add_argument("--first-seq", type=int, default=1)
    p.add_argument("--first-timestamp", type=int, default=0)
    p.add_argument("--drop", type=int, nargs="*", help="packet indexes sent only on request")
    p.add_argument("--no-resend", action="store_true", help="ignore resend requests")
    p.add_argument("--pace", action="store_true", help="send in real time")
    p.add_argument("--mirror", help="Annex-B clip")
    p.add_argument("--hevc", action="store_true", help="the clip is H.265")
    p.add_argument("--fps", type=int, default=30)
    p.add_argument("--frames", type=int, default=0, help="at most this many units (0: all)")
    p.add_argument("--width", type=int, default=1920)
    p.add_argument("--height", type=int, default=1080)
    p.add_argument("--chunk", type=int, default=0, help="write the mirror stream in parts of this size")
    p.add_argument("--reconnect-after", type=int, default=0, help="reconnect after N units")
    p.add_argument("--volume", action="append", default=None,
                   help="SET_PARAMETER volume text, once per option (--volume=-inf)")
    p.add_argument("--get-volume", action="store_true", help="GET_PARAMETER after each set")
    p.add_argument("--one-setup", action="store_true",
                   help="keys and streams in one SETUP (default: two)")
    p.add_argument("--flush", action="store_true")
    p.add_argument("--teardown", default=None, help="types, e.g. '96', '110' or '' for all")
    p.add_argument("--linger", type=float, default=0.5, help="seconds before FLUSH/TEARDOWN")
    p.add_argument("--expect-status", type=int, default=0, help="a refusal that counts as success")
    p.add_argument("--password", default=None, help="answer a SETUP challenge with this")
    p.add_argument("--digest-user", default="VelvaneTest", help="the Digest username")
    p.add_argument("--digest-qop", action="store_true", help="answer with qop=auth")
    p.set_defaults(run=cmd_session)

    p = sub.add_parser("audio", help="the audio stream alone, to given ports with a given key")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--data-port", type=int, required=True, help="the receiver's data port")
    p.add_argument("--receiver-control-port", type=int, required=True)
    p.add_argument("--key", required=True, help="the session key K, hex")
    p.add_argument("--iv", required=True, help="the audio IV, hex")
    p.add_argument("--timing-port", type=int, default=0, help="bind our timing port here")
    p.add_argument("--control-port", type=int, default=0, help="bind our control port here")
    p.add_argument("--clock-offset", type=float, default=0.0)
    p.add_argument("--audio", help="packet file of the packet tool")
    p.add_argument("--pcm", help="raw 16-bit LE stereo 44100 Hz (ct 1)")
    p.add_argument("--spf", type=int, default=352)
    p.add_argument("--first-seq", type=int, default=1)
    p.add_argument("--first-timestamp", type=int, default=0)
    p.add_argument("--drop", type=int, nargs="*", help="packet indexes sent only on request")
    p.add_argument("--no-resend", action="store_true")
    p.add_argument("--pace", action="store_true")
    p.add_argument("--linger", type=float, default=0.5, help="seconds to answer resends after")
    p.set_defaults(run=cmd_audio)

    p = sub.add_parser("mirror", help="the mirror stream alone, to a given port with a given key")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--data-port", type=int, required=True, help="the receiver's mirror port")
    p.add_argument("--key", required=True, help="the session key K, hex")
    p.add_argument("--stream-id", type=int, required=True, help="streamConnectionID")
    p.add_argument("--clip", required=True, help="Annex-B clip")
    p.add_argument("--hevc", action="store_true")
    p.add_argument("--fps", type=int, default=30)
    p.add_argument("--frames", type=int, default=0)
    p.add_argument("--width", type=int, default=1920)
    p.add_argument("--height", type=int, default=1080)
    p.add_argument("--chunk", type=int, default=0)
    p.add_argument("--reconnect-after", type=int, default=0)
    p.add_argument("--pace", action="store_true")
    p.set_defaults(run=cmd_mirror)

    def video(p):
        p.add_argument("--session-id", default="0E0F7A6B-1D2C-4B3A-9F8E-7D6C5B4A3921")
        p.add_argument("--expect-status", type=int, default=0)
        return p

    def play_options(p):
        p.add_argument("--url", default=None)
        p.add_argument("--start", type=float, default=None, help="fraction")
        p.add_argument("--start-text", default=None, help="Start-Position text as is")
        p.add_argument("--start-seconds", type=float, default=None)
        p.add_argument("--binary", action="store_true", help="binary plist body")
        p.add_argument("--uuid", default=None)

    p = video(common(sub.add_parser("play", help="POST /play")))
    play_options(p)
    p.set_defaults(run=cmd_play)

    p = video(common(sub.add_parser("reverse", help="POST /reverse, then print events")))
    play_options(p)
    p.add_argument("--events", type=int, default=0, help="stop after N events (0: duration)")
    p.add_argument("--duration", type=float, default=10.0)
    p.add_argument("--no-answer", action="store_true", help="never answer events")
    p.set_defaults(run=cmd_reverse)

    p = video(common(sub.add_parser("photo", help="PUT /photo")))
    p.add_argument("--file", default=None)
    p.add_argument("--action", default=None)
    p.add_argument("--key", default=None)
    p.set_defaults(run=cmd_photo)

    p = common(sub.add_parser("info", help="GET /info or /server-info"))
    p.add_argument("--qualifier", default=None, help="txtAirPlay or txtRAOP")
    p.add_argument("--server-info", action="store_true")
    p.add_argument("--beacon", default=None, help="GET /info?TEXT without CSeq (txtAirPlay...)")
    p.set_defaults(run=cmd_info)

    p = sub.add_parser("pin", help="/pair-pin-start, /pair-setup-pin, then pair-verify")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--timeout", type=float, default=20.0, help="seconds per reply")
    p.add_argument("--pin", help="the PIN to use")
    p.add_argument("--pin-file", help="read the shown PIN from this file (waits up to 20 s)")
    p.add_argument("--no-start", action="store_true", help="no /pair-pin-start first")
    p.add_argument("--case", default="ok",
                   choices=["ok", "bad-proof", "pinx", "step2-first", "step3-first", "bad-tag",
                            "second-step1", "verify-only", "verify-refused"])
    p.add_argument("--count", type=int, default=1, help="pairings in a row")
    p.add_argument("--user", default="AA:BB:CC:DD:EE:FF")
    p.add_argument("--setup-name", help="after pairing, a keyed SETUP with this \"name\"")
    p.set_defaults(run=cmd_pin)

    p = sub.add_parser("digest", help="print the Authorization answer to a Digest challenge")
    p.add_argument("--challenge", required=True, help='Digest realm="...", nonce="..."')
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--method", default="SETUP")
    p.add_argument("--uri", default="rtsp://127.0.0.1/1")
    p.add_argument("--qop", action="store_true")
    p.set_defaults(run=cmd_digest)

    p = sub.add_parser("selftest", help="ciphers and layouts against known answers")
    p.set_defaults(run=cmd_selftest)

    args = parser.parse_args(argv)
    if args.command == "play" and not args.url:
        parser.error("play needs --url")
    try:
        return args.run(args)
    except (Failed, OSError, socket.timeout, ValueError) as error:
        emit("failed", step=args.command, error="%s: %s" % (type(error).__name__, error))
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
