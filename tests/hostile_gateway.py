#!/usr/bin/env python3
"""A gateway that answers the SSL VPN login with markup in its texts: the login form first, then
a refusal whose message and parameter carry HTML and script, so that a client showing them can
be checked for rendering them as plain text.

  hostile_gateway.py ADDRESS PORT CERT KEY"""
import http.server
import ssl
import sys

ADDRESS, PORT, CERT, KEY = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

# What reaches the client once the XML is decoded: markup a page must never interpret.
HOSTILE = '<img src=x onerror="window.__pwned=1"><b>bold</b>'
ESCAPED = HOSTILE.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")

FORM = ('<auth id="main"><message>Please enter your username and password.</message>'
        '<form method="post" action="/auth"><input type="text" name="username" label="Username:"/>'
        '<input type="password" name="password" label="Password:"/></form></auth>')
REFUSAL = (f'<auth id="main"><error id="88" param1="{ESCAPED}" param2="">Login failed &lt;script&gt;: %s</error>'
           '<form method="post" action="/auth"><input type="password" name="password" label="Password:"/>'
           '</form></auth>')


def document(inner):
    return ('<?xml version="1.0" encoding="UTF-8"?><config-auth client="vpn" type="auth-request" '
            f'aggregate-auth-version="2">{inner}</config-auth>').encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        reply = document(FORM if b"auth-reply" not in body else REFUSAL)
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer((ADDRESS, PORT), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
