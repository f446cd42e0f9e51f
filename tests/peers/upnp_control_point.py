#!/usr/bin/python3
"""A UPnP control point over GUPnP (python3-gi), driven by JSON lines.

Usage: upnp_control_point.py --iface IFACE --requests FIFO [--subscribe]

Prints one JSON line per MediaRenderer:1 found ({"device": {...}}) and,
with --subscribe, one per LastChange event of its AVTransport and
RenderingControl ({"event": {...}}). Reads requests from the FIFO, one JSON
object a line, each run from its own GLib timeout:
  {"id": 1, "udn": "uuid:..", "service": "AVTransport", "action": "Play",
   "args": {"InstanceID": "0", "Speed": "1"}, "out": ["..."]}
    -> {"reply": 1, "ok": true, "values": {...}}
       {"reply": 1, "ok": false, "code": 701, "text": "No media"}
  {"id": 2, "udn": "uuid:..", "introspect": "AVTransport"}
    -> {"reply": 2, "actions": [...]}
"""
import argparse
import json
import os
import sys

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GObject, GSSDP, GUPnP  # noqa: E402

RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
devices = {}
keep = []


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def service_of(udn, name):
    proxy = devices.get(udn) if udn else next(iter(devices.values()), None)
    if proxy is None:
        return None
    return proxy.get_service("urn:schemas-upnp-org:service:%s:1" % name)


def on_event(service_proxy, variable, value, name):
    emit({"event": {"udn": service_proxy.get_udn(), "service": name, "variable": variable,
                    "value": value}})


def on_device(cp, proxy, subscribe):
    udn = proxy.get_udn()
    if udn in devices:
        return
    devices[udn] = proxy
    emit({"device": {"udn": udn, "friendlyName": proxy.get_friendly_name(),
                     "modelName": proxy.get_model_name(),
                     "manufacturer": proxy.get_manufacturer(),
                     "modelDescription": proxy.get_model_description(),
                     "location": proxy.get_location()}})
    if subscribe:
        for name in ("AVTransport", "RenderingControl"):
            service = service_of(udn, name)
            keep.append(service)
            service.add_notify("LastChange", GObject.TYPE_STRING, on_event, name)
            service.set_subscribed(True)


def on_device_gone(cp, proxy):
    emit({"gone": {"udn": proxy.get_udn()}})
    devices.pop(proxy.get_udn(), None)


def run_request(request):
    rid = request.get("id")
    service = service_of(request.get("udn"), request.get("service") or request.get("introspect"))
    if service is None:
        emit({"reply": rid, "ok": False, "code": -1, "text": "no such device"})
        return False
    if "introspect" in request:
        def done(proxy, result, *unused):
            try:
                introspection = proxy.introspect_finish(result)
                emit({"reply": rid, "actions": sorted(introspection.list_action_names())})
            except GLib.Error as error:
                emit({"reply": rid, "ok": False, "code": error.code, "text": error.message})
        service.introspect_async(None, done, None)
        return False
    args = request.get("args", {})
    outs = request.get("out", [])
    action = GUPnP.ServiceProxyAction.new_from_list(
        request["action"], list(args.keys()), [GObject.Value(str, v) for v in args.values()])
    # Asynchronous: a synchronous call would block this loop while the
    # session's two connections to the device may still belong to messages
    # (subscriptions) that only this loop can finish.
    def finished(proxy, result, *unused):
        try:
            proxy.call_action_finish(result)
            ok, values = action.get_result_list(outs, [GObject.TYPE_STRING] * len(outs))
            emit({"reply": rid, "ok": True, "values": dict(zip(outs, values or []))})
        except GLib.Error as error:
            emit({"reply": rid, "ok": False, "code": error.code, "text": error.message})
    keep.append(action)
    service.call_action_async(action, None, finished, None)
    return False


def on_stdin(channel, condition):
    line = channel.readline()
    if not line:
        return False  # no more requests; the test stops the process
    line = line.strip()
    if line:
        GLib.timeout_add(1, run_request, json.loads(line))
    return True


parser = argparse.ArgumentParser()
parser.add_argument("--iface", required=True)
parser.add_argument("--requests", required=True)
parser.add_argument("--subscribe", action="store_true")
options = parser.parse_args()

context = GUPnP.Context.new_full(options.iface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
control_point = GUPnP.ControlPoint.new(context, RENDERER)
control_point.connect("device-proxy-available", on_device, options.subscribe)
control_point.connect("device-proxy-unavailable", on_device_gone)
control_point.set_active(True)
loop = GLib.MainLoop()
# Opened for writing too, so that the writer closing never reads as the end.
requests = GLib.IOChannel.unix_new(os.open(options.requests, os.O_RDWR))
GLib.io_add_watch(requests, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                  on_stdin)
emit({"ready": True})
loop.run()
