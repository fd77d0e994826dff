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
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../pkg/httpclient/testdata"))
import testhttp  # noqa: E402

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


class Handler(testhttp.Handler):
    def route(self):
        """(content type, body, digest) of the path, or None."""
        path = self.path.split("?", 1)[0]
        if path in ("/v2/", "/v2"):
            return "application/json", b"{}", None
        if "/manifests/" in path:
            repo, ref = path[len("/v2/"):].rsplit("/manifests/", 1)
            for name, (mt, body, digest) in MANIFESTS.items():
                if name in repo and ref in ("v1", digest):
                    return mt, body, digest
        elif "/blobs/" in path:
            ref = path.rsplit("/blobs/", 1)[1]
            if ref in EXTRA:
                return "application/octet-stream", EXTRA[ref], ref
            if ref.startswith("sha256:") and "/" not in ref and os.path.exists(blob_path(ref)):
                with open(blob_path(ref), "rb") as f:
                    return "application/octet-stream", f.read(), ref
        return None

    def do_GET(self):
        found = self.route()
        if found is None:
            return self.answer(404, b'{"errors":[{"code":"MANIFEST_UNKNOWN","message":"unknown"}]}',
                               {"Content-Type": "application/json"})
        ctype, body, digest = found
        headers = {"Content-Type": ctype}
        if digest:
            headers["Docker-Content-Digest"] = digest
        self.answer(200, body, headers)

    do_HEAD = do_GET


testhttp.serve(Handler, PORT_FILE)
