#!/usr/bin/env python3
"""A reverse proxy that holds large blob downloads half-way.

usage: gate_proxy.py PORT_FILE UPSTREAM LOG GATE
Forwards each request to UPSTREAM (http://host:port) and appends
"METHOD PATH" (and " range=<Range>" when it has one) to LOG. A blob GET
whose body is larger than 2 MiB sends all but its last 256 KiB, then
waits until the file GATE exists before it sends the rest.
"""
import http.client
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse

UPSTREAM = urlparse(sys.argv[2])
LOG = sys.argv[3]
GATE = sys.argv[4]
HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "content-length"}


class Proxy(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def forward(self):
        rng = self.headers.get("Range")
        with open(LOG, "a") as f:
            f.write("%s %s%s\n" % (self.command, self.path, " range=" + rng if rng else ""))
        n = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(n) if n else None
        conn = http.client.HTTPConnection(UPSTREAM.hostname, UPSTREAM.port, timeout=60)
        hdrs = {k: v for k, v in self.headers.items() if k.lower() not in HOP and k.lower() != "host"}
        hdrs["Host"] = self.headers.get("Host", "")
        conn.request(self.command, self.path, body=body, headers=hdrs)
        resp = conn.getresponse()
        data = resp.read()
        self.send_response(resp.status, resp.reason)
        length = None
        for k, v in resp.getheaders():
            if k.lower() == "content-length":
                length = v
            if k.lower() in HOP:
                continue
            self.send_header(k, v)
        self.send_header("Content-Length", length if self.command == "HEAD" and length else str(len(data)))
        self.end_headers()
        if self.command == "HEAD":
            return
        held = self.command == "GET" and "/blobs/" in self.path and len(data) > (2 << 20)
        if held:
            half = len(data) - (256 << 10)
            self.wfile.write(data[:half])
            self.wfile.flush()
            while not os.path.exists(GATE):
                time.sleep(0.05)
            data = data[half:]
        self.wfile.write(data)
        conn.close()

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = forward


srv = ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
srv.daemon_threads = True
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
srv.serve_forever()
