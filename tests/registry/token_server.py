#!/usr/bin/env python3
"""A registry token server for the tests.

usage: token_server.py PORT_FILE LOG CERTDIR [options]
  --http               serve plain http (default https with CERTDIR/server.pem)
  --user U:P           a user with a password (pull and push)
  --anonymous          anonymous pulls get tokens
  --expires-in N       "expires_in" of every answer (default 300)
  --fail-first N       answer the first N token requests with 503

Tokens are RS256 JWTs signed with CERTDIR/token.key, carrying
CERTDIR/token.pem in "x5c", issuer "hullbay-test-issuer", audience the
requested service. Every request appends one line to LOG:
  "GET <scopes> user=<name>" or "POST <scopes> user=<name> grant=<type>".
"""
import base64
import datetime
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../pkg/httpclient/testdata"))
import testhttp  # noqa: E402

import jwt  # noqa: E402
from cryptography import x509
from cryptography.hazmat.primitives import serialization

PORT_FILE, LOG, CERTS = sys.argv[1], sys.argv[2], sys.argv[3]
opts = sys.argv[4:]
USERS = {}
ANON = "--anonymous" in opts
HTTP = "--http" in opts
EXPIRES = 300
FAIL_FIRST = 0
i = 0
while i < len(opts):
    if opts[i] == "--user":
        u, p = opts[i + 1].split(":", 1)
        USERS[u] = p
        i += 1
    elif opts[i] == "--expires-in":
        EXPIRES = int(opts[i + 1])
        i += 1
    elif opts[i] == "--fail-first":
        FAIL_FIRST = int(opts[i + 1])
        i += 1
    i += 1

with open(os.path.join(CERTS, "token.key"), "rb") as f:
    KEY = f.read()
with open(os.path.join(CERTS, "token.pem"), "rb") as f:
    CERT = x509.load_pem_x509_certificate(f.read())
X5C = base64.b64encode(CERT.public_bytes(serialization.Encoding.DER)).decode()
lock = threading.Lock()
count = [0]


def grant(user, scopes):
    access = []
    for s in scopes:
        parts = s.split(":")
        if len(parts) < 3 or parts[0] != "repository":
            continue
        wanted = parts[2].split(",")
        allowed = ["pull", "push"] if user else (["pull"] if ANON else [])
        access.append({"type": "repository", "name": parts[1], "actions": [a for a in wanted if a in allowed]})
    return access


def token(user, service, scopes):
    now = int(time.time())
    claims = {"iss": "hullbay-test-issuer", "sub": user or "", "aud": service, "exp": now + max(EXPIRES, 1) + 5,
              "nbf": now - 5, "iat": now, "jti": str(uuid.uuid4()), "access": grant(user, scopes)}
    return jwt.encode(claims, KEY, algorithm="RS256", headers={"x5c": [X5C]})


class Handler(testhttp.Handler):
    def reply(self, code, obj):
        self.answer(code, json.dumps(obj).encode(), {"Content-Type": "application/json"})

    def fail_first(self):
        with lock:
            count[0] += 1
            return count[0] <= FAIL_FIRST

    def grant(self, user, service, scopes, oauth):
        t = token(user, service, scopes)
        out = {"access_token": t, "expires_in": EXPIRES,
               "issued_at": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")}
        if not oauth:
            out["token"] = t
        self.reply(200, out)

    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(u.query)
        user = ""
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            name, _, pw = base64.b64decode(auth[6:]).decode().partition(":")
            if USERS.get(name) != pw:
                self.log_line("GET %s user=%s denied" % (" ".join(q.get("scope", [])), name))
                return self.reply(401, {"details": "bad credentials"})
            user = name
        self.log_line("GET %s user=%s" % (" ".join(q.get("scope", [])), user))
        if self.fail_first():
            return self.reply(503, {"details": "restarting"})
        self.grant(user, q.get("service", [""])[0], q.get("scope", []), False)

    def do_POST(self):
        form = urllib.parse.parse_qs(self.read_body().decode())
        grant_type = form.get("grant_type", [""])[0]
        name = form.get("username", [""])[0]
        scopes = " ".join(form.get("scope", [""])[0].split())
        self.log_line("POST %s user=%s grant=%s" % (scopes, name, grant_type))
        if self.fail_first():
            return self.reply(503, {"details": "restarting"})
        if grant_type != "password" or USERS.get(name) != form.get("password", [""])[0]:
            return self.reply(401, {"details": "bad credentials"})
        self.grant(name, form.get("service", [""])[0], scopes.split(), True)

    def log_line(self, line):
        with lock:
            with open(LOG, "a") as f:
                f.write(line + "\n")


testhttp.serve(Handler, PORT_FILE, None if HTTP else (os.path.join(CERTS, "server.pem"), os.path.join(CERTS, "server.key")))
