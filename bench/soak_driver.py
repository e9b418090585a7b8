#!/usr/bin/env python3
"""The load of bench/soak.sh against a running core.

Opens IDLE tunnels through the mixed port (alternately SOCKS5 and HTTP CONNECT), proves each
one end to end with a keep-alive request to the origin and then leaves it idle; runs a steady
stream of new short connections (RATE per second) for DURATION seconds; then proves every idle
tunnel again, closes them all and waits for the core to let go of them. Samples the core's
resident memory, threads and descriptors from /proc and the connection list of its control API
(GET /connections) along the way, and prints a report. Exit status 1 when any connection failed
or the core kept connections after the clients closed them.
"""
import argparse
import json
import os
import socket
import struct
import sys
import threading
import time
import urllib.request


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return {
        "rss_kib": int(out["VmRSS"].split()[0]),
        "threads": int(out["Threads"]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
    }


def listed_connections(controller):
    with urllib.request.urlopen(f"http://{controller}/connections", timeout=10) as r:
        body = json.load(r)
    return len(body.get("connections") or [])


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed early")
        data += chunk
    return data


def read_response(s):
    """Reads one HTTP response with a Content-Length body; returns the body length."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the response")
        head += chunk
    head, _, rest = head.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise ConnectionError("status: " + head.split(b"\r\n")[0].decode(errors="replace"))
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:"))
    if len(rest) < length:
        rest += recv_exact(s, length - len(rest))
    return length


def open_tunnel(mixed, origin, kind, timeout, source):
    s = socket.socket()
    try:
        s.settimeout(timeout)
        # Port 0 at bind time would scan for a port no socket holds; connect() picks it by 4-tuple.
        s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24), 1)
        s.bind((source, 0))
        s.connect(("127.0.0.1", mixed))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if kind == "socks5":
            s.sendall(b"\x05\x01\x00")
            if recv_exact(s, 2) != b"\x05\x00":
                raise ConnectionError("socks5 method refused")
            s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", origin))
            reply = recv_exact(s, 10)
            if reply[1] != 0:
                raise ConnectionError(f"socks5 reply {reply[1]}")
        else:
            s.sendall(f"CONNECT 127.0.0.1:{origin} HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(1)
                if not chunk:
                    raise ConnectionError("closed during CONNECT")
                head += chunk
            if not head.startswith(b"HTTP/1.1 200"):
                raise ConnectionError("CONNECT: " + head.split(b"\r\n")[0].decode(errors="replace"))
        return s
    except BaseException:
        s.close()
        raise


def request(s, origin, size, close):
    extra = "Connection: close\r\n" if close else ""
    s.sendall(f"GET /bytes/{size} HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n{extra}\r\n".encode())
    if read_response(s) != size:
        raise ConnectionError("short body")


class Errors:
    def __init__(self):
        self.lock = threading.Lock()
        self.count = 0
        self.kinds = {}

    def add(self, where, err):
        with self.lock:
            self.count += 1
            key = f"{where}: {type(err).__name__}: {err}"[:120]
            self.kinds[key] = self.kinds.get(key, 0) + 1


def stream(args, stop, errors, done):
    """New short connections at args.rate per second until stop is set."""
    period = 1.0 / args.rate
    next_at = time.monotonic()
    i = 0
    while not stop.is_set():
        kind = "socks5" if i % 2 == 0 else "connect"
        i += 1
        try:
            s = open_tunnel(args.mixed, args.origin, kind, args.timeout, args.client_addr)
            try:
                request(s, args.origin, 1024, close=True)
            finally:
                s.close()
            done[0] += 1
        except Exception as e:  # every failure is counted and the stream goes on
            errors.add(f"stream {kind}", e)
        next_at += period
        delay = next_at - time.monotonic()
        if delay > 0:
            stop.wait(delay)
        else:
            next_at = time.monotonic()  # behind: do not burst to catch up


def wait_listed(controller, want, seconds):
    deadline = time.monotonic() + seconds
    n = listed_connections(controller)
    while n != want and time.monotonic() < deadline:
        time.sleep(0.2)
        n = listed_connections(controller)
    return n


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--mixed", type=int, required=True)
    p.add_argument("--origin", type=int, required=True)
    p.add_argument("--controller", required=True)
    p.add_argument("--idle", type=int, default=2000)
    p.add_argument("--rate", type=float, default=50)
    p.add_argument("--duration", type=float, default=180)
    p.add_argument("--timeout", type=float, default=10)
    # The clients' own address. On 127.0.0.1 a client's ephemeral port can equal the local port
    # of one of the core's open connections to the origin (also from 127.0.0.1), and the core's
    # loop detector then refuses the client's connection as its own coming back.
    p.add_argument("--client-addr", default="127.0.0.1")
    args = p.parse_args()

    def say(text):
        print(f"soak: {time.strftime('%H:%M:%S')} {text}", file=sys.stderr, flush=True)

    errors = Errors()
    base = proc_status(args.pid)
    base_listed = listed_connections(args.controller)
    say(f"core before: {base['rss_kib'] / 1024:.1f} MiB RSS, {base['threads']} threads, {base['fds']} fds, "
        f"{base_listed} connections listed")

    idle = []
    t0 = time.monotonic()
    for i in range(args.idle):
        kind = "socks5" if i % 2 == 0 else "connect"
        try:
            s = open_tunnel(args.mixed, args.origin, kind, args.timeout, args.client_addr)
            request(s, args.origin, 2, close=False)
            idle.append((kind, s))
        except Exception as e:
            errors.add(f"idle open {kind}", e)
    opened = time.monotonic() - t0
    time.sleep(1)  # let the core's tasks settle after the burst
    held = proc_status(args.pid)
    held_listed = listed_connections(args.controller)
    say(f"{len(idle)} idle tunnels open in {opened:.1f} s: {held['rss_kib'] / 1024:.1f} MiB RSS, "
        f"{held['threads']} threads, {held['fds']} fds, {held_listed} connections listed")

    stop = threading.Event()
    done = [0]
    worker = threading.Thread(target=stream, args=(args, stop, errors, done), daemon=True)
    worker.start()
    samples = []
    end = time.monotonic() + args.duration
    while time.monotonic() < end:
        time.sleep(min(10, max(0.0, end - time.monotonic())))
        st = proc_status(args.pid)
        n = listed_connections(args.controller)
        samples.append((st, n))
        say(f"stream: {done[0]} short connections, {errors.count} errors; core {st['rss_kib'] / 1024:.1f} MiB RSS, "
            f"{st['threads']} threads, {st['fds']} fds, {n} listed")
    stop.set()
    worker.join()
    after_stream = proc_status(args.pid)
    after_stream_listed = wait_listed(args.controller, len(idle), 5)

    verified = 0
    for kind, s in idle:
        try:
            request(s, args.origin, 2, close=False)
            verified += 1
        except Exception as e:
            errors.add(f"idle verify {kind}", e)
    for _, s in idle:
        s.close()
    released_listed = wait_listed(args.controller, base_listed, 15)
    time.sleep(1)
    released = proc_status(args.pid)
    # Idle pooled threads end after a while on their own; wait for that and look again.
    deadline = time.monotonic() + 20
    settled = proc_status(args.pid)
    while settled["threads"] > base["threads"] + 8 and time.monotonic() < deadline:
        time.sleep(1)
        settled = proc_status(args.pid)

    per_conn = (held["rss_kib"] - base["rss_kib"]) * 1024 / max(1, len(idle))
    peak = max([held["rss_kib"]] + [st["rss_kib"] for st, _ in samples])
    report = f"""
== soak: {args.idle} idle tunnels (half SOCKS5, half HTTP CONNECT) and {args.rate:g} new connections/s for {args.duration:g} s
core RSS before            {base['rss_kib'] / 1024:8.1f} MiB   threads {base['threads']:5}   fds {base['fds']:5}
with the idle tunnels      {held['rss_kib'] / 1024:8.1f} MiB   threads {held['threads']:5}   fds {held['fds']:5}
peak during the stream     {peak / 1024:8.1f} MiB
after the stream           {after_stream['rss_kib'] / 1024:8.1f} MiB   threads {after_stream['threads']:5}   fds {after_stream['fds']:5}
after closing them         {released['rss_kib'] / 1024:8.1f} MiB   threads {released['threads']:5}   fds {released['fds']:5}
once idle threads ended    {settled['rss_kib'] / 1024:8.1f} MiB   threads {settled['threads']:5}   fds {settled['fds']:5}
memory per idle tunnel     {per_conn / 1024:8.1f} KiB (RSS growth over the idle tunnels)
idle tunnels               {len(idle)} opened, {verified} still working after the stream
short connections          {done[0]} completed
connection errors          {errors.count}
control API /connections   {base_listed} before, {held_listed} with the idle tunnels, {after_stream_listed} after the stream, {released_listed} after closing"""
    print(report)
    for kind, n in sorted(errors.kinds.items(), key=lambda kv: -kv[1])[:10]:
        print(f"  {n:6}x {kind}")
    leaked = released_listed != base_listed
    if leaked:
        print(f"the core still lists {released_listed} connections after every client closed")
    return 1 if errors.count or leaked or after_stream_listed != len(idle) else 0


if __name__ == "__main__":
    sys.exit(main())
