#!/usr/bin/env python3
"""A scripted registry for the retry, error and warning tables.

usage: fake_registry.py PORT_FILE LOG [DATA_DIR [CERT KEY]]
Paths are /<scenario>/v2/<repo>/(manifests|blobs)/<ref>; the endpoint's API
root names the scenario. Every request appends
"METHOD PATH range=<Range> xt=<X-Transfer> auth=<Authorization>" to LOG
("-" for a field that is absent). Counters are per scenario.

With CERT and KEY the port speaks TLS and plain HTTP (a TLS listener and a
plain one on the same address), and every LOG line starts with "https " or
"http ", the listener that received it. Scenarios for it:
  "tlsdown"       bearer challenge (realm https://<host>/token/), then a
                  307 to http://<host>/plainhop/... on the same port
  "tlsdownbasic"  the same with a basic challenge
  "realm-NAME"    bearer challenge with realm https://<host>/NAME/, then the
                  manifest
  "tokenredir"    a token realm that answers POST and GET with a 307 to
                  http://<host>/token/
  "tokenredirget" POST 404, GET a 307 to http://<host>/token/
  "bigtoken"      a token answer of 10 MiB

The scenario "file" serves DATA_DIR/<repo> as the body, with the options
of DATA_DIR/<repo>.json: "headers" (sent as they are), and "mode":
  "range"         honours "Range: bytes=N-" and "bytes=N-M" with 206 and
                  Content-Range
  "ignore-range"  always the whole body with 200
  "bad-range"     200 with "Content-Range: bytes 0-..." whatever was asked
  "broken:K"      the first K answers promise the body and close at once
  "ignore-later-ranges"  honours the first range asked for, then answers
                  every request with the whole body and 200
  "fail-from:N"   a range starting at N is refused with 403 DENIED
  "broken-at:N:K" the first K ranges starting at N promise the body and
                  close at once
  "trickle:MS:N"  honours ranges and sends the body N bytes at a time, MS
                  milliseconds apart
  "delay:MS"      answers after MS milliseconds, and writes the most
                  requests it held at once to DATA_DIR/<repo>.max
Whatever the mode, the number of connections that asked for DATA_DIR/<repo>
is written to DATA_DIR/<repo>.conns.
"""
import hashlib
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../pkg/httpclient/testdata"))
import testhttp  # noqa: E402

LOG = sys.argv[2]
DATA = sys.argv[3] if len(sys.argv) > 3 else ""
TLS = (sys.argv[4], sys.argv[5]) if len(sys.argv) > 5 else None
MANIFEST = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                       "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                                  "digest": "sha256:" + "0" * 64, "size": 2},
                       "layers": []}).encode()
DIGEST = "sha256:" + hashlib.sha256(MANIFEST).hexdigest()
OCI = "application/vnd.oci.image.manifest.v1+json"
lock = threading.Lock()
counts = {}
held = most_held = 0
file_conns = {}


def bump(key):
    with lock:
        counts[key] = counts.get(key, 0) + 1
        return counts[key]


