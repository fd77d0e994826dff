#!/usr/bin/env python3
"""A registry serving one image in forms the pull must cope with.

usage: legacy_registry.py PORT_FILE LAYOUT TAG
Listens on a free loopback port (written to PORT_FILE). Every repository
has the tag "v1", the image of the OCI layout's TAG, in a form its name
chooses:
  a name with "legacy"   a docker schema 2 manifest whose config is typed
                         "application/octet-stream" and whose layers have
                         the docker layer types, as older docker versions
                         pushed it
  a name with "otherfs"  the OCI manifest over a copy of the config whose
                         rootfs type is "layers+example" (an unpacker does
                         not take it while the walk runs)
Manifests are served by tag and by digest, blobs from the layout (and the
changed config) by digest; "/v2/" answers 200.
"""
import hashlib
import http.server
import json
import os
import sys

PORT_FILE, LAYOUT, TAG = sys.argv[1], sys.argv[2], sys.argv[3]
DOCKER_MANIFEST = "application/vnd.docker.distribution.manifest.v2+json"
OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
LAYER_TYPES = {
    "application/vnd.oci.image.layer.v1.tar+gzip": "application/vnd.docker.image.rootfs.diff.tar.gzip",
    "application/vnd.oci.image.layer.v1.tar": "application/vnd.docker.image.rootfs.diff.tar",
}


def blob_path(digest):
    algo, hexpart = digest.split(":", 1)
    return os.path.join(LAYOUT, "blobs", algo, hexpart)


def layout_manifest():
    with open(os.path.join(LAYOUT, "index.json")) as f:
        index = json.load(f)
    for m in index["manifests"]:
        if m.get("annotations", {}).get("org.opencontainers.image.ref.name") == TAG:
            with open(blob_path(m["digest"])) as f:
                return json.load(f)
    sys.exit("no tag %s in %s" % (TAG, LAYOUT))


def sha256(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


OCI = layout_manifest()
# Blobs that are not in the layout, by digest.
EXTRA = {}


def legacy():
    config = {"mediaType": "application/octet-stream", "digest": OCI["config"]["digest"],
              "size": OCI["config"]["size"]}
    layers = [{"mediaType": LAYER_TYPES.get(l["mediaType"], l["mediaType"]), "digest": l["digest"],
               "size": l["size"]} for l in OCI["layers"]]
    body = json.dumps({"schemaVersion": 2, "mediaType": DOCKER_MANIFEST, "config": config,
                       "layers": layers}, indent=3).encode()
    return DOCKER_MANIFEST, body


def otherfs():
    with open(blob_path(OCI["config"]["digest"])) as f:
        config = json.load(f)
    config["rootfs"]["type"] = "layers+example"
    data = json.dumps(config).encode()
    EXTRA[sha256(data)] = data
    m = dict(OCI)
    m["config"] = dict(OCI["config"], digest=sha256(data), size=len(data))
    return OCI_MANIFEST, json.dumps(m).encode()


MANIFESTS = {}
for name, make in (("legacy", legacy), ("otherfs", otherfs)):
    mt, body = make()
    MANIFESTS[name] = (mt, body, sha256(body))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def send(self, code, ctype, body, with_body, digest=None):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        if digest:
            self.send_header("Docker-Content-Digest", digest)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if with_body:
            self.wfile.write(body)

    def answer(self, with_body):
        path = self.path.split("?", 1)[0]
        if path in ("/v2/", "/v2"):
            return self.send(200, "application/json", b"{}", with_body)
        if "/manifests/" in path:
            repo, ref = path[len("/v2/"):].rsplit("/manifests/", 1)
            for name, (mt, body, digest) in MANIFESTS.items():
                if name in repo and ref in ("v1", digest):
                    return self.send(200, mt, body, with_body, digest)
        elif "/blobs/" in path:
            ref = path.rsplit("/blobs/", 1)[1]
            if ref in EXTRA:
                return self.send(200, "application/octet-stream", EXTRA[ref], with_body, ref)
            if ref.startswith("sha256:") and "/" not in ref and os.path.exists(blob_path(ref)):
                with open(blob_path(ref), "rb") as f:
                    data = f.read()
                return self.send(200, "application/octet-stream", data, with_body, ref)
        return self.send(404, "application/json",
                         b'{"errors":[{"code":"MANIFEST_UNKNOWN","message":"unknown"}]}', with_body)

    def do_HEAD(self):
        self.answer(False)

    def do_GET(self):
        self.answer(True)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
