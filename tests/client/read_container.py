"""Reads one container record from the daemon with grpcio, independently of
the client library, and prints it as JSON.

Usage: read_container.py PYDIR SOCKET NAMESPACE ID
"""
import json
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from services.containers.v1 import containers_pb2 as cpb  # noqa: E402


def main():
    _, _, sock, ns, cid = sys.argv
    with grpc.insecure_channel("unix://" + sock) as ch:
        get = ch.unary_unary(
            "/hullbay.services.containers.v1.Containers/Get",
            request_serializer=cpb.GetContainerRequest.SerializeToString,
            response_deserializer=cpb.GetContainerResponse.FromString,
        )
        resp = get(cpb.GetContainerRequest(id=cid), metadata=[("hullbay-namespace", ns)], timeout=30)
    c = resp.container
    spec = json.loads(c.spec.value)
    print(json.dumps({
        "id": c.id,
        "image": c.image,
        "runtime": c.runtime.name,
        "snapshotter": c.snapshotter,
        "snapshot_key": c.snapshot_key,
        "spec_type_url": c.spec.type_url,
        "args": spec.get("process", {}).get("args", []),
        "labels": dict(c.labels),
    }))


if __name__ == "__main__":
    main()
