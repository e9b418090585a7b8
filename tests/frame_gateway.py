#!/usr/bin/env python3
"""A small SSL VPN gateway over TLS for the tunnel's frame cases, one behaviour per port:

  refuse401   the "init" post is answered 401 Unauthorized
  groups      the "init" reply offers the groups "eng" and "ops"
  connect503  the login completes; the CONNECT is answered 503 Service Unavailable
  frames      the tunnel comes up (X-CSTP-DPD 30, an MTU of 3000 the client must clamp); the
              gateway sends a DPD request and reports the answer's bytes; every ICMP echo
              request is reported with its frame's length and header, and answered after an
              oversized frame, a disconnect frame and a keep-alive frame, all of which the
              client must pass over
  nodpd       the tunnel comes up without X-CSTP-DPD; the gateway stays silent and reports any
              DPD request; echo requests are answered

The login is a two-step form (user name and password); the CONNECT must carry the cookie the
login gave. What the gateway sees is printed as JSON lines on standard output ("ready" first).

  frame_gateway.py ADDRESS BASE_PORT CERT KEY PASSWORD     (ports BASE_PORT .. BASE_PORT+4)"""
import json
import socket
import ssl
import struct
import sys
import threading
import time

ADDRESS, BASE, CERT, KEY, PASSWORD = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
MODES = ["refuse401", "groups", "connect503", "frames", "nodpd"]
TOKEN = "FRAMETOKEN0123456789"
out_lock = threading.Lock()


def report(**kw):
    with out_lock:
        print(json.dumps(kw), flush=True)


def document(kind, inner):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<config-auth client="vpn" type="' + kind +
            '" aggregate-auth-version="2">' + inner + '</config-auth>').encode()


LOGIN_FORM = ('<opaque is-for="sg"><tunnel-group>tg</tunnel-group><config-hash>1</config-hash></opaque>'
              '<auth id="main"><message>Please enter your username.</message><form method="post" action="/auth">'
              '{groups}<input type="text" name="username" label="Username:"/></form></auth>')
PASSWORD_FORM = ('<auth id="passwd"><message>Please enter your password.</message><form method="post" '
                 'action="/auth"><input type="password" name="password" label="Password:"/></form></auth>')
GROUPS = ('<select name="group_list" label="GROUP:"><option>eng</option><option>ops</option></select>')


