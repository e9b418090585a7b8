#!/usr/bin/env python3
"""The load of bench/sniff.sh: an origin that answers a connection's first bytes, and a client
that opens COUNT sequential connections through a SOCKS5 proxy, each sending an HTTP request
with a Host name or a TLS ClientHello with a server name, and waits for the origin's answer.

  sniff_driver.py origin PORT              serve on 127.0.0.1 and ::1 until killed
  sniff_driver.py client SOCKS ORIGIN KIND COUNT PID
      KIND http or tls; PID the proxy's process, whose CPU time is read before and after.
      Prints one JSON line: connections, errors, seconds, rate, proxy CPU microseconds each."""
import json
import os
import socket
import struct
import sys
import threading
import time

NAME = b"localhost"  # a name both proxies can dial after sniffing it


def client_hello(name):
    ext_sni = struct.pack(">HHHBH", 0, len(name) + 5, len(name) + 3, 0, len(name)) + name
    ext_versions = struct.pack(">HHB", 0x2B, 3, 2) + b"\x03\x04"
    exts = ext_versions + ext_sni
    body = b"\x03\x03" + os.urandom(32) + b"\x20" + os.urandom(32) + struct.pack(">H", 2) + b"\x13\x01" + \
        b"\x01\x00" + struct.pack(">H", len(exts)) + exts
    msg = b"\x01" + struct.pack(">I", len(body))[1:] + body
    return b"\x16\x03\x01" + struct.pack(">H", len(msg)) + msg


def origin(port):
    def serve(family, addr):
        ln = socket.socket(family, socket.SOCK_STREAM)
        ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            ln.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        ln.bind((addr, port))
        ln.listen(1024)
        while True:
            c, _ = ln.accept()
            try:
                c.recv(4096)
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
            except OSError:
                pass
            c.close()
    threading.Thread(target=serve, args=(socket.AF_INET6, "::1"), daemon=True).start()
    serve(socket.AF_INET, "127.0.0.1")


def cpu_us(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1e6 / os.sysconf("SC_CLK_TCK")


def client(socks, origin_port, kind, count, pid):
    errors = 0
    payload_http = b"GET / HTTP/1.1\r\nHost: " + NAME + b":" + str(origin_port).encode() + b"\r\n\r\n"
    c0, t0 = cpu_us(pid), time.time()
    for _ in range(count):
        try:
            with socket.create_connection(("127.0.0.1", socks), timeout=5) as s:
                s.sendall(b"\x05\x01\x00")
                s.recv(2)
                s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", origin_port))
                if len(s.recv(10)) < 10:
                    raise OSError("no SOCKS5 reply")
                s.sendall(payload_http if kind == "http" else client_hello(NAME))
                if not s.recv(64).startswith(b"HTTP/1.1 200"):
                    raise OSError("no answer")
        except OSError:
            errors += 1
    seconds = time.time() - t0
    used = cpu_us(pid) - c0
    print(json.dumps({"connections": count, "errors": errors, "seconds": round(seconds, 3),
                      "rate": round(count / seconds, 1), "cpu_us_per_conn": round(used / count, 1)}))


if __name__ == "__main__":
    if sys.argv[1] == "origin":
        origin(int(sys.argv[2]))
    else:
        client(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
