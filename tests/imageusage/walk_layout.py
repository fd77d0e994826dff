#!/usr/bin/python3
"""Lists the descriptors an image usage walk visits in an OCI layout,
independently of the daemon's code.

Usage: walk_layout.py LAYOUT_DIR ROOT_DIGEST [ARCH]
Prints a JSON list of [digest, size] pairs: the root, and below an index
every manifest (only the first of architecture ARCH when given), below a
manifest its config and layers, in any order; a blob reached twice is
listed twice.
"""
import json
import os
import sys

layout, root = sys.argv[1], sys.argv[2]
arch = sys.argv[3] if len(sys.argv) > 3 else None
index = json.load(open(os.path.join(layout, "index.json")))


def blob(d):
    alg, hexd = d.split(":")
    with open(os.path.join(layout, "blobs", alg, hexd), "rb") as f:
        return json.load(f)


def find(d, where):
    for m in where:
        if m["digest"] == d:
            return m
    return None


out = []


def visit(desc):
    out.append([desc["digest"], desc["size"]])
    mt = desc["mediaType"]
    if mt.endswith("image.index.v1+json") or mt.endswith("manifest.list.v2+json"):
        ms = blob(desc["digest"])["manifests"]
        if arch:
            ms = [m for m in ms if m.get("platform", {}).get("architecture") == arch][:1]
        for m in ms:
            visit(m)
    elif mt.endswith("image.manifest.v1+json") or mt.endswith("distribution.manifest.v2+json"):
        m = blob(desc["digest"])
        visit(m["config"])
        for l in m["layers"]:
            out.append([l["digest"], l["size"]])


top = find(root, index["manifests"])
if top is None:
    sys.exit("root %s not in index.json" % root)
visit(top)
print(json.dumps(out))
