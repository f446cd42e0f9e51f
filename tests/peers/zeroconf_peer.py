#!/usr/bin/python3
"""Independent mDNS peer for discovery tests (python3-zeroconf).

Modes, combinable:
  --browse TYPE         print every added, updated and removed service of TYPE
                        as a JSON line: {"event", "name", "addresses", "port",
                        "txt" (decoded), "txt_hex" (the raw TXT record)}
  --register NAME       register NAME (instance label) of --type on --port with
                        --txt key=value items in the given order; with
                        --probe-id the TXT gets "probe" = the port of a UDP
                        socket that answers "VL1 <nonce>" with
                        "VL1 <probe-id> <port> <nonce>". SIGUSR1 unregisters.
  --legacy-query NAME   send one query for NAME (--qtype, default SRV) from
                        --source on a port other than 5353 and print the
                        unicast reply's id, question and answer count, or a
                        timeout.
Bound to --address only. Prints {"event": "ready"} once everything runs.
"""

import argparse
import json
import random
import signal
import socket
import struct
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf


_emit_lock = threading.Lock()


def emit(obj):
    # The browser's callbacks run on zeroconf's own thread: one line is one
    # write under a lock, or two threads' lines run together.
    line = json.dumps(obj, sort_keys=True) + "\n"
    with _emit_lock:
        sys.stdout.write(line)
        sys.stdout.flush()


def decode_txt(raw):
    items, pos = [], 0
    while pos < len(raw):
        n = raw[pos]
        items.append(raw[pos + 1:pos + 1 + n].decode("utf-8", "replace"))
        pos += 1 + n
    return items


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def read_name(data, pos):
    labels, jumped, end = [], False, pos
    while True:
        n = data[pos]
        if n & 0xC0 == 0xC0:
            if not jumped:
                end = pos + 2
            pos = ((n & 0x3F) << 8) | data[pos + 1]
            jumped = True
            continue
        if n == 0:
            if not jumped:
                end = pos + 1
            return ".".join(labels), end
        labels.append(data[pos + 1:pos + 1 + n].decode("utf-8", "replace"))
        pos += 1 + n


def legacy_query(args):
    qtypes = {"A": 1, "PTR": 12, "TXT": 16, "SRV": 33, "ANY": 255}
    qid = random.randint(1, 65535)
    packet = struct.pack("!HHHHHH", qid, 0, 1, 0, 0, 0)
    packet += encode_name(args.legacy_query) + struct.pack("!HH", qtypes[args.qtype], 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.source, 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.address))
    sock.settimeout(2.0)
    emit({"event": "ready", "port": sock.getsockname()[1]})
    sock.sendto(packet, ("224.0.0.251", 5353))
    deadline = time.time() + 2.0
    while time.time() < deadline:
        try:
            data, source = sock.recvfrom(9000)
        except socket.timeout:
            break
        rid, flags, qd, an = struct.unpack("!HHHH", data[:8])
        question = None
        if qd:
            question, _ = read_name(data, 12)
        emit({"event": "reply", "id": rid, "query_id": qid, "flags": flags,
              "question": question, "answers": an, "from": source[0]})
        return
    emit({"event": "timeout"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--browse")
    parser.add_argument("--register")
    parser.add_argument("--type", default="_velvane._tcp.local.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--txt", action="append", default=[])
    parser.add_argument("--probe-id")
    parser.add_argument("--legacy-query")
    parser.add_argument("--qtype", default="SRV")
    parser.add_argument("--source")
    args = parser.parse_args()

    if args.legacy_query:
        legacy_query(args)
        return

    zc = Zeroconf(interfaces=[args.address], ip_version=IPVersion.V4Only)
    stop = threading.Event()
    unregister = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGUSR1, lambda *_: unregister.set())

    def on_change(zeroconf, service_type, name, state_change):
        event = {ServiceStateChange.Added: "added", ServiceStateChange.Updated: "updated",
                 ServiceStateChange.Removed: "removed"}[state_change]
        if state_change is ServiceStateChange.Removed:
            emit({"event": event, "name": name})
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None:
            emit({"event": event + "-unresolved", "name": name})
            return
        emit({"event": event, "name": name, "addresses": info.parsed_addresses(),
              "port": info.port, "server": info.server, "txt": decode_txt(info.text or b""),
              "txt_hex": (info.text or b"").hex()})

    browser = None
    if args.browse:
        browser = ServiceBrowser(zc, args.browse, handlers=[on_change])

    info = None
    probe = None
    if args.register:
        properties = {}
        for item in args.txt:
            key, _, value = item.partition("=")
            properties[key] = value
        if args.probe_id:
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            probe.bind((args.address, 0))
            probe.settimeout(0.2)
            probe_port = probe.getsockname()[1]
            properties["probe"] = str(probe_port)
            properties = dict(sorted(properties.items()))

            def answer():
                while not stop.is_set():
                    try:
                        data, source = probe.recvfrom(512)
                    except socket.timeout:
                        continue
                    if len(data) == 36 and data.startswith(b"VL1 "):
                        reply = "VL1 %s %d %s" % (args.probe_id, args.port, data[4:].decode())
                        probe.sendto(reply.encode(), source)

            threading.Thread(target=answer, daemon=True).start()
        info = ServiceInfo(args.type, args.register + "." + args.type,
                           addresses=[socket.inet_aton(args.address)], port=args.port,
                           properties=properties, server="zcpeer.local.")
        zc.register_service(info)
        emit({"event": "registered", "name": info.name,
              "probe": int(properties.get("probe", "0"))})

    emit({"event": "ready"})
    while not stop.is_set():
        if unregister.is_set() and info is not None:
            zc.unregister_service(info)
            emit({"event": "unregistered", "name": info.name})
            info = None
        stop.wait(0.05)
    if browser:
        browser.cancel()
    zc.close()


if __name__ == "__main__":
    main()
