#!/usr/bin/python3
"""Names images from an imported index, with Python's grpcio.

Usage: images_from_index.py PYDIR SOCKET NAMESPACE IMAGE < descriptors
Standard input holds a JSON list of index descriptors ({"mediaType",
"digest", "size"}) that an archive import answered. Each index is read
through the daemon's content service; every entry becomes an image record
through the images service: named by its "io.hullbay.image.name"
annotation, or else IMAGE followed by ":" and its OCI reference name, with
the entry as its target. Prints the image list afterwards as JSON:
[{"name", "mediaType", "digest", "size"}, ...].
"""
import json
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from hbtypes import descriptor_pb2 as dpb  # noqa: E402
from services.content.v1 import content_pb2 as cpb  # noqa: E402
from services.images.v1 import images_pb2 as ipb  # noqa: E402

SOCKET, NAMESPACE, IMAGE = sys.argv[2], sys.argv[3], sys.argv[4]
MD = [("hullbay-namespace", NAMESPACE)]


def read_blob(ch, digest):
    read = ch.unary_stream("/hullbay.services.content.v1.Content/Read",
                           request_serializer=lambda m: m.SerializeToString(),
                           response_deserializer=cpb.ReadContentResponse.FromString)
    return b"".join(r.data for r in read(cpb.ReadContentRequest(digest=digest), metadata=MD, timeout=60))


def unary(ch, method, req, resp):
    f = ch.unary_unary("/hullbay.services.images.v1.Images/" + method,
                       request_serializer=lambda m: m.SerializeToString(), response_deserializer=resp.FromString)
    return f(req, metadata=MD, timeout=60)


def main():
    ch = grpc.insecure_channel("unix:" + SOCKET)
    for idx in json.load(sys.stdin):
        index = json.loads(read_blob(ch, idx["digest"]))
        for m in index.get("manifests") or []:
            ann = m.get("annotations") or {}
            name = ann.get("io.hullbay.image.name") or IMAGE + ":" + ann["org.opencontainers.image.ref.name"]
            target = dpb.Descriptor(media_type=m["mediaType"], digest=m["digest"], size=m["size"])
            for k, v in ann.items():
                target.annotations[k] = v
            unary(ch, "Create", ipb.CreateImageRequest(image=ipb.Image(name=name, target=target)),
                  ipb.CreateImageResponse)
    images = unary(ch, "List", ipb.ListImagesRequest(), ipb.ListImagesResponse).images
    print(json.dumps([{"name": i.name, "mediaType": i.target.media_type, "digest": i.target.digest,
                       "size": i.target.size} for i in images]))


main()
