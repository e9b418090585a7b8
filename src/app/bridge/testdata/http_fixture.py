#!/usr/bin/env python3
"""HTTP fixture of the shell's HTTP tests: http_fixture.py PORT [CERT KEY].

  /size/N      N bytes with a declared length, in 16 KiB writes
  /unknown/N   N bytes without a declared length (the connection end delimits them)
  /redirect    302 to /size/10
  /missing     404 with the body "not here"
  /ip          an address and a line break; /busy 429; /generate_204 an empty 204
  /slow        a declared megabyte sent 1000 bytes every 20 ms
  /echo        the request as JSON: method, path, headers, body
"""
import http.server
import json
import socketserver
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def send(self, status, data, length=True, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(data)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        for i in range(0, len(data), 16384):
            self.wfile.write(data[i:i + 16384])
            self.wfile.flush()

    def route(self):
        body = self.body()
        p = self.path
        if p.startswith("/size/"):
            self.send(200, b"x" * int(p[6:]))
        elif p.startswith("/unknown/"):
            self.send(200, b"y" * int(p[9:]), length=False)
        elif p == "/redirect":
            self.send(302, b"moved", headers=[("Location", "/size/10")])
        elif p == "/ip":
            self.send(200, b"203.0.113.9\n")
        elif p == "/busy":
            self.send(429, b"slow down")
        elif p == "/generate_204":
            self.send(204, b"")
        elif p == "/missing":
            self.send(404, b"not here")
        elif p == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            try:
                for _ in range(1000):
                    self.wfile.write(b"z" * 1000)
                    self.wfile.flush()
                    time.sleep(0.02)
            except OSError:
                pass
        else:
            echo = {"method": self.command, "path": p,
                    "headers": {k: v for k, v in self.headers.items()},
                    "body": body.decode("latin-1")}
            self.send(200, json.dumps(echo).encode(), headers=[("X-Multi", "a"), ("X-Multi", "b")])

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = route


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", int(sys.argv[1])), Handler)
if len(sys.argv) > 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