class Stream:
    """Bytes of one TLS connection with what has been read ahead."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def until(self, sep):
        while sep not in self.buf:
            self.fill()
        head, self.buf = self.buf.split(sep, 1)
        return head

    def take(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def read_request(s):
    head = s.until(b"\r\n\r\n").decode("latin-1")
    lines = head.split("\r\n")
    method, path, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    body = s.take(int(headers.get("content-length", "0") or 0))
    return method, path, headers, body.decode("utf-8", "replace")


def reply(sock, status, body=b"", extra=()):
    head = [f"HTTP/1.1 {status}", "Content-Type: text/xml", f"Content-Length: {len(body)}", *extra]
    sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)


def frame(kind, payload=b""):
    return b"STF\x01" + struct.pack(">H", len(payload)) + bytes([kind, 0]) + payload


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f">{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def echo_reply(packet):
    """The answer to an IPv4 ICMP echo request, or None for any other packet."""
    if len(packet) < 28 or packet[0] >> 4 != 4 or packet[9] != 1:
        return None
    ihl = (packet[0] & 15) * 4
    if packet[ihl] != 8:
        return None
    ip = bytearray(packet[:ihl])
    ip[12:16], ip[16:20] = packet[16:20], packet[12:16]
    ip[10:12] = b"\0\0"
    ip[10:12] = struct.pack(">H", checksum(bytes(ip)))
    icmp = bytearray(packet[ihl:])
    icmp[0] = 0
    icmp[2:4] = b"\0\0"
    icmp[2:4] = struct.pack(">H", checksum(bytes(icmp)))
    return bytes(ip) + bytes(icmp)


def login(mode, sock, s):
    """The authentication posts; True once the client holds the cookie and may CONNECT. As
    ocserv does, the first "auth-reply" is taken for the user name and answered with the
    password form; the second must hold the password."""
    replies = 0
    while True:
        method, path, headers, body = read_request(s)
        if method == "CONNECT":
            ok = headers.get("cookie", "") == "webvpn=" + TOKEN
            report(mode=mode, event="connect", path=path, cookie=ok, secret=headers.get("x-dtls-master-secret", ""))
            return ok
        if mode == "refuse401":
            reply(sock, "401 Unauthorized")
            return False
        if 'type="init"' in body:
            reply(sock, "200 OK", document("auth-request", LOGIN_FORM.format(groups=GROUPS if mode == "groups" else "")))
            continue
        replies += 1
        escaped = PASSWORD.replace("&", "&amp;").replace("<", "&lt;")
        if replies == 1:
            reply(sock, "200 OK", document("auth-request", PASSWORD_FORM))
        elif f"<password>{escaped}</password>" in body:
            reply(sock, "200 OK", document("complete", f"<session-token>{TOKEN}</session-token>"),
                  [f"Set-Cookie: webvpn={TOKEN}; Secure"])
        else:
            reply(sock, "200 OK", document("auth-request", '<auth id="passwd"><error id="88">Login failed.</error>'
                                           + PASSWORD_FORM[len('<auth id="passwd">'):]))


def tunnel(mode, sock, s):
    headers = ["X-CSTP-Version: 1", "X-CSTP-Address: 10.77.0.9", "X-CSTP-Netmask: 255.255.255.0",
               "X-CSTP-MTU: " + ("3000" if mode == "frames" else "1300")]
    if mode == "frames":
        headers.append("X-CSTP-DPD: 30")
    sock.sendall(("HTTP/1.1 200 CONNECTED\r\n" + "\r\n".join(headers) + "\r\n\r\n").encode())
    start = time.monotonic()
    if mode == "frames":
        sock.sendall(frame(3))
    while True:
        raw = s.take(8)
        length = struct.unpack(">H", raw[4:6])[0]
        raw += s.take(length)
        kind = raw[6]
        if kind == 4:
            report(mode=mode, event="dpd-answer", bytes=raw.hex())
        elif kind == 3:
            report(mode=mode, event="dpd-request", after=round(time.monotonic() - start, 1), bytes=raw.hex())
            sock.sendall(frame(4))
        elif kind == 0:
            answer = echo_reply(raw[8:])
            if answer is None:
                continue
            report(mode=mode, event="echo", frame_len=len(raw), head=raw[:8].hex(),
                   packet_len=struct.unpack(">H", raw[10:12])[0], after=round(time.monotonic() - start, 1))
            if mode == "frames":
                # An oversized data frame, then control frames that change nothing, then the answer.
                sock.sendall(frame(0, b"\x45" + b"\xAA" * 2999) + frame(5) + frame(7) + frame(0, answer))
            else:
                sock.sendall(frame(0, answer))


def serve(mode, conn):
    try:
        s = Stream(conn)
        if login(mode, conn, s):
            if mode == "connect503":
                reply(conn, "503 Service Unavailable")
            else:
                tunnel(mode, conn, s)
    except (EOFError, OSError, ssl.SSLError, ValueError) as e:
        report(mode=mode, event="closed", why=type(e).__name__)
    finally:
        conn.close()


def listen(mode, port, ctx):
    ls = socket.create_server((ADDRESS, port))
    ready.release()
    while True:
        raw, _ = ls.accept()
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        threading.Thread(target=serve, args=(mode, conn), daemon=True).start()


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
ready = threading.Semaphore(0)
for i, m in enumerate(MODES):
    threading.Thread(target=listen, args=(m, BASE + i, ctx), daemon=True).start()
for _ in MODES:
    ready.acquire()
print("ready", flush=True)
threading.Event().wait()
