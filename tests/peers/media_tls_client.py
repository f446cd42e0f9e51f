#!/usr/bin/python3
"""A raw TLS client for the media server's connection cases.

Usage: media_tls_client.py CASE PORT TARGET
Connects to 127.0.0.1:PORT without checking the certificate, sends the bytes
of CASE, reads until the server closes (at most 30 s) and prints
"RECEIVED <n> RESPONSES <k>", where k counts status lines.
Cases:
  big-header    a GET whose header exceeds 8192 bytes
  post-body     a POST carrying a 5-byte body
  two-requests  two HEAD requests written at once
  stop-reading  a GET whose reader takes 64 KiB, then stops reading for 6 s
"""
import socket
import ssl
import sys
import time

CASE, PORT, TARGET = sys.argv[1], int(sys.argv[2]), sys.argv[3]


def request(method, extra=""):
    return ("%s %s HTTP/1.1\r\nHost: peer\r\n%s\r\n" % (method, TARGET, extra)).encode()


if CASE == "big-header":
    payload = request("GET", "X-Fill: " + "a" * 9000 + "\r\n")
elif CASE == "post-body":
    payload = request("POST", "Content-Length: 5\r\n") + b"hello"
elif CASE == "two-requests":
    payload = request("HEAD") + request("HEAD")
elif CASE == "stop-reading":
    payload = request("GET")
else:
    sys.exit("unknown case " + CASE)

context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
raw.settimeout(30)
raw.connect(("127.0.0.1", PORT))
conn = context.wrap_socket(raw)
received = b""
try:
    conn.sendall(payload)
    if CASE == "stop-reading":
        while len(received) < 65536:
            received += conn.recv(65536)
        time.sleep(6)
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        received += chunk
except (OSError, ssl.SSLError):
    pass
print("RECEIVED %d RESPONSES %d" % (len(received), received.count(b"HTTP/1.1 ")), flush=True)
