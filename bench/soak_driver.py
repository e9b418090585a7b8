#!/usr/bin/env python3
"""The load of bench/soak.sh against a running core.

Opens IDLE tunnels through the mixed port (alternately SOCKS5 and HTTP CONNECT), proves each
one end to end with a keep-alive request to the origin and then leaves it idle; runs a steady
stream of new short connections (RATE per second) for DURATION seconds; then proves every idle
tunnel again, closes them all and waits for the core to let go of them. Samples the core's
resident memory, threads and descriptors from /proc and the connection list of its control API
(GET /connections) along the way, and prints a report. Exit status 1 when any connection failed,
the core kept connections or descriptors after the clients closed them, or its memory kept
growing while the tunnels stayed the same.

With --slowloris N it then holds N clients that each send one byte of a CONNECT request every
--slowloris-gap seconds, for --slowloris-seconds, while a normal request through the same port
runs every two seconds; it reports how long the core let the slow clients hold their sockets and
how long the normal requests took.
"""
import argparse
import json
import os
import re
import selectors
import signal
import socket
import statistics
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


def runtime_stats(pid, log):
    """The core's fiber figures: SIGUSR1 makes it print a "runtime: ..." line on stderr (the log
    file); the newest one after the signal. None without a log or when no line came."""
    if not log:
        return None
    try:
        before = os.path.getsize(log)
        os.kill(pid, signal.SIGUSR1)
    except OSError:
        return None
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        with open(log, errors="replace") as f:
            f.seek(before)
            lines = [l for l in f.read().splitlines() if l.startswith("runtime: ") and " fibers" in l]
        if lines:
            m = re.search(r"(\d+) fibers, (\d+) stacks in use of (\d+) mapped", lines[-1])
            if m:
                return {"fibers": int(m.group(1)), "stacks_in_use": int(m.group(2)), "stacks": int(m.group(3))}
        time.sleep(0.05)
    return None


def fibers_text(st):
    return f"{st['fibers']} fibers ({st['stacks_in_use']} stacks in use of {st['stacks']} mapped)" if st else "fibers unknown"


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


def soft_fd_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return line.split()[3]
    return "?"


