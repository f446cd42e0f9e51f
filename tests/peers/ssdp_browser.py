#!/usr/bin/python3
"""Watches SSDP through GSSDP (python3-gi) on one interface.

Usage: ssdp_browser.py IFACE TARGET
Prints "available USN LOCATION..." and "unavailable USN" lines.
"""
import sys

import gi

gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GSSDP  # noqa: E402


def available(browser, usn, locations):
    print("available", usn, " ".join(locations), flush=True)


def unavailable(browser, usn):
    print("unavailable", usn, flush=True)


client = GSSDP.Client.new_full(sys.argv[1], None, 0, GSSDP.UDAVersion.VERSION_1_0)
browser = GSSDP.ResourceBrowser.new(client, sys.argv[2])
browser.connect("resource-available", available)
browser.connect("resource-unavailable", unavailable)
browser.set_active(True)
print("ready", flush=True)
GLib.MainLoop().run()
