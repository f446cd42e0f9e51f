#!/usr/bin/python3
"""Records every GENA NOTIFY it receives, one JSON line each.

Usage: notify_sink.py BIND_ADDRESS PORT [--silent]
Line: {"sid": .., "seq": .., "nt": .., "t": monotonic seconds, "body": ..}

With --silent it reads each NOTIFY in full and never answers: it holds the
connection open until the publisher closes it, as control points that only
read their events do.
"""
import http.server
import json
import sys
import time

SILENT = "--silent" in sys.argv[3:]


class Sink(http.server.BaseHTTPRequestHandler):
    def do_NOTIFY(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        record = {"sid": self.headers.get("SID"), "seq": self.headers.get("SEQ"),
                  "nt": self.headers.get("NT"), "t": time.monotonic(), "body": body}
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()
        if SILENT:
            while self.rfile.read(4096):
                pass
            self.close_connection = True
            return
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass



server = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Sink)
print("ready", flush=True)
server.serve_forever()
