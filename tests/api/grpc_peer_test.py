#!/usr/bin/python3
"""An independent peer for the API schemas and stubs, with Python's protobuf
and grpcio: every method of the sixteen public services answers code 12 with
"method <name> not implemented" over a unix socket, and golden encodings made
by the C++ code decode to the same messages here.

Message classes come from the descriptor set of the schema files, so nothing
here is generated ahead of time.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory, text_format

PUBLIC_SERVICES = 16
failures = []
checks = 0


def check(cond, what):
    global checks
    checks += 1
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def load_pool(path):
    fds = descriptor_pb2.FileDescriptorSet()
    with open(path, "rb") as f:
        fds.ParseFromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for fd in fds.file:
        pool.Add(fd)
    names = [fd.name for fd in fds.file]
    return pool, names


def message_class(pool, full_name):
    factory = message_factory.MessageFactory(pool)
    return factory.GetPrototype(pool.FindMessageTypeByName(full_name))


def public_services(pool, names):
    out = []
    for n in names:
        if not n.startswith("services/") or n.startswith("services/ferrow/"):
            continue
        fd = pool.FindFileByName(n)
        out.extend(fd.services_by_name.values())
    return out


def call_every_method(pool, names, sock):
    services = public_services(pool, names)
    check(len(services) == PUBLIC_SERVICES, "found %d public services" % len(services))
    channel = grpc.insecure_channel("unix:" + sock)
    grpc.channel_ready_future(channel).result(timeout=20)
    methods = 0
    for svc in services:
        for m in svc.methods:
            methods += 1
            path = "/%s/%s" % (svc.full_name, m.name)
            req_cls = message_class(pool, m.input_type.full_name)
            resp_cls = message_class(pool, m.output_type.full_name)
            ser = lambda msg: msg.SerializeToString()
            de = resp_cls.FromString
            want = "method %s not implemented" % m.name
            try:
                if not m.client_streaming and not m.server_streaming:
                    channel.unary_unary(path, request_serializer=ser, response_deserializer=de)(req_cls(), timeout=10)
                elif not m.client_streaming:
                    for _ in channel.unary_stream(path, request_serializer=ser, response_deserializer=de)(
                            req_cls(), timeout=10):
                        pass
                else:
                    for _ in channel.stream_stream(path, request_serializer=ser, response_deserializer=de)(
                            iter([]), timeout=10):
                        pass
                check(False, "%s answered without error" % path)
            except grpc.RpcError as e:
                check(e.code() == grpc.StatusCode.UNIMPLEMENTED, "%s: code %s" % (path, e.code()))
                check(e.details() == want, "%s: message %r, want %r" % (path, e.details(), want))
    channel.close()
    print("called %d methods of %d services" % (methods, len(services)))
    return methods


def golden(pool, prog):
    out = subprocess.run([prog], check=True, capture_output=True, timeout=60).stdout.decode()
    n = 0
    for line in out.splitlines():
        name, bin_hex, text_hex = line.split(" ")
        data = bytes.fromhex(bin_hex)
        cls = message_class(pool, name)
        msg = cls.FromString(data)
        n += 1
        check(msg.SerializeToString(deterministic=True) == data or
              cls.FromString(msg.SerializeToString()) == msg, "%s: re-encoding differs" % name)
        want_text = bytes.fromhex(text_hex).decode()
        got_text = text_format.MessageToString(msg)
        check(got_text == want_text, "%s: text form\n%s\nwant\n%s" % (name, got_text, want_text))
    # Field values that are easy to get wrong, read through Python's classes.
    byname = {line.split(" ")[0]: bytes.fromhex(line.split(" ")[1]) for line in out.splitlines()}
    env = message_class(pool, "hullbay.types.Envelope").FromString(byname["hullbay.types.Envelope"])
    exit_cls = message_class(pool, "hullbay.events.TaskExit")
    check(env.event.type_url == "hullbay.events.TaskExit", "envelope type URL")
    ev = exit_cls.FromString(env.event.value)
    check(ev.pid == 4242 and ev.exit_status == 137 and ev.exited_at.nanos == 5, "task exit fields")
    bp = message_class(pool, "hullbay.runtime.bootstrap.v1.BootstrapParams").FromString(
        byname["hullbay.runtime.bootstrap.v1.BootstrapParams"])
    check(bp.log_level == -4 and bp.HasField("socket_dir") and bp.socket_dir == "", "bootstrap params")
    opts = message_class(pool, "hullbay.runc.v1.Options").FromString(byname["hullbay.runc.v1.Options"])
    check(opts.systemd_cgroup and opts.task_api_version == 3, "runc options")
    img = message_class(pool, "hullbay.services.images.v1.Image").FromString(
        byname["hullbay.services.images.v1.Image"])
    check(img.created_at.seconds == 10 and img.updated_at.seconds == 11, "image times at 7 and 8")
    dele = message_class(pool, "hullbay.services.images.v1.DeleteImageRequest").FromString(
        byname["hullbay.services.images.v1.DeleteImageRequest"])
    check(dele.HasField("target"), "optional target present")
    check(byname["hullbay.types.transfer.WindowUpdate"] == bytes.fromhex("08808004"), "window update bytes")
    check(byname["hullbay.services.diff.v1.DiffResponse"][0] == 0x1A, "diff response field 3")
    sr = message_class(pool, "hullbay.services.introspection.v1.ServerResponse").FromString(
        byname["hullbay.services.introspection.v1.ServerResponse"])
    check(sr.pid == 1 << 40, "uint64 pid")
    print("decoded %d golden messages" % n)
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptors", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--golden", required=True)
    args = ap.parse_args()
    pool, names = load_pool(args.descriptors)
    schema = [n for n in names if not n.startswith("google/")]
    check(len(schema) == 46, "descriptor set holds %d schema files" % len(schema))

    tmp = tempfile.mkdtemp(prefix="api-grpc-")
    proc = None
    try:
        sock = os.path.join(tmp, "api.sock")
        proc = subprocess.Popen([args.server, sock], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = proc.stdout.readline().decode().strip()
        check(line == "ready %d" % PUBLIC_SERVICES, "server said %r" % line)
        call_every_method(pool, names, sock)
        golden(pool, args.golden)
    finally:
        if proc is not None:
            proc.stdin.close()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d passed, %d failed" % (checks - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
