#!/usr/bin/env python3
"""A registry that serves one old schema-1 manifest, for the pull's refusal.

usage: schema1_registry.py PORT_FILE
Listens on a free loopback port (written to PORT_FILE); "/v2/" answers 200
and any manifest of any repository is the schema-1 document.
"""
import hashlib
import http.server
import json
import os
import sys

BODY = json.dumps({"schemaVersion": 1, "name": "library/old", "tag": "v1", "architecture": "amd64",
                   "fsLayers": [], "history": []}).encode()
MEDIA = "application/vnd.docker.distribution.manifest.v1+prettyjws"
DIGEST = "sha256:" + hashlib.sha256(BODY).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, body):
        if self.path == "/v2/" or self.path == "/v2":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "2")
            self.end_headers()
            if self.command == "GET":
                self.wfile.write(b"{}")
            return
        if "/manifests/" in self.path:
            self.send_response(200)
            self.send_header("Content-Type", MEDIA)
            self.send_header("Docker-Content-Digest", DIGEST)
            self.send_header("Content-Length", str(len(BODY)))
            self.end_headers()
            if body:
                self.wfile.write(BODY)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_HEAD(self):
        self.answer(False)

    def do_GET(self):
        self.answer(True)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
