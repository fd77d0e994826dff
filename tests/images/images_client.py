#!/usr/bin/python3
"""The images service of the real daemon, with Python's grpcio.

Usage: images_client.py PYDIR SOCKET
PYDIR holds Python modules protoc generated from the API schemas. A
manifest, its config and a layer are written through the content service
and a snapshot is committed through the snapshots service, all under a
lease; the config names the snapshot and the manifest names config and
layer with reference labels. Image records are created, read, listed,
updated and deleted over the images service with their status codes and
events; the lease goes, a collection keeps what the image holds, and a
synchronous delete returns after the collection removed the blobs and the
snapshot. Prints "ok" when every check passed.
"""
import hashlib
import json
import os
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../pyutil"))
from apicheck import check, failures  # noqa: E402
from events import image_pb2 as evpb  # noqa: E402
from hbtypes import event_pb2 as envpb  # noqa: E402
from services.content.v1 import content_pb2 as cpb  # noqa: E402
from services.events.v1 import events_pb2 as epb  # noqa: E402
from services.images.v1 import images_pb2 as ipb  # noqa: E402
from services.leases.v1 import leases_pb2 as lpb  # noqa: E402
from services.snapshots.v1 import snapshots_pb2 as spb  # noqa: E402
from google.protobuf import empty_pb2  # noqa: E402

NS = [("hullbay-namespace", "e2e")]
LEASE = "images-e2e"
LEASED = NS + [("hullbay-lease", LEASE)]
IS = "hullbay.services.images.v1.Images"
CT = "hullbay.services.content.v1.Content"
SS = "hullbay.services.snapshots.v1.Snapshots"


def call(ch, service, method, req, resp_type, md=NS):
    f = ch.unary_unary("/%s/%s" % (service, method), request_serializer=lambda m: m.SerializeToString(),
                       response_deserializer=resp_type.FromString)
    return f(req, metadata=md, timeout=60)


def code(fn):
    try:
        fn()
        return "OK"
    except grpc.RpcError as e:
        return e.code().name + ": " + e.details()


def write_blob(ch, data, labels):
    dgst = "sha256:" + hashlib.sha256(data).hexdigest()
    f = ch.stream_stream("/%s/Write" % CT, request_serializer=lambda m: m.SerializeToString(),
                         response_deserializer=cpb.WriteContentResponse.FromString)
    list(f(iter([cpb.WriteContentRequest(action=cpb.COMMIT, ref="e2e-" + dgst, data=data, total=len(data),
                                         expected=dgst, labels=labels)]), metadata=LEASED, timeout=60))
    return dgst


def events_listener(ch, got, ready):
    f = ch.unary_stream("/hullbay.services.events.v1.Events/Subscribe",
                        request_serializer=lambda m: m.SerializeToString(),
                        response_deserializer=envpb.Envelope.FromString)
    it = f(epb.SubscribeRequest(filters=['topic~="^/images/"']), timeout=120)
    it.initial_metadata()
    ready.set()
    types = {"/images/create": evpb.ImageCreate, "/images/update": evpb.ImageUpdate,
             "/images/delete": evpb.ImageDelete}
    try:
        for env in it:
            ev = types[env.topic].FromString(env.event.value)
            got.append((env.namespace, env.topic, ev.name, dict(getattr(ev, "labels", {}))))
    except grpc.RpcError:
        pass


