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
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testhttp  # noqa: E402


class Handler(testhttp.Handler):
    def handle_any(self):
        u = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(u.query)
        body = self.read_body()
        if u.path == "/hello":
            self.answer(200, b"hello", {"Content-Type": "text/plain"})
        elif u.path == "/big":
            n = int(q["n"][0])
            data = bytes(i % 251 for i in range(n))
            self.answer(200, data)
        elif u.path == "/redirect":
            to = q.get("to", [""])[0]
            self.answer(int(q.get("code", ["302"])[0]), b"", {"Location": to} if to else {})
        elif u.path == "/echo":
            hdrs = {}
            for k, v in self.headers.items():
                hdrs.setdefault(k, []).append(v)
            out = json.dumps({"method": self.command, "path": self.path, "headers": hdrs,
                              "body": body.decode("latin-1")}).encode()
            self.answer(200, out, {"Content-Type": "application/json"})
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
            self.answer(404, b"not found")

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


def main():
    tls = (sys.argv[3], sys.argv[4]) if len(sys.argv) > 3 and sys.argv[2] == "--tls" else None
    testhttp.serve(Handler, sys.argv[1], tls)


if __name__ == "__main__":
    main()
