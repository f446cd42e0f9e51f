#!/usr/bin/python3
"""A scripted HTTPS media server that misbehaves on purpose.

Usage: faulty_media_server.py CASE SIZE PEMFILE
Serves an item of SIZE bytes (byte i is i % 251) on 127.0.0.1, port chosen by
the system and printed as "PORT n". Every request is printed as
"REQUEST <method> <range or ->" before it is answered. One request per
connection. Cases:
  ok            correct HEAD and 206 answers
  range-200     answers a range with 200 and the range's bytes
  other-total   206 with a Content-Range naming another total
  short-body    206 whose Content-Length and body are one byte short
  long-body     206 whose Content-Length and body are one byte long
  head-no-length HEAD without Content-Length
  head-404      HEAD answered 404
  redirect      HEAD answered 302 to another place
  stall         206 header, then no body at all
"""
import socket
import ssl
import sys
import threading
import time

CASE, SIZE, PEM = sys.argv[1], int(sys.argv[2]), sys.argv[3]


_say_lock = threading.Lock()


def say(text):
    # Connections are served on threads of their own: one line is one write
    # under a lock, or two threads' lines run together.
    with _say_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def content(start, end):
    return bytes(i % 251 for i in range(start, end + 1))


def send(conn, status, headers, body=b""):
    lines = ["HTTP/1.1 " + status] + [k + ": " + v for k, v in headers] + ["Connection: close"]
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)


def handle(conn):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        method = head[0].split(" ")[0]
        rng = "-"
        for line in head[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "range":
                rng = value.strip()
        say("REQUEST %s %s" % (method, rng))
        if method == "HEAD":
            if CASE == "head-404":
                send(conn, "404 Not Found", [("Content-Length", "0")])
            elif CASE == "redirect":
                send(conn, "302 Found", [("Location", "https://127.0.0.1:1/media/x"),
                                         ("Content-Length", "0")])
            elif CASE == "head-no-length":
                send(conn, "200 OK", [("Content-Type", "video/mp4")])
            else:
                send(conn, "200 OK", [("Content-Length", str(SIZE))])
            return
        start, _, end = rng[len("bytes="):].partition("-")
        start, end = int(start), int(end)
        body = content(start, end)
        total = SIZE
        if CASE == "range-200":
            send(conn, "200 OK", [("Content-Length", str(len(body)))], body)
            return
        if CASE == "other-total":
            total = SIZE + 1
        if CASE == "short-body":
            body = body[:-1]
        if CASE == "long-body":
            body = body + b"x"
        headers = [("Content-Range", "bytes %d-%d/%d" % (start, end, total)),
                   ("Content-Length", str(len(body)))]
        if CASE == "stall":
            send(conn, "206 Partial Content", headers)
            time.sleep(120)
            return
        send(conn, "206 Partial Content", headers, body)
    except (OSError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(PEM)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say("PORT %d" % listener.getsockname()[1])
    while True:
        raw, _ = listener.accept()
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