def main():
    ch = grpc.insecure_channel("unix://" + sys.argv[2])
    got, ready = [], threading.Event()
    threading.Thread(target=events_listener, args=(ch, got, ready), daemon=True).start()
    check(ready.wait(30), "events subscription ready")

    call(ch, "hullbay.services.leases.v1.Leases", "Create", lpb.CreateRequest(id=LEASE), lpb.CreateResponse)
    # A committed (empty) snapshot stands for the unpacked image.
    chain = "sha256:" + "c" * 64
    call(ch, SS, "Prepare", spb.PrepareSnapshotRequest(snapshotter="overlayfs", key="images-e2e-extract"),
         spb.PrepareSnapshotResponse, LEASED)
    call(ch, SS, "Commit", spb.CommitSnapshotRequest(snapshotter="overlayfs", name=chain, key="images-e2e-extract"),
         empty_pb2.Empty, LEASED)
    layer = b"layer bytes " * 100
    config = json.dumps({"architecture": "amd64", "os": "linux",
                         "rootfs": {"type": "layers", "diff_ids": []}}).encode()
    ldg = write_blob(ch, layer, {})
    cdg = write_blob(ch, config, {"hullbay.io/gc.ref.snapshot.overlayfs": chain})
    manifest = json.dumps({
        "schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": cdg, "size": len(config)},
        "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar", "digest": ldg, "size": len(layer)}],
    }).encode()
    mdg = write_blob(ch, manifest, {"hullbay.io/gc.ref.content.config": cdg, "hullbay.io/gc.ref.content.l.0": ldg})

    def target():
        return {"media_type": "application/vnd.oci.image.manifest.v1+json", "digest": mdg, "size": len(manifest),
                "annotations": {"org.opencontainers.image.ref.name": "1"}}

    name = "docker.io/library/e2e:1"
    img = ipb.Image(name=name, labels={"a": "1"}, target=target())
    r = call(ch, IS, "Create", ipb.CreateImageRequest(image=img), ipb.CreateImageResponse)
    check(r.image.name == name and r.image.HasField("created_at") and r.image.created_at.seconds > 1600000000,
          "create stamps the current time")
    check(r.image.target.annotations["org.opencontainers.image.ref.name"] == "1", "target annotations kept")
    check(code(lambda: call(ch, IS, "Create", ipb.CreateImageRequest(image=img), ipb.CreateImageResponse))
          .startswith("ALREADY_EXISTS: image \"%s\"" % name), "duplicate create")
    check(code(lambda: call(ch, IS, "Create", ipb.CreateImageRequest(image=ipb.Image(target=target())),
                            ipb.CreateImageResponse)) == "INVALID_ARGUMENT: Image.Name required", "create without name")
    check(code(lambda: call(ch, IS, "Create", ipb.CreateImageRequest(image=ipb.Image(name="x")),
                            ipb.CreateImageResponse)).startswith("INVALID_ARGUMENT: "), "create without target")

    # Source date epoch: both times are the epoch.
    sde = ipb.CreateImageRequest(image=ipb.Image(name="epoch", target=target()))
    sde.source_date_epoch.seconds = 1700000000
    sde.source_date_epoch.nanos = 42
    r = call(ch, IS, "Create", sde, ipb.CreateImageResponse)
    check((r.image.created_at.seconds, r.image.created_at.nanos) == (1700000000, 42) and
          r.image.updated_at == r.image.created_at, "source date epoch stamps both times")

    g = call(ch, IS, "Get", ipb.GetImageRequest(name=name), ipb.GetImageResponse)
    check(g.image.target.digest == mdg and dict(g.image.labels) == {"a": "1"}, "get")
    check(code(lambda: call(ch, IS, "Get", ipb.GetImageRequest(name="nope"), ipb.GetImageResponse))
          == 'NOT_FOUND: image "nope": not found', "get unknown")
    lst = call(ch, IS, "List", ipb.ListImagesRequest(), ipb.ListImagesResponse)
    check([i.name for i in lst.images] == [name, "epoch"], "list in name order")
    lst = call(ch, IS, "List", ipb.ListImagesRequest(filters=["labels.a==1"]), ipb.ListImagesResponse)
    check([i.name for i in lst.images] == [name], "list with a filter")
    check(code(lambda: call(ch, IS, "List", ipb.ListImagesRequest(filters=["=="]), ipb.ListImagesResponse))
          .startswith("INVALID_ARGUMENT"), "list with a bad filter")

    up = ipb.UpdateImageRequest(image=ipb.Image(name=name, labels={"b": "2", "a": "changed"}))
    up.update_mask.paths.append("labels.b")
    u = call(ch, IS, "Update", up, ipb.UpdateImageResponse)
    check(dict(u.image.labels) == {"a": "1", "b": "2"} and u.image.target.digest == mdg, "update with a mask path")
    up.update_mask.paths[:] = ["name"]
    check(code(lambda: call(ch, IS, "Update", up, ipb.UpdateImageResponse)).startswith("INVALID_ARGUMENT"),
          "update with an unknown path")
    check(code(lambda: call(ch, IS, "Update", ipb.UpdateImageRequest(), ipb.UpdateImageResponse))
          == "INVALID_ARGUMENT: Image.Name required", "update without name")

    wrong = ipb.DeleteImageRequest(name=name)
    wrong.target.digest = "sha256:" + "0" * 64
    wrong.target.size = 1
    check(code(lambda: call(ch, IS, "Delete", wrong, empty_pb2.Empty)).startswith("NOT_FOUND"),
          "delete with another target")
    call(ch, IS, "Delete", ipb.DeleteImageRequest(name="epoch"), empty_pb2.Empty)

    # The lease goes with a collection; what the image holds stays.
    call(ch, "hullbay.services.leases.v1.Leases", "Delete", lpb.DeleteRequest(id=LEASE, sync=True), empty_pb2.Empty)

    def present():
        out = []
        for d in (mdg, cdg, ldg):
            out.append(code(lambda: call(ch, CT, "Info", cpb.InfoRequest(digest=d), cpb.InfoResponse)) == "OK")
        out.append(code(lambda: call(ch, SS, "Stat", spb.StatSnapshotRequest(snapshotter="overlayfs", key=chain),
                                     spb.StatSnapshotResponse)) == "OK")
        return out

    check(present() == [True] * 4, "the image holds its blobs and snapshot: %s" % present())

    # A synchronous delete returns after the collection removed them.
    ok = ipb.DeleteImageRequest(name=name, sync=True)
    ok.target.digest = mdg
    ok.target.size = len(manifest)
    call(ch, IS, "Delete", ok, empty_pb2.Empty)
    check(present() == [False] * 4, "collected with the synchronous delete: %s" % present())
    check(code(lambda: call(ch, IS, "Delete", ipb.DeleteImageRequest(name=name), empty_pb2.Empty))
          .startswith("NOT_FOUND"), "second delete")

    want = [("e2e", "/images/create", name, {"a": "1"}), ("e2e", "/images/create", "epoch", {}),
            ("e2e", "/images/update", name, {"a": "1", "b": "2"}), ("e2e", "/images/delete", "epoch", {}),
            ("e2e", "/images/delete", name, {})]
    deadline = time.time() + 20
    while len(got) < len(want) and time.time() < deadline:
        time.sleep(0.05)
    check(got == want, "events: %s" % got)
    print("ok" if not failures else "failed")


main()
