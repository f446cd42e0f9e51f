"""An independent WebRTC sender for the bridge tests, built on aiortc.

Sends solid-colour H.264 video and a "vlp-aac-v1" data channel. Signalling
uses the framed messages of rtc_sender on stdin and stdout: a header line
"<kind> <length>" and then <length> bytes. Out: "offer", "open". In:
"answer", "send" ("<channel> <size> <counter>"), "quit".

Usage: aiortc_sender.py RRGGBB [shared|per-section]

The offer aiortc writes with a data channel bundles two sections that carry
ICE credentials of their own; "shared" (the default) gives every section
the first one's before the offer leaves, "per-section" sends it as written.
"""

import asyncio
import struct
import sys

from aiortc import (RTCConfiguration, RTCPeerConnection, RTCRtpSender,
                    RTCSessionDescription, VideoStreamTrack)
from av import VideoFrame


def emit(kind, data):
    out = sys.stdout.buffer
    out.write(b"%s %d\n" % (kind.encode(), len(data)))
    out.write(data)
    out.flush()


class SolidColour(VideoStreamTrack):
    def __init__(self, rgb):
        super().__init__()
        self.pixels = bytes(rgb) * (320 * 240)

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        frame = VideoFrame(width=320, height=240, format="rgb24")
        frame.planes[0].update(self.pixels)
        frame.pts = pts
        frame.time_base = time_base
        return frame


def shared_credentials(sdp):
    """Gives every section the first section's ICE credentials, the form of
    senders that bundle from the start."""
    lines = sdp.split("\r\n")
    ufrag = next((l for l in lines if l.startswith("a=ice-ufrag:")), None)
    pwd = next((l for l in lines if l.startswith("a=ice-pwd:")), None)
    out = []
    for line in lines:
        if line.startswith("a=ice-ufrag:") and ufrag:
            line = ufrag
        elif line.startswith("a=ice-pwd:") and pwd:
            line = pwd
        out.append(line)
    return "\r\n".join(out)


def packet(size, counter):
    body = bytes([counter & 0xFF]) * (size - 16)
    return struct.pack(">IqI", 3, counter, size - 16) + body


async def main():
    rgb = bytes.fromhex(sys.argv[1] if len(sys.argv) > 1 else "00ff00")
    credentials = sys.argv[2] if len(sys.argv) > 2 else "shared"
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    transceiver = pc.addTransceiver(SolidColour(rgb), direction="sendonly")
    h264 = [c for c in RTCRtpSender.getCapabilities("video").codecs
            if c.mimeType == "video/H264"]
    transceiver.setCodecPreferences(h264)
    channel = pc.createDataChannel("vlp-aac-v1", ordered=False, maxRetransmits=0)

    @channel.on("open")
    def on_open():
        emit("open", b"0")

    await pc.setLocalDescription(await pc.createOffer())
    offer = pc.localDescription.sdp
    if credentials == "shared":
        offer = shared_credentials(offer)
    emit("offer", offer.encode())

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        header = await reader.readline()
        if not header:
            break
        kind, length = header.decode().split()
        data = await reader.readexactly(int(length)) if int(length) else b""
        if kind == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(data.decode(), "answer"))
        elif kind == "send":
            _, size, counter = (int(x) for x in data.decode().split())
            channel.send(packet(size, counter))
        elif kind == "quit":
            break
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
