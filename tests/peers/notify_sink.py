#!/usr/bin/python3
"""Records every GENA NOTIFY it receives, one JSON line each.

Usage: notify_sink.py BIND_ADDRESS PORT
Line: {"sid": .., "seq": .., "nt": .., "t": monotonic seconds, "body": ..}
"""
import http.server
import json
import sys
import time


class Sink(http.server.BaseHTTPRequestHandler):
    def do_NOTIFY(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        record = {"sid": self.headers.get("SID"), "seq": self.headers.get("SEQ"),
                  "nt": self.headers.get("NT"), "t": time.monotonic(), "body": body}
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Sink)
print("ready", flush=True)
server.serve_forever()
