#!/usr/bin/env python3
"""The program and the WebRTC bridge name none of the libraries they open on
first use (FFmpeg, x265, libmpv, libsmbclient) as NEEDED: the dynamic loader
would otherwise map them, and the sixty-odd libraries behind them, before the
window can show.

Usage: load_libraries_test.py PROGRAM BRIDGE"""
import re
import subprocess
import sys

OPENED_ON_FIRST_USE = re.compile(
    r"^lib(avcodec|avutil|avformat|avfilter|swscale|swresample|x265|mpv|smbclient)\.so")


def needed(path):
    out = subprocess.run(["readelf", "-d", "--wide", path], check=True,
                         capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def main():
    failures = []
    for path in sys.argv[1:]:
        names = needed(path)
        if not names:
            failures.append(f"{path}: no NEEDED entries read")
        for name in names:
            if OPENED_ON_FIRST_USE.match(name):
                failures.append(f"{path}: NEEDED {name}")
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
