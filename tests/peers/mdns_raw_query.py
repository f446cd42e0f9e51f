#!/usr/bin/python3
"""Raw-socket mDNS querier for packet checks, with its own DNS reader.

  query   send --count queries for --name/--qtype (--qu sets the unicast-
          response bit) from --source:--port, spread over --spread seconds,
          then print every DNS response that arrives within --listen seconds
          of the first send, and a final {"event": "done", ...} line.
  listen  only print the responses of --listen seconds.

Every response is one JSON line: {"event": "response", "via": "multicast" or
"unicast" (its destination address), "from", "from_port", "id", "flags",
"questions": [...], "answers": [...], "time"}; each record has "name",
"labels" (the raw label lengths), "type", "class", "cache_flush", "ttl" and
"data". A multicast listener on 0.0.0.0:5353 joins 224.0.0.251 on
--iface-address, which also picks the interface queries leave by.
"""

import argparse
import json
import random
import select
import socket
import struct
import sys
import time

TYPES = {"A": 1, "PTR": 12, "TXT": 16, "AAAA": 28, "SRV": 33, "ANY": 255}
NAMES = {v: k for k, v in TYPES.items()}
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


class Malformed(Exception):
    pass


def emit(obj):
    print(json.dumps(obj, sort_keys=True), flush=True)


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def read_name(data, pos):
    """(text, [label lengths], position after the name); strict."""
    labels, lengths, end, jumps = [], [], None, 0
    while True:
        if pos >= len(data):
            raise Malformed("name runs past the end")
        n = data[pos]
        if n & 0xC0 == 0xC0:
            if pos + 1 >= len(data) or jumps > 16:
                raise Malformed("bad pointer")
            if end is None:
                end = pos + 2
            pos = ((n & 0x3F) << 8) | data[pos + 1]
            jumps += 1
            continue
        if n & 0xC0:
            raise Malformed("label length byte %#x" % n)
        if n == 0:
            return ".".join(labels), lengths, (end if end is not None else pos + 1)
        if pos + 1 + n > len(data):
            raise Malformed("label runs past the end")
        labels.append(data[pos + 1:pos + 1 + n].decode("utf-8"))
        lengths.append(n)
        pos += 1 + n


def read_record(data, pos):
    name, lengths, pos = read_name(data, pos)
    if pos + 10 > len(data):
        raise Malformed("record header")
    rtype, rclass, ttl, size = struct.unpack("!HHIH", data[pos:pos + 10])
    pos += 10
    rdata = data[pos:pos + size]
    if len(rdata) != size:
        raise Malformed("record data")
    value = rdata.hex()
    if rtype == 12:
        value, _, _ = read_name(data, pos)
    elif rtype == 33:
        priority, weight, port = struct.unpack("!HHH", rdata[:6])
        target, _, _ = read_name(data, pos + 6)
        value = {"priority": priority, "weight": weight, "port": port, "target": target}
    elif rtype == 16:
        value = rdata.hex()
    elif rtype == 1 and size == 4:
        value = socket.inet_ntoa(rdata)
    record = {"name": name, "labels": lengths, "type": NAMES.get(rtype, rtype),
              "class": rclass & 0x7FFF, "cache_flush": bool(rclass & 0x8000), "ttl": ttl,
              "data": value}
    return record, pos + size


def parse(data):
    if len(data) < 12:
        raise Malformed("short")
    rid, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", data[:12])
    pos, questions, answers = 12, [], []
    for _ in range(qd):
        name, lengths, pos = read_name(data, pos)
        qtype, qclass = struct.unpack("!HH", data[pos:pos + 4])
        pos += 4
        questions.append({"name": name, "type": NAMES.get(qtype, qtype), "class": qclass})
    for _ in range(an + ns + ar):
        record, pos = read_record(data, pos)
        answers.append(record)
    if pos != len(data):
        raise Malformed("trailing bytes")
    return {"id": rid, "flags": flags, "questions": questions, "answers": answers,
            "counts": [qd, an, ns, ar]}


def listener(iface_address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.bind(("0.0.0.0", 5353))
    mreq = socket.inet_aton("224.0.0.251") + socket.inet_aton(iface_address)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    return s


def receive(sockets, deadline, start):
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        ready, _, _ = select.select(sockets, [], [], left)
        for s in ready:
            data, ancillary, _, source = s.recvmsg(9000, socket.CMSG_SPACE(12))
            via = "unknown"
            for level, kind, payload in ancillary:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(payload) >= 12:
                    destination = payload[8:12]
                    via = "multicast" if 224 <= destination[0] <= 239 else "unicast"
            try:
                message = parse(data)
            except (Malformed, UnicodeDecodeError, struct.error) as e:
                emit({"event": "malformed", "reason": str(e), "from": source[0]})
                continue
            if not message["flags"] & 0x8000:
                continue  # a query (ours, looped back, or someone else's)
            message.update({"event": "response", "via": via, "from": source[0],
                            "from_port": source[1], "time": round(time.monotonic() - start, 3)})
            emit(message)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["query", "listen"])
    parser.add_argument("--iface-address", required=True)
    parser.add_argument("--source")
    parser.add_argument("--port", type=int, default=5353)
    parser.add_argument("--name")
    parser.add_argument("--qtype", default="PTR")
    parser.add_argument("--qu", action="store_true")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--spread", type=float, default=0.0)
    parser.add_argument("--listen", type=float, default=2.0)
    args = parser.parse_args()

    sockets = [listener(args.iface_address)]
    start = time.monotonic()
    if args.mode == "listen":
        emit({"event": "ready"})
        receive(sockets, start + args.listen, start)
        emit({"event": "done", "sent": 0})
        return

    q = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    q.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    q.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    q.bind((args.source, args.port))
    q.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.iface_address))
    sockets.append(q)
    qid = 0 if args.port == 5353 else random.randint(1, 65535)
    qclass = 1 | (0x8000 if args.qu else 0)
    packet = struct.pack("!HHHHHH", qid, 0, 1, 0, 0, 0)
    packet += encode_name(args.name) + struct.pack("!HH", TYPES[args.qtype], qclass)
    emit({"event": "ready", "query_id": qid})
    start = time.monotonic()
    for i in range(args.count):
        if args.spread > 0:
            due = start + args.spread * i / args.count
            while time.monotonic() < due:
                time.sleep(max(0.0, due - time.monotonic()))
        q.sendto(packet, ("224.0.0.251", 5353))
    sent_seconds = time.monotonic() - start
    receive(sockets, start + max(args.listen, sent_seconds + 0.2), start)
    emit({"event": "done", "sent": args.count, "query_id": qid,
          "send_seconds": round(sent_seconds, 3)})


if __name__ == "__main__":
    sys.exit(main())
