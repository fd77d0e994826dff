#!/usr/bin/env python3
"""A small HTTP/1.1 server for the client's tests.

usage: server.py PORT_FILE [--tls CERT KEY]
Binds a free loopback port, writes it to PORT_FILE and serves:
  /hello              "hello"
  /big?n=N            N bytes (i % 251) with a Content-Length
  /redirect?to=U&code=C   C with Location U
  /echo               JSON of the request: method, path, headers, body
  /stall              never answers
  /close              closes the connection without an answer
  /partial            promises 100 bytes, sends 10, closes
"""
import json
import os
import socket
import ssl
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, code, body=b"", headers=None):
        self.send_response(code)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        u = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(u.query)
        body = self.read_body()
        if u.path == "/hello":
            self.send(200, b"hello", {"Content-Type": "text/plain"})
        elif u.path == "/big":
            n = int(q["n"][0])
            data = bytes(i % 251 for i in range(n))
            self.send(200, data)
        elif u.path == "/redirect":
            to = q.get("to", [""])[0]
            self.send(int(q.get("code", ["302"])[0]), b"", {"Location": to} if to else {})
        elif u.path == "/echo":
            hdrs = {}
            for k, v in self.headers.items():
                hdrs.setdefault(k, []).append(v)
            out = json.dumps({"method": self.command, "path": self.path, "headers": hdrs,
                              "body": body.decode("latin-1")}).encode()
            self.send(200, out, {"Content-Type": "application/json"})
        elif u.path == "/stall":
            time.sleep(30)
        elif u.path == "/close":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif u.path == "/partial":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        else:
            self.send(404, b"not found")

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


def main():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    if len(sys.argv) > 3 and sys.argv[2] == "--tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    srv.serve_forever()


if __name__ == "__main__":
    main()
