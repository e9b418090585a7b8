"""Helpers shared by the end-to-end tests of the torvane program: reserved ports, polling, a local
HTTP origin, the running core with its output and control API, curl, and a raw WebSocket client
(standard library only)."""
import base64
import hashlib
import http.client
import http.server
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time


def _udp_free(port):
    """Whether no UDP socket holds 127.0.0.1:port (nor the wildcard address on it). The probe
    sets no reuse option, so a socket that shares its port with others counts as holding it."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def reserve_port():
    """A loopback port for a program that must be told one, free for TCP and UDP alike (a core
    binds both on its mixed and DNS ports). Several test binaries run at once, so a port that
    was merely free a moment ago may be taken by another one's bind(0) before the program binds
    it. This port is left in TIME_WAIT for TCP (one connection accepted and closed from the
    listening side): the kernel keeps it from every other TCP bind(0) for a minute, while a
    listener that sets SO_REUSEADDR (torvane, danted, tinyproxy, python's servers) can take it.
    Every picker of these tests (this one, udp_port and the C++ tests' ReservePort and UdpPort)
    takes its numbers through that TCP bind(0), so no two of them hand out the same number
    within a minute, whichever protocol each caller then binds it for."""
    for _ in range(64):
        with socket.socket() as ln:
            ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            ln.bind(("127.0.0.1", 0))
            ln.listen(1)
            port = ln.getsockname()[1]
            with socket.create_connection(("127.0.0.1", port)):
                accepted, _ = ln.accept()
                accepted.close()
        # Held for TCP, but a UDP socket already on the number (a client's ephemeral port, a
        # server of another test) would meet the program there: take another.
        if _udp_free(port):
            return port
    raise OSError("no loopback port free for both TCP and UDP")


def udp_port():
    """A loopback port for a program's UDP socket: one of reserve_port's, free for UDP when
    picked and held for TCP, so that no other picker hands the number out again. UDP itself has
    nothing to hold it: check that the program given it holds it with listens_on."""
    return reserve_port()


def _port_inodes(port, udp):
    """Socket inodes on the local port: listening (TCP) or bound (UDP)."""
    inodes = set()
    for table in (("/proc/net/udp", "/proc/net/udp6") if udp else ("/proc/net/tcp", "/proc/net/tcp6")):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and (udp or fields[3] == "0A"):
                        inodes.add(f"socket:[{fields[9]}]")
        except OSError:
            pass
    return inodes


def _held_by(pid, inodes):
    """The inodes of `inodes` that the process pid holds."""
    held = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return held
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target in inodes:
            held.add(target)
    return held


def listens_on(pid, port, udp=False):
    """Whether the process pid holds a socket on the local port: listening (TCP) or bound (UDP).
    Tells the program a test started apart from another test's server on the same port."""
    inodes = _port_inodes(port, udp)
    return bool(inodes) and bool(_held_by(pid, inodes))


def port_holders(port, udp=False):
    """"pid name" of every process that holds a socket on the local port (as listens_on counts
    them): what a test reports when an answer on its port came from someone else."""
    inodes = _port_inodes(port, udp)
    found = []
    if not inodes:
        return found
    for entry in os.listdir("/proc"):
        if entry.isdigit() and _held_by(entry, inodes):
            try:
                with open(f"/proc/{entry}/comm") as f:
                    found.append(f"{entry} {f.read().strip()}")
            except OSError:
                found.append(entry)
    return found


def holds_alone(pid, port, udp=False):
    """Whether the process pid holds every socket on the local port: no other program's socket
    shares it (a UDP server that allows address or port reuse can be joined by another one,
    which then takes some of the datagrams sent to the port)."""
    inodes = _port_inodes(port, udp)
    return bool(inodes) and _held_by(pid, inodes) == inodes


_reserved = []


def closed_port():
    """A port on which connections are refused and that no other program can take while this
    process runs: bound, never listening. For proxies that must fail; a merely free port might
    be taken by a test running beside this one, whose server would then get the dial."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _reserved.append(s)
    return s.getsockname()[1]


def port_open(port, host="127.0.0.1"):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex((host, port)) == 0


def wait_for(cond, timeout=10.0, step=0.02):
    end = time.time() + timeout
    while True:
        if cond():
            return True
        if time.time() >= end:
            return False
        time.sleep(step)


def server_sockets(port, peers=False):
    """TCP sockets on the local port that are still open on the server side: established, or
    half-closed by the client (CLOSE_WAIT) and not yet closed by the server. Their number, or
    with peers=True a list of (peer port, state) of each."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] in ("01", "08"):
                        found.append((int(fields[2].rsplit(":", 1)[1], 16),
                                      "established" if fields[3] == "01" else "close-wait"))
        except OSError:
            pass
    return found if peers else len(found)


def socket_owner(local_port, remote_port):
    """"pid command" of the process holding the TCP socket local_port -> remote_port, for
    diagnostics; "" when none is found."""
    inode = None
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == local_port and \
                            int(fields[2].rsplit(":", 1)[1], 16) == remote_port:
                        inode = fields[9]
        except OSError:
            pass
    if inode is None:
        return ""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{inode}]":
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        return pid + " " + f.read().replace(b"\0", b" ").decode(errors="replace")[:200]
        except OSError:
            continue
    return ""


# The exit status of a run that skipped checks and failed none; ctest reports it as skipped
# (SKIP_RETURN_CODE), so a run that could not start its peers does not pass for one that did.
SKIPPED = 77


class Checks:
    """Named checks: each prints "ok", "FAIL" or "skip"; the exit status is 1 when any failed,
    SKIPPED when some were skipped, 0 when every check ran and passed."""

    def __init__(self):
        self.passed, self.failed, self.skipped = [], [], []

    def check(self, name, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + name + ("" if ok or not detail else f": {detail}"), flush=True)
        (self.passed if ok else self.failed).append(name)
        return ok

    def equal(self, name, got, want):
        return self.check(name, got == want, f"got {got!r}, want {want!r}")

    def skip(self, name, reason):
        print(f"skip {name}: {reason}", flush=True)
        self.skipped.append(name)

    def summary(self):
        print(f"{len(self.passed)} passed, {len(self.failed)} failed, {len(self.skipped)} skipped", flush=True)
        if self.failed:
            return 1
        return SKIPPED if self.skipped else 0


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Tests open tens of connections at once through the core; the default backlog of 5 drops
    # the SYNs past it under load, and the kernel's retries (1, 3, 7 s ...) stall those dials.
    request_queue_size = 256


class _QuietServer(_Server):

    def handle_error(self, request, client_address):
        pass  # a client (or the core) that resets its connection is no failure of the origin


def serve_http(handler, quiet=False):
    """Serves the request handler class on a loopback port the OS picks, each request on a
    daemon thread, the loop on a thread of its own; the server (its port is
    server_address[1]). A quiet server does not report clients that reset their connection."""
    server = (_QuietServer if quiet else _Server)(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def send_body(handler, body, status=200):
    """Answers the handler's request with the status and the body, sized by Content-Length."""
    handler.send_response(status)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


BIG = random.Random(7).randbytes(4 << 20)  # /big of every origin: 4 MiB that do not repeat


class Origin:
    """A local HTTP server answering GET /big with BIG and every other GET with its own body."""

    def __init__(self, body):
        payload = body.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                send_body(self, BIG if self.path == "/big" else payload)

            def do_POST(self):
                # Answers the SHA-256 of the body it read, so an upload's bytes can be checked.
                n = int(self.headers.get("Content-Length") or 0)
                send_body(self, hashlib.sha256(self.rfile.read(n)).hexdigest().encode())

            def log_message(self, *args):
                pass

        self.body = body
        self.server = serve_http(Handler, quiet=True)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def curl(*args, timeout=5, binary=False):
    """(exit status, body) of a curl run."""
    r = subprocess.run(["curl", "-s", "-m", str(timeout), *args], capture_output=True, text=not binary)
    return r.returncode, r.stdout


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)

    def message(self):
        try:
            return json.loads(self.body).get("message")
        except (ValueError, AttributeError):
            return None

    def __repr__(self):
        return f"<{self.status} {self.body[:200]!r}>"


class Core:
    """A torvane process on its own home folder and configuration; its output is collected line
    by line so a test can wait for a log line."""

    def __init__(self, binary, config, env=None, args=()):
        self.home = tempfile.mkdtemp(prefix="torvane-e2e-")
        self.config = os.path.join(self.home, "config.yaml")
        with open(self.config, "w") as f:
            f.write(config)
        penv = dict(os.environ)
        for k in ("SAFE_PATHS", "SKIP_SAFE_PATH_CHECK"):
            penv.pop(k, None)
        penv.update(env or {})
        self.lines = []
        self.cv = threading.Condition()
        self.proc = subprocess.Popen([binary, "-d", self.home, "-f", self.config, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=penv)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.api_port = None
        self.secret = None

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append(line)
                self.cv.notify_all()

    def output(self):
        with self.cv:
            return "".join(self.lines)

    def wait_line(self, needle, timeout=20.0, start=0):
        """The first line from index `start` on that contains `needle`, or None after `timeout`."""
        end = time.time() + timeout
        with self.cv:
            while True:
                for line in self.lines[start:]:
                    if needle in line:
                        return line
                left = end - time.time()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    return None
                self.cv.wait(left)

    def output_since(self, mark):
        with self.cv:
            return "".join(self.lines[mark:])

    def mark(self):
        with self.cv:
            return len(self.lines)

    def api(self, method, path, body=None, headers=None, auth=True, timeout=10):
        hdrs = dict(headers or {})
        if auth and self.secret and "Authorization" not in hdrs:
            hdrs["Authorization"] = "Bearer " + self.secret
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        conn = http.client.HTTPConnection("127.0.0.1", self.api_port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=hdrs)
            r = conn.getresponse()
            return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode())
        finally:
            conn.close()

    def stop(self):
        """SIGTERM; (seconds until the process ended, exit status)."""
        start = time.time()
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = None
        return time.time() - start, code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=2)
        shutil.rmtree(self.home, ignore_errors=True)


