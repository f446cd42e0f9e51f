#!/usr/bin/python3
"""M-SEARCH requests from one source address, counting the replies.

Usage: ssdp_search.py --source ADDR [--target ST] [--count N] [--mx S]
                      [--interval S] [--wait S]

Sends N searches for ST (MX S) to 239.255.255.250:1900 from ADDR, as fast as
the socket takes them or --interval seconds apart, reading replies between
sends, then listens --wait seconds more. Prints one JSON line:
{"sent": N, "sent_bytes": ..., "replies": ..., "reply_bytes": ...,
 "usns": [distinct USN values of the replies]}.
"""
import argparse
import json
import select
import socket
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--target", default="ssdp:all")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--mx", type=int, default=1)
    parser.add_argument("--interval", type=float, default=0.0)
    parser.add_argument("--wait", type=float, default=2.5)
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        # As root the buffer may exceed the system's default limit.
        sock.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
    sock.bind((args.source, 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.source))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    request = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
               "MAN: \"ssdp:discover\"\r\nMX: %d\r\nST: %s\r\n\r\n" % (args.mx, args.target)).encode()
    replies = 0
    reply_bytes = 0
    usns = set()

    def drain(until):
        nonlocal replies, reply_bytes
        while True:
            left = until - time.monotonic()
            ready, _, _ = select.select([sock], [], [], max(0.0, left))
            if not ready:
                if left <= 0:
                    return
                continue
            data = sock.recv(65536)
            replies += 1
            reply_bytes += len(data)
            for line in data.decode("latin-1").split("\r\n"):
                name, _, value = line.partition(":")
                if name.strip().lower() == "usn":
                    usns.add(value.strip())

    sent_bytes = 0
    for _ in range(args.count):
        sock.sendto(request, ("239.255.255.250", 1900))
        sent_bytes += len(request)
        drain(time.monotonic() + args.interval)
    drain(time.monotonic() + args.wait)
    print(json.dumps({"sent": args.count, "sent_bytes": sent_bytes, "replies": replies,
                      "reply_bytes": reply_bytes, "usns": sorted(usns)}), flush=True)


if __name__ == "__main__":
    main()
