#!/usr/bin/env python3
"""A reverse proxy in front of a registry that records every request.

usage: counting_proxy.py PORT_FILE UPSTREAM LOG [GATE]
Forwards each request to UPSTREAM (http://host:port) and appends
"METHOD PATH" (and " range=<Range>" when it has one) to LOG before
answering. A TLS handshake or other garbage is
answered 400 by the server and not recorded.

With GATE, a blob GET whose body is larger than 2 MiB sends all but its
last 256 KiB, then waits until the file GATE exists before it sends the
rest: a download held half-way.
"""
import http.client
import os
import sys
import time
from urllib.parse import urlparse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../pkg/httpclient/testdata"))
import testhttp  # noqa: E402

UPSTREAM = urlparse(sys.argv[2])
LOG = sys.argv[3]
GATE = sys.argv[4] if len(sys.argv) > 4 else None
HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "proxy-authorization",
       "proxy-authenticate"}


class Proxy(testhttp.Handler):
    def forward(self):
        with open(LOG, "a") as f:
            rng = self.headers.get("Range")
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
            if k.lower() in HOP:
                continue
            if k.lower() == "content-length":
                length = v
                continue
            self.send_header(k, v)
        self.send_header("Content-Length", length if self.command == "HEAD" and length else str(len(data)))
        self.end_headers()
        if self.command == "HEAD":
            conn.close()
            return
        if GATE and self.command == "GET" and "/blobs/" in self.path and len(data) > (2 << 20):
            half = len(data) - (256 << 10)
            self.wfile.write(data[:half])
            self.wfile.flush()
            while not os.path.exists(GATE):
                time.sleep(0.05)
            data = data[half:]
        self.wfile.write(data)
        conn.close()

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = forward


testhttp.serve(Proxy, sys.argv[1])