class Handler(testhttp.Handler):
    def manifest(self, extra=None, content_type=OCI, digest=True, body=MANIFEST):
        h = {"Content-Type": content_type}
        if digest:
            h["Docker-Content-Digest"] = DIGEST
        h.update(extra or {})
        self.answer(200, body, h)

    def handle_any(self):
        body = self.read_body() if self.command == "POST" else b""
        listener = ("https " if testhttp.is_tls(self) else "http ") if TLS else ""
        with lock:
            with open(LOG, "a") as f:
                f.write("%s%s %s range=%s xt=%s auth=%s%s\n" % (
                    listener, self.command, self.path, self.headers.get("Range", "-"),
                    self.headers.get("X-Transfer", "-"), self.headers.get("Authorization", "-"),
                    " body=" + body.decode("latin-1") if body else ""))
        parts = self.path.split("/")
        scenario = parts[1] if len(parts) > 1 else ""
        n = bump(scenario + " " + self.command)
        host = self.headers.get("Host", "")
        if scenario == "token":
            token = "tok-%d" % bump("tokens")
            answer = {"access_token": token} if self.command == "POST" else {"token": token}
            return self.answer(200, json.dumps(answer).encode(), {"Content-Type": "application/json"})
        if scenario in ("tlsdown", "tlsdownbasic"):
            if not self.headers.get("Authorization"):
                challenge = ('Bearer realm="https://%s/token/",service="fake"' % host if scenario == "tlsdown"
                             else 'Basic realm="fake"')
                return self.answer(401, b"", {"WWW-Authenticate": challenge})
            return self.answer(307, b"", {"Location": "http://%s/plainhop/%s" % (host, "/".join(parts[2:]))})
        if scenario == "plainhop":
            return self.manifest()
        if scenario.startswith("realm-"):
            if not self.headers.get("Authorization"):
                realm = "https://%s/%s/" % (host, scenario[len("realm-"):])
                return self.answer(401, b"", {"WWW-Authenticate": 'Bearer realm="%s",service="fake"' % realm})
            return self.manifest()
        if scenario == "tokenredir" or (scenario == "tokenredirget" and self.command == "GET"):
            return self.answer(307, b"", {"Location": "http://%s/token/" % host})
        if scenario == "tokenredirget":
            return self.answer(404, b"{}", {"Content-Type": "application/json"})
        if scenario == "bigtoken":
            return self.answer(200, b'{"token": "' + b"t" * (10 << 20) + b'"}', {"Content-Type": "application/json"})
        if scenario == "file":
            return self.serve_file(parts[3])
        if scenario.startswith("tokenpost"):
            if self.command == "POST":
                return self.answer(int(scenario[len("tokenpost"):]), b"{}", {"Content-Type": "application/json"})
            return self.answer(200, json.dumps({"token": "tok-%d" % bump("tokens")}).encode(),
                               {"Content-Type": "application/json"})
        if scenario.startswith("a401post"):
            if not self.headers.get("Authorization"):
                realm = "http://%s/tokenpost%s/" % (host, scenario[len("a401post"):])
                return self.answer(401, b"", {"WWW-Authenticate": 'Bearer realm="%s",service="fake"' % realm})
            return self.manifest()
        if scenario == "putauth":
            # HEAD: absent; POST: an upload; the first PUT is refused with a
            # basic challenge after its body was read, the next one (with
            # credentials) accepted.
            if self.command == "HEAD":
                return self.answer(404, b"")
            if self.command == "POST":
                return self.answer(202, b"", {"Location": "/putauth/v2/upload/1?_state=abc"})
            body = self.read_body()
            with lock:
                with open(LOG, "a") as f:
                    f.write("body %d\n" % len(body))
            if not self.headers.get("Authorization"):
                return self.answer(401, b"", {"WWW-Authenticate": 'Basic realm="fake"'})
            digest = "sha256:" + hashlib.sha256(body).hexdigest()
            return self.answer(201, b"", {"Docker-Content-Digest": digest})
        if scenario == "ok":
            return self.manifest()
        if scenario == "s503":
            return self.answer(503, b"busy")
        if scenario == "s500then503":
            if n == 1:
                return self.answer(500, b"oops")
            if n == 2:
                return self.answer(503, b"busy")
            return self.manifest()
        if scenario == "s404":
            return self.answer(404, b"")
        if scenario == "s500":
            return self.answer(500, b"oops")
        if scenario == "h405":
            if self.command == "HEAD":
                return self.answer(405, b"")
            return self.manifest()
        if scenario == "a401twice":
            return self.answer(401, b"", {"WWW-Authenticate":
                                          'Bearer realm="http://%s/token/",service="fake",error="invalid_token"' % host})
        if scenario == "stall":
            time.sleep(5)
            return self.answer(500, b"late")
        if scenario == "r301":
            return self.answer(301, b"")
        if scenario == "redir":
            if not self.headers.get("Authorization"):
                return self.answer(401, b"", {"WWW-Authenticate": 'Basic realm="fake"'})
            target = "http://localhost:%s/ok/%s" % (self.server.server_address[1], "/".join(parts[2:]))
            return self.answer(307, b"", {"Location": target})
        if scenario in ("h403", "h403unknown"):
            if self.command == "HEAD":
                return self.answer(403, b"")
            code = "DENIED" if scenario == "h403" else "WHAT"
            return self.answer(403, json.dumps({"errors": [{"code": code, "message": "no way"}]}).encode(),
                               {"Content-Type": "application/json"})
        if scenario in ("size4393216", "size4393217"):
            size = int(scenario[4:])
            return self.manifest(body=b" " * size)
        if scenario == "textplain":
            # No digest header and no length: the client must GET.
            if self.command == "HEAD":
                return self.answer(200, b"", {"Content-Type": "text/plain"}, length=False)
            return self.manifest(content_type="text/plain", digest=False)
        if scenario in ("endless", "endlesslen"):
            # No digest and no length on HEAD; the GET's body never ends
            # ("endlesslen" announces 8 GiB). The bytes sent before the
            # client let go are logged as "sent N".
            if self.command == "HEAD":
                return self.answer(200, b"", {"Content-Type": OCI}, length=False)
            self.send_response(200)
            self.send_header("Content-Type", OCI)
            if scenario == "endlesslen":
                self.send_header("Content-Length", str(8 << 30))
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            sent, chunk = 0, b" " * 65536
            try:
                while sent < (16 << 30):
                    self.wfile.write(chunk)
                    sent += len(chunk)
            except OSError:
                pass
            with lock:
                with open(LOG, "a") as f:
                    f.write("sent %d\n" % sent)
            return
        if scenario == "blobonly":
            if parts[4] == "manifests":
                return self.answer(404, b"")
            return self.manifest()
        if scenario == "manifestonly":
            if parts[4] == "blobs":
                return self.answer(404, b"")
            return self.manifest()
        if scenario in ("trailing", "trailingspace"):
            index = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.index.v1+json",
                                "manifests": [{"mediaType": OCI, "digest": DIGEST, "size": len(MANIFEST),
                                               "artifactType": "a"}]})
            tail = " {}" if scenario == "trailing" else " \n \n"
            return self.answer(200, (index + tail).encode(),
                               {"Content-Type": "application/vnd.oci.image.index.v1+json"})
        if scenario == "warn":
            return self.manifest({"Warning": ['299 - "first warning"', '199 - "not this"', '299 - "%41 second"']})
        self.answer(404, b"no scenario")

    def serve_file(self, name):
        with open(os.path.join(DATA, name), "rb") as f:
            body = f.read()
        with open(os.path.join(DATA, name + ".json")) as f:
            opts = json.load(f)
        headers = dict(opts.get("headers", {}))
        mode = opts.get("mode", "range")
        n = bump("file " + name + " " + self.command)
        if not hasattr(self, "conn_no"):  # one handler per connection
            self.conn_no = bump("connections")
        with lock:
            conns = file_conns.setdefault(name, set())
            conns.add(self.conn_no)
            with open(os.path.join(DATA, name + ".conns"), "w") as f:
                f.write(str(len(conns)))
        rng = self.headers.get("Range", "")
        start = int(rng[len("bytes="):].split("-")[0]) if rng else 0
        # The last byte asked for (a closed range), else the body's last.
        last = rng[len("bytes="):].split("-")[1] if rng else ""
        end = min(int(last), len(body) - 1) if last else len(body) - 1
        if mode.startswith("delay:"):
            global held, most_held
            with lock:
                held += 1
                most_held = max(most_held, held)
                with open(os.path.join(DATA, name + ".max"), "w") as f:
                    f.write(str(most_held))
            time.sleep(int(mode.split(":")[1]) / 1000.0)
            # Let go before the body is sent: the client holds its limiter
            # unit until it has read the body, so this count never runs
            # ahead of the bodies the client has open.
            with lock:
                held -= 1
        if mode.startswith("fail-from:") and rng and start == int(mode.split(":")[1]):
            return self.answer(403, json.dumps({"errors": [{"code": "DENIED", "message": "chunk refused"}]}).encode(),
                               {"Content-Type": "application/json"})
        if mode.startswith("broken-at:") and rng and start == int(mode.split(":")[1]):
            if bump("broken-at " + name) <= int(mode.split(":")[2]):
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(body)))
                self.send_header("Content-Length", str(end + 1 - start))
                self.end_headers()
                self.wfile.write(body[start:start + 10])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
        if mode.startswith("trickle:") and self.command == "GET":
            part = body[start:end + 1]
            self.send_response(206 if rng else 200)
            if rng:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(body)))
            self.send_header("Content-Length", str(len(part)))
            self.end_headers()
            _, ms, piece = mode.split(":")
            for i in range(0, len(part), int(piece)):
                self.wfile.write(part[i:i + int(piece)])
                self.wfile.flush()
                time.sleep(int(ms) / 1000.0)
            return
        if mode == "ignore-later-ranges" and n > 1:
            mode = "ignore-range"
        if mode.startswith("broken:") and self.command == "GET" and n <= int(mode.split(":")[1]):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if mode == "bad-range" and rng:
            headers["Content-Range"] = "bytes 0-%d/%d" % (len(body) - 1, len(body))
            return self.answer(200, body, headers)
        if rng and mode != "ignore-range":
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, end, len(body))
            return self.answer(206, body[start:end + 1], headers)
        self.answer(200, body, headers)

    do_GET = do_HEAD = do_POST = do_PUT = handle_any


testhttp.serve(Handler, sys.argv[1], tls=TLS, both=TLS is not None)
