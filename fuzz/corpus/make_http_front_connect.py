#!/usr/bin/env python3
"""Writes the seeds of fuzz_http_front_connect: a byte that sizes reads and picks the route,
then what a client sends after the HTTP/2 preface (literal header fields, no Huffman)."""
import base64
import os
import struct


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    name, value = name.encode(), value.encode()
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def headers(stream, fields, end_stream=False):
    block = b"".join(literal(n, v) for n, v in fields)
    return frame(1, 0x4 | (0x1 if end_stream else 0), stream, block)


def ws_frame(opcode, payload, mask=b"\x11\x22\x33\x44"):
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked


def connect(stream, protocol="websocket", path="/ws", extra=()):
    fields = [(":method", "CONNECT")]
    if protocol is not None:
        fields.append((":protocol", protocol))
    fields += [(":scheme", "https"), (":path", path), (":authority", "a.test"),
               ("sec-websocket-version", "13"), *extra]
    return headers(stream, fields)


settings = frame(4, 0, 0, b"")
early = base64.urlsafe_b64encode(b"early bytes").rstrip(b"=").decode()
seeds = {
    "websocket": b"\x10" + settings + connect(1) +
    frame(0, 0, 1, ws_frame(2, b"hello") + ws_frame(9, b"ping") + ws_frame(8, b"\x03\xe8")),
    "early_data": b"\x10" + settings + connect(1, extra=[("sec-websocket-protocol", early)]) +
    frame(0, 1, 1, ws_frame(2, b"after")),
    "subtree_two_streams": b"\x90" + settings + connect(1, path="/ws/a") + connect(3, path="/ws/b") +
    frame(0, 0, 3, ws_frame(1, b"text")) + frame(3, 0, 1, struct.pack(">I", 8)),
    "other_protocol": b"\x10" + settings + connect(1, protocol="chat"),
    "no_protocol_grpc": b"\x50" + settings + connect(1, protocol=None) +
    headers(3, [(":method", "POST"), (":scheme", "https"), (":path", "/GunService/Tun"),
                (":authority", "a.test"), ("content-type", "application/grpc")]),
}
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "http_front_connect")
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
