#!/usr/bin/python3
"""A DLNA controller that keeps one HTTP connection open, as http.client
does: it reuses the connection whenever the last response allows it, and
opens a new one only after a response that said close.

Usage: keepalive_controller.py HOST PORT
Lines: {"action": .., "status": .., "reused": ..} per request,
       {"events": n} once the subscription's events are counted,
       {"error": ..} when a request failed on the wire.
"""
import http.client
import http.server
import json
import sys
import threading
import time

HOST, PORT = sys.argv[1], int(sys.argv[2])
events = []


class Sink(http.server.BaseHTTPRequestHandler):
    def do_NOTIFY(self):
        length = int(self.headers.get("Content-Length", "0"))
        events.append(self.rfile.read(length))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


sink = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
threading.Thread(target=sink.serve_forever, daemon=True).start()


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def envelope(service, action, args):
    inner = "".join("<%s>%s</%s>" % (k, v, k) for k, v in args)
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope '
            'xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="urn:schemas-upnp-org:service:%s:1">%s</u:%s></s:Body>'
            '</s:Envelope>' % (action, service, inner, action)).encode()


conn = http.client.HTTPConnection(HOST, PORT, timeout=10)


def send(name, method, path, body=None, headers=None):
    reused = conn.sock is not None
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        response.read()
    except Exception as failure:  # a broken pipe or a hang-up is the fault under test
        emit({"error": "%s: %s" % (name, type(failure).__name__)})
        sys.exit(1)
    emit({"action": name, "status": response.status, "reused": reused,
          "close": response.will_close})
    return response


callback = "<http://127.0.0.1:%d/>" % sink.server_address[1]
send("SUBSCRIBE", "SUBSCRIBE", "/AVTransport/event",
     headers={"CALLBACK": callback, "NT": "upnp:event", "TIMEOUT": "Second-300"})
I = [("InstanceID", "0")]
steps = [
    ("AVTransport", "SetAVTransportURI",
     I + [("CurrentURI", "http://127.0.0.1:9/clip.mp4"), ("CurrentURIMetaData", "")]),
    ("AVTransport", "Play", I + [("Speed", "1")]),
    ("AVTransport", "Pause", I),
    ("AVTransport", "Seek", I + [("Unit", "REL_TIME"), ("Target", "0:00:05")]),
    ("AVTransport", "GetPositionInfo", I),
    ("RenderingControl", "SetVolume", I + [("Channel", "Master"), ("DesiredVolume", "40")]),
    ("AVTransport", "Stop", I),
]
for service, action, args in steps:
    send(action, "POST", "/%s/control" % service, body=envelope(service, action, args),
         headers={"Content-Type": 'text/xml; charset="utf-8"',
                  "SOAPACTION": '"urn:schemas-upnp-org:service:%s:1#%s"' % (service, action)})
# One request that asks to close: the answer must say so.
send("close", "POST", "/AVTransport/control",
     body=envelope("AVTransport", "GetTransportInfo", I),
     headers={"Content-Type": 'text/xml; charset="utf-8"', "Connection": "close",
              "SOAPACTION": '"urn:schemas-upnp-org:service:AVTransport:1#GetTransportInfo"'})
send("after close", "POST", "/AVTransport/control",
     body=envelope("AVTransport", "GetTransportInfo", I),
     headers={"Content-Type": 'text/xml; charset="utf-8"',
              "SOAPACTION": '"urn:schemas-upnp-org:service:AVTransport:1#GetTransportInfo"'})
deadline = time.monotonic() + 5
while len(events) < 2 and time.monotonic() < deadline:
    time.sleep(0.05)
emit({"events": len(events)})