def slowloris(args, say):
    """N slow clients against the mixed port while normal requests go through; a report."""
    line = f"CONNECT 127.0.0.1:{args.origin} HTTP/1.1\r\nHost: 127.0.0.1:{args.origin}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    slow = {}  # socket -> [opened at, bytes sent, next send at]
    failed_open = 0
    for _ in range(args.slowloris):
        s = socket.socket()
        try:
            s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24), 1)
            s.bind((args.client_addr, 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", args.mixed))
            s.setblocking(False)
            s.send(line[:1])
        except OSError:
            failed_open += 1
            s.close()
            continue
        now = time.monotonic()
        slow[s] = [now, 1, now + args.slowloris_gap]
        sel.register(s, selectors.EVENT_READ)
    say(f"slowloris: {len(slow)} slow clients connected ({failed_open} failed to connect)")
    lifetimes, normal, normal_errors = [], [], 0
    end = time.monotonic() + args.slowloris_seconds
    next_normal = time.monotonic()
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.1):
            s = key.fileobj
            try:
                closed = s.recv(4096) == b""
            except (BlockingIOError, InterruptedError):
                closed = False
            except OSError:
                closed = True
            if closed:  # the core gave up on this client
                lifetimes.append(time.monotonic() - slow[s][0])
                sel.unregister(s)
                s.close()
                del slow[s]
        now = time.monotonic()
        for s, st in list(slow.items()):
            if now >= st[2] and st[1] < len(line) - 1:  # never complete the request
                try:
                    s.send(line[st[1]:st[1] + 1])
                    st[1] += 1
                except OSError:
                    pass
                st[2] = now + args.slowloris_gap
        if now >= next_normal:
            next_normal = now + 2
            t0 = time.monotonic()
            try:
                c = open_tunnel(args.mixed, args.origin, "connect", args.timeout, args.client_addr)
                try:
                    request(c, args.origin, 1024, close=True)
                finally:
                    c.close()
                normal.append(time.monotonic() - t0)
            except Exception:
                normal_errors += 1
    still = len(slow)
    for s in slow:
        s.close()
    cut = f"median {statistics.median(lifetimes):.1f} s, longest {max(lifetimes):.1f} s" if lifetimes else "none"
    took = (f"median {statistics.median(normal) * 1000:.1f} ms, slowest {max(normal) * 1000:.1f} ms"
            if normal else "none completed")
    return f"""
== slowloris: {args.slowloris} clients sending a byte every {args.slowloris_gap:g} s for {args.slowloris_seconds:g} s
slow clients closed by the core  {len(lifetimes)} ({cut}); {still} still open at the end
normal requests meanwhile        {len(normal)} completed, {normal_errors} failed; {took}"""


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
    p.add_argument("--slowloris", type=int, default=0)
    p.add_argument("--slowloris-gap", type=float, default=5)
    p.add_argument("--slowloris-seconds", type=float, default=30)
    # The core's log (its stderr): with it the report shows the core's fiber count at each stage.
    p.add_argument("--log", default="")
    args = p.parse_args()

    def say(text):
        print(f"soak: {time.strftime('%H:%M:%S')} {text}", file=sys.stderr, flush=True)

    errors = Errors()
    base = proc_status(args.pid)
    base_listed = listed_connections(args.controller)
    base_rt = runtime_stats(args.pid, args.log)
    say(f"core before: {base['rss_kib'] / 1024:.1f} MiB RSS, {base['threads']} threads, {base['fds']} fds, "
        f"{base_listed} connections listed, open files soft limit {soft_fd_limit(args.pid)}")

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
    held_rt = runtime_stats(args.pid, args.log)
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
    # Fibers of closed connections may still be unwinding: wait a little for the start figure.
    settled_rt = runtime_stats(args.pid, args.log)
    deadline = time.monotonic() + 10
    while settled_rt and base_rt and settled_rt["fibers"] > base_rt["fibers"] and time.monotonic() < deadline:
        time.sleep(0.5)
        settled_rt = runtime_stats(args.pid, args.log)

    per_conn = (held["rss_kib"] - base["rss_kib"]) * 1024 / max(1, len(idle))
    peak = max([held["rss_kib"]] + [st["rss_kib"] for st, _ in samples])
    # Flat after the ramp: the last samples of the stream against the first ones (the first
    # sample still carries the ramp's settling).
    rss = [st["rss_kib"] for st, _ in samples]
    half = max(1, len(rss) // 2)
    growth = (statistics.mean(rss[half:]) - statistics.mean(rss[:half])) / max(1, statistics.mean(rss[:half])) if len(rss) >= 2 else 0.0
    fds_back = settled["fds"] <= base["fds"] + 2
    report = f"""
== soak: {args.idle} idle tunnels (half SOCKS5, half HTTP CONNECT) and {args.rate:g} new connections/s for {args.duration:g} s
core RSS before            {base['rss_kib'] / 1024:8.1f} MiB   threads {base['threads']:5}   fds {base['fds']:5}
with the idle tunnels      {held['rss_kib'] / 1024:8.1f} MiB   threads {held['threads']:5}   fds {held['fds']:5}
peak during the stream     {peak / 1024:8.1f} MiB
after the stream           {after_stream['rss_kib'] / 1024:8.1f} MiB   threads {after_stream['threads']:5}   fds {after_stream['fds']:5}
after closing them         {released['rss_kib'] / 1024:8.1f} MiB   threads {released['threads']:5}   fds {released['fds']:5}
once idle threads ended    {settled['rss_kib'] / 1024:8.1f} MiB   threads {settled['threads']:5}   fds {settled['fds']:5}
memory per idle tunnel     {per_conn / 1024:8.1f} KiB (RSS growth over the idle tunnels)
memory during the stream   {growth * 100:+8.1f} % (second half of the samples against the first)
descriptors at the end     {settled['fds']} ({'back to' if fds_back else 'ABOVE'} the {base['fds']} at the start)
open files soft limit      {soft_fd_limit(args.pid)} (the core raised it itself from the 1024 it was started with)
idle tunnels               {len(idle)} opened, {verified} still working after the stream
short connections          {done[0]} completed
connection errors          {errors.count}
core fibers                {fibers_text(base_rt)} before, {fibers_text(held_rt)} with the idle tunnels,
                           {fibers_text(settled_rt)} after closing
control API /connections   {base_listed} before, {held_listed} with the idle tunnels, {after_stream_listed} after the stream, {released_listed} after closing"""
    print(report)
    for kind, n in sorted(errors.kinds.items(), key=lambda kv: -kv[1])[:10]:
        print(f"  {n:6}x {kind}")
    leaked = released_listed != base_listed
    if leaked:
        print(f"the core still lists {released_listed} connections after every client closed")
    growing = growth > 0.10
    if growing:
        print("the core's memory kept growing during the stream")
    if args.slowloris:
        print(slowloris(args, say))
    fibers_back = not (base_rt and settled_rt) or settled_rt["fibers"] <= base_rt["fibers"]
    if not fibers_back:
        print(f"the core still runs {settled_rt['fibers']} fibers after every client closed ({base_rt['fibers']} at the start)")
    return 1 if (errors.count or leaked or growing or not fds_back or not fibers_back
                 or after_stream_listed != len(idle)) else 0


if __name__ == "__main__":
    sys.exit(main())