def relays(mixed, port):
    """Whether a request through the mixed port (HTTP CONNECT, then GET) gets an HTTP reply from
    127.0.0.1:port. The CONNECT alone proves nothing: the listener answers it before the tunnel
    has taken the connection."""
    try:
        s, status = connect_through(mixed, "127.0.0.1", port)
        with s:
            if " 200 " not in status + " ":
                return False
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return s.recv(16).startswith(b"HTTP/1.")
    except OSError:
        return False


def start_core(binary, config, ports, env=None, args=(), relay=None):
    """A Core that itself listens on every port in `ports`, or None (the process is then closed).
    With relay=(mixed port, origin port) it also waits until a connection through the mixed port
    reaches the origin: the listeners open while the core is still applying its configuration,
    and until it has finished the tunnel closes what arrives."""
    core = Core(binary, config, env=env, args=args)
    if wait_for(lambda: all(listens_on(core.proc.pid, p) for p in ports) or core.proc.poll() is not None, 15) and \
            core.proc.poll() is None and (relay is None or wait_for(lambda: relays(*relay), 10)):
        return core
    print(core.output())
    core.close()
    return None


# WebSocket (RFC 6455) from a raw socket.
WS_SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
WS_SAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


class RawReply:
    """An HTTP reply read from a raw socket: the status, headers (names as sent) and whatever
    followed the head."""

    def __init__(self, sock, status, reason, headers, rest):
        self.sock, self.status, self.reason, self.headers, self.rest = sock, status, reason, headers, rest

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def read_exact(self, n):
        while len(self.rest) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.rest += chunk
        out, self.rest = self.rest[:n], self.rest[n:]
        return out

    def read_frame(self):
        """(first byte, masked, payload) of the next frame."""
        b0, b1 = self.read_exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(self.read_exact(2), "big")
        elif n == 127:
            n = int.from_bytes(self.read_exact(8), "big")
        if b1 & 0x80:
            self.read_exact(4)
        return b0, bool(b1 & 0x80), self.read_exact(n)

    def read_line(self):
        while b"\n" not in self.rest:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.rest += chunk
        line, self.rest = self.rest.split(b"\n", 1)
        return line

    def read_chunk(self):
        """The next chunk of a chunked body."""
        size = int(self.read_line().strip().split(b";")[0], 16)
        data = self.read_exact(size)
        self.read_exact(2)
        return data

    def body(self):
        """The body after the head, as far as Content-Length says."""
        n = int(self.header("Content-Length") or 0)
        return self.read_exact(n).decode()

    def close(self):
        self.sock.close()


def raw_request(port, path, headers, method="GET", timeout=5):
    """Sends one request with exactly the given header lines and reads the reply head."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    head = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
    sock.sendall(head.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    hdrs = []
    for line in lines[1:]:
        k, _, v = line.partition(":")
        hdrs.append((k, v.strip()))
    return RawReply(sock, status, parts[2] if len(parts) > 2 else "", hdrs, rest)


def ws_request(port, path, key=WS_SAMPLE_KEY, version="13", extra=()):
    headers = [("Host", f"127.0.0.1:{port}"), ("Upgrade", "websocket"), ("Connection", "Upgrade")]
    if key is not None:
        headers.append(("Sec-WebSocket-Key", key))
    if version is not None:
        headers.append(("Sec-WebSocket-Version", version))
    headers.extend(extra)
    return raw_request(port, path, headers)


def ws_accept(key):
    return base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()


def connect_through(mixed, host, port):
    """A socket that has been CONNECTed through the mixed port to host:port (HTTP CONNECT)."""
    s = socket.create_connection(("127.0.0.1", mixed), timeout=5)
    s.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    return s, reply.split(b"\r\n", 1)[0].decode(errors="replace")
