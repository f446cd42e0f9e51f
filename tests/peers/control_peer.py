#!/usr/bin/python3
"""Independent control-link peer for tests: a sending device ("src") built on
pyOpenSSL and the sans-I/O WebSocket client of python3-websockets, written
from the protocol description alone.

It connects to a receiving device, prints one JSON line per step on stdout
({"event": ...}) and, driven by --case, either pairs properly or misbehaves
in one specific way. The user of this device always confirms.

Run with Debian's /usr/bin/python3 (python3-openssl, python3-websockets).
"""

import argparse
import hashlib
import json
import socket
import sys
import time

from OpenSSL import SSL, crypto
from websockets.client import ClientConnection
from websockets.frames import Opcode
from websockets.http11 import Response
from websockets.uri import parse_uri

LABEL = b"EXPORTER-velvane-pairing-code-1"
OP_NO_EXTENDED_MASTER_SECRET = 0x1  # OpenSSL 3.0


def emit(**fields):
    sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
    sys.stdout.flush()


def dumps(message):
    return json.dumps(message, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


class Closed(Exception):
    pass


class Peer:
    def __init__(self, args):
        self.args = args
        self.close_frame = False
        self.close_notify = False
        self.pending = []

    # --- TLS --------------------------------------------------------------
    def connect(self):
        a = self.args
        ctx = SSL.Context(SSL.TLS_METHOD)
        version = SSL.TLS1_2_VERSION if a.tls == "1.2" else SSL.TLS1_3_VERSION
        ctx.set_min_proto_version(version)
        ctx.set_max_proto_version(version)
        if a.no_ems:
            ctx.set_options(OP_NO_EXTENDED_MASTER_SECRET)
        ctx.use_certificate_file(a.cert)
        ctx.use_privatekey_file(a.key)
        ctx.set_verify(SSL.VERIFY_PEER, lambda conn, cert, errno, depth, ok: True)
        family = socket.AF_INET6 if ":" in a.host else socket.AF_INET
        raw = socket.socket(family, socket.SOCK_STREAM)
        raw.settimeout(a.timeout)
        raw.connect((a.host, a.port))
        # pyOpenSSL needs a blocking socket; a socket timeout would turn every
        # wait into WantReadError. The test bounds the run by killing us.
        raw.settimeout(None)
        self.tls = SSL.Connection(ctx, raw)
        self.tls.set_connect_state()
        try:
            self.tls.do_handshake()
        except (SSL.Error, OSError) as error:
            emit(event="tls_failed", error=str(error))
            raise Closed()
        der = crypto.dump_certificate(crypto.FILETYPE_ASN1, self.tls.get_peer_certificate())
        material = self.tls.export_keying_material(LABEL, 8)
        self.fingerprint = hashlib.sha256(der).hexdigest()
        self.code = "%04d" % (int.from_bytes(material, "big") % 10000)
        emit(event="tls", fingerprint=self.fingerprint, code=self.code,
             version=self.tls.get_protocol_version_name())

    def write(self, data):
        if data:
            self.tls.sendall(data)

    def flush(self):
        for chunk in self.ws.data_to_send():
            if chunk:
                self.write(chunk)

    def read_some(self):
        try:
            data = self.tls.recv(65536)
        except SSL.ZeroReturnError:
            self.close_notify = True
            data = b""
        except (SSL.SysCallError, SSL.Error, OSError):
            data = b""
        if not data:
            self.ws.receive_eof()
            raise Closed()
        self.ws.receive_data(data)
        self.flush()

    # --- WebSocket --------------------------------------------------------
    def upgrade(self):
        a = self.args
        host = "[%s]" % a.host if ":" in a.host else a.host
        self.ws = ClientConnection(parse_uri("wss://%s:%d/control" % (host, a.port)),
                                   max_size=None)
        self.ws.send_request(self.ws.connect())
        self.flush()
        while True:
            self.read_some()
            for event in self.ws.events_received():
                if isinstance(event, Response):
                    if event.status_code != 101:
                        emit(event="upgrade_failed", status=event.status_code)
                        raise Closed()
                    emit(event="upgraded")
                    return
                self.pending.append(event)

    def send_text(self, text):
        self.ws.send_text(text.encode("utf-8"))
        self.flush()

    def send(self, message):
        self.send_text(dumps(message))

    def receive(self):
        """The next text message as a JSON object."""
        while True:
            while self.pending:
                frame = self.pending.pop(0)
                if frame.opcode == Opcode.TEXT:
                    return json.loads(frame.data.decode("utf-8"))
                if frame.opcode == Opcode.CLOSE:
                    self.close_frame = True
            self.read_some()
            self.pending.extend(self.ws.events_received())

    def expect(self, kind):
        message = self.receive()
        if message.get("kind") != kind:
            emit(event="unexpected", kind=message.get("kind"))
            raise Closed()
        return message

    def hello(self, **changes):
        a = self.args
        message = {"kind": "hello", "version": 1, "deviceId": a.device_id, "name": a.name,
                   "role": a.role, "channel": a.channel, "autoPair": False}
        message.update(changes)
        return message

    # --- the exchange -----------------------------------------------------
    def pair(self):
        self.send(self.hello())
        hello = self.expect("hello")
        emit(event="hello", deviceId=hello["deviceId"], name=hello["name"], role=hello["role"])
        known = self.args.trusted == self.fingerprint
        self.send({"kind": "trust", "known": known, "autoPair": False})
        trust = self.expect("trust")
        emit(event="trust", known=trust["known"])
        if not (known and trust["known"]):
            emit(event="pairing", code=self.code)
        self.send({"kind": "approve"})
        self.expect("approve")
        ready = self.expect("ready")
        session = ready["sessionId"]
        if self.args.case == "ready-ack-other":
            self.send({"kind": "ready_ack", "sessionId": "0" * 32})
            return None
        self.send({"kind": "ready_ack", "sessionId": session})
        emit(event="connected", sessionId=session)
        return session

    def run(self):
        a = self.args
        case = a.case
        self.connect()
        self.upgrade()
        if case == "no-hello":
            self.drain()
            return
        if case == "trust-first":
            self.send({"kind": "trust", "known": False, "autoPair": False})
            self.drain()
            return
        simple = {
            "binary": None,
            "no-version": self.hello_without("version"),
            "no-device-id": self.hello_without("deviceId"),
            "version-2": dumps(self.hello(version=2)),
            "version-1.0": dumps(self.hello()).replace('"version":1', '"version":1.0'),
            "long-name": dumps(self.hello(name="n" * 257)),
            "not-json": "hello there",
            "duplicate-key": '{"kind":"hello","kind":"hello"}',
            "deep": '{"a":' * 32 + "[]" + "}" * 32,
            "array": "[1]",
            "big": '{"kind":"' + "x" * 16374 + '"}',
            "hello-only": dumps(self.hello()),
            "autopair-string": dumps(self.hello(autoPair="yes")),
        }
        if case in simple:
            if case == "binary":
                self.ws.send_binary(b"\x00\x01")
                self.flush()
            else:
                if case == "big":
                    assert len(simple[case]) == 16385
                self.send_text(simple[case])
            self.drain()
            return
        if case == "second-hello":
            self.send(self.hello())
            self.send(self.hello())
            self.drain()
            return
        if case == "data-early":
            self.send(self.hello())
            self.send({"kind": "data", "sessionId": "x", "body": {}})
            self.drain()
            return
        if case == "ready-to-acceptor":
            self.send(self.hello())
            self.expect("hello")
            self.send({"kind": "trust", "known": False, "autoPair": False})
            self.expect("trust")
            self.send({"kind": "ready", "sessionId": "1" * 32})
            self.drain()
            return
        session = self.pair()
        if session is None:
            self.drain()
            return
        if case == "other-session":
            self.send({"kind": "data", "sessionId": "f" * 32, "body": {}})
        elif case == "flood":
            for n in range(a.count):
                self.send({"kind": "data", "sessionId": session, "body": {"n": n}})
        elif case == "stop-reading":
            emit(event="sleeping")
            time.sleep(a.sleep)
            return
        else:
            self.send({"kind": "data", "sessionId": session,
                       "body": {"from": "python", "text": "Grüße ☃"}})
        self.drain()

    def hello_without(self, key):
        message = self.hello()
        del message[key]
        return dumps(message)

    def drain(self):
        """Prints every data body until the stream ends."""
        try:
            while True:
                message = self.receive()
                if message.get("kind") == "data":
                    emit(event="data", body=message["body"], sessionId=message["sessionId"])
                else:
                    emit(event="message", kind=message.get("kind"))
        except Closed:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--tls", choices=["1.2", "1.3"], default="1.3")
    parser.add_argument("--no-ems", action="store_true")
    parser.add_argument("--case", default="pair", help=(
        "pair (default), no-hello, trust-first, binary, no-version, no-device-id, "
        "version-2, version-1.0, long-name, not-json, duplicate-key, deep, array, big, "
        "hello-only, autopair-string, second-hello, data-early, ready-to-acceptor, ready-ack-other, "
        "other-session, flood, stop-reading"))
    parser.add_argument("--device-id", default="python-src")
    parser.add_argument("--name", default="Python sender")
    parser.add_argument("--role", default="src")
    parser.add_argument("--channel", default="cast")
    parser.add_argument("--trusted", default="", help="dst fingerprint this peer trusts")
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--sleep", type=float, default=30)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    peer = Peer(args)
    try:
        peer.run()
    except Closed:
        pass
    except (OSError, SSL.Error) as error:
        emit(event="error", error=str(error))
    emit(event="closed", closeFrame=peer.close_frame, closeNotify=peer.close_notify)


if __name__ == "__main__":
    main()
