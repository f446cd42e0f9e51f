"""An independent WebRTC receiver for the bridge's sending side, built on aiortc.

Answers an offer, decodes the H.264 video and reads the "vlp-aac-v1" data
channel. Signalling uses framed messages on stdin and stdout: a header line
"<kind> <length>" and then <length> bytes. In: "offer" (the SDP with its
candidates), "quit". Out: "answer"; "channel" ("<label> <ordered>
<max-retransmits>") when the channel arrives; "frame" ("<width>x<height>
<counter> <RTP timestamp>", the counter read from 32 blocks of 16x16 in the top rows, black =
1, most significant first; -1 when unreadable); "audio" ("<size> <header
length field>") per message.

Usage: aiortc_receiver.py
"""

import asyncio
import struct
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription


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
    for task in tasks:
        task.cancel()
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
