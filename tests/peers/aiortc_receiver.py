"""An independent WebRTC receiver for the bridge's sending side, built on aiortc.

Answers an offer, decodes the H.264 video and reads the "vlp-aac-v1" data
channel. Signalling uses framed messages on stdin and stdout: a header line
"<kind> <length>" and then <length> bytes. In: "offer" (the SDP with its
candidates), "quit". Out: "answer"; "channel" ("<label> <ordered>
<max-retransmits>") when the channel arrives; "frame" ("<width>x<height>
<counter> <RTP timestamp>", the counter read from 32 blocks of 16x16 in the top rows, black =
1, most significant first; -1 when unreadable); "audio" ("<size> <header
length field>") per message.

With --h265 the receiver also takes H.265 (RFC 7798: single units,
aggregation packets and fragmentation units, decoded by FFmpeg through PyAV),
which aiortc itself does not offer. At "quit" it writes "stats" ("<packets
received> <packets lost>" of the video stream) before it ends.

Usage: aiortc_receiver.py [--h265]
"""

import asyncio
import struct
import sys

import av
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc import codecs as aiortc_codecs
from aiortc import rtcrtpreceiver
from aiortc.codecs.base import Decoder
from aiortc.mediastreams import VIDEO_TIME_BASE
from aiortc.rtcrtpparameters import RTCRtcpFeedback, RTCRtpCodecParameters

START_CODE = b"\x00\x00\x00\x01"


def h265_depayload(payload):
    """One RTP payload of H.265 as Annex B bytes (a fragment for FU middles)."""
    if len(payload) < 3:
        raise ValueError("H.265 payload too short")
    unit_type = (payload[0] >> 1) & 0x3F
    if unit_type == 48:  # aggregation packet
        out = []
        at = 2
        while at + 2 <= len(payload):
            size = (payload[at] << 8) | payload[at + 1]
            at += 2
            if size == 0 or at + size > len(payload):
                raise ValueError("H.265 aggregation packet truncated")
            out.append(START_CODE + payload[at:at + size])
            at += size
        return b"".join(out)
    if unit_type == 49:  # fragmentation unit
        fu = payload[2]
        if fu & 0x80:
            header = bytes([(payload[0] & 0x81) | ((fu & 0x3F) << 1), payload[1]])
            return START_CODE + header + payload[3:]
        return payload[3:]
    if unit_type == 50:
        raise ValueError("H.265 PACI is not taken")
    return START_CODE + payload


class H265Decoder(Decoder):
    def __init__(self):
        self.codec = av.CodecContext.create("hevc", "r")

    def decode(self, encoded_frame):
        try:
            packet = av.Packet(encoded_frame.data)
            packet.pts = encoded_frame.timestamp
            packet.time_base = VIDEO_TIME_BASE
            return self.codec.decode(packet)
        except av.AVError:
            return []


def enable_h265():
    used = {c.payloadType for kind in aiortc_codecs.CODECS.values() for c in kind}
    pt = next(p for p in range(96, 128) if p not in used)
    aiortc_codecs.CODECS["video"].append(
        RTCRtpCodecParameters(
            mimeType="video/H265", clockRate=90000, payloadType=pt,
            rtcpFeedback=[RTCRtcpFeedback(type="nack"),
                          RTCRtcpFeedback(type="nack", parameter="pli")]))
    base_depayload = rtcrtpreceiver.depayload
    base_decoder = rtcrtpreceiver.get_decoder

    def depayload(codec, payload):
        if codec.name.upper() == "H265":
            return h265_depayload(payload)
        return base_depayload(codec, payload)

    def get_decoder(codec):
        if codec.mimeType.lower() == "video/h265":
            return H265Decoder()
        return base_decoder(codec)

    rtcrtpreceiver.depayload = depayload
    rtcrtpreceiver.get_decoder = get_decoder


def emit(kind, data):
    out = sys.stdout.buffer
    out.write(b"%s %d\n" % (kind.encode(), len(data)))
    out.write(data)
    out.flush()


async def read_message(reader):
    header = await reader.readline()
    if not header:
        return None, None
    kind, length = header.decode().split()
    data = await reader.readexactly(int(length))
    return kind, data


def counter_of(frame):
    if frame.width < 32 * 16 or frame.height < 16:
        return -1
    gray = frame.to_ndarray(format="gray")
    value = 0
    for bit in range(32):
        luma = int(gray[8][bit * 16 + 8])
        if 80 < luma < 170:
            return -1
        value = (value << 1) | (1 if luma < 128 else 0)
    return value


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    if "--h265" in sys.argv[1:]:
        enable_h265()
    pc = RTCPeerConnection()
    tasks = []

    @pc.on("track")
    def on_track(track):
        if track.kind != "video":
            return

        async def pull():
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                pts = frame.pts if frame.pts is not None else -1
                emit("frame", b"%dx%d %d %d" % (frame.width, frame.height, counter_of(frame), pts))

        tasks.append(asyncio.ensure_future(pull()))

    @pc.on("datachannel")
    def on_channel(channel):
        retransmits = channel.maxRetransmits if channel.maxRetransmits is not None else -1
        emit("channel", b"%s %d %d" % (channel.label.encode(), 1 if channel.ordered else 0,
                                       retransmits))

        @channel.on("message")
        def on_message(message):
            if isinstance(message, str):
                message = message.encode()
            length = struct.unpack(">I", message[12:16])[0] if len(message) >= 16 else -1
            emit("audio", b"%d %d" % (len(message), length))

    while True:
        kind, data = await read_message(reader)
        if kind is None or kind == "quit":
            break
        if kind == "offer":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=data.decode(), type="offer"))
            answer = await pc.createAnswer()
            await pc.setLocalDescription(answer)
            emit("answer", pc.localDescription.sdp.encode())
    received = lost = 0
    for receiver in pc.getReceivers():
        if receiver.track is None or receiver.track.kind != "video":
            continue
        for stats in (await receiver.getStats()).values():
            if stats.type == "inbound-rtp":
                received += stats.packetsReceived
                lost += stats.packetsLost
    emit("stats", b"%d %d" % (received, lost))
    for task in tasks:
        task.cancel()
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
