"""An independent gRPC client of the daemon for the end-to-end tests.

It speaks to the daemon with python grpcio and encodes the few messages it
needs by hand (protobuf wire format), so it shares no code with the daemon.
Each command prints one JSON document on standard output.
"""
import json
import sys
import threading
import time
import urllib.request

import grpc


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(num, value):
    if isinstance(value, int):
        return varint(num << 3) + varint(value)
    if isinstance(value, str):
        value = value.encode()
    return varint((num << 3) | 2) + varint(len(value)) + value


def decode(buf):
    """Fields of a message as {number: [values]} (bytes for length-delimited)."""
    out = {}
    i = 0
    while i < len(buf):
        key, i = read_varint(buf, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            v, i = read_varint(buf, i)
        elif wt == 2:
            n, i = read_varint(buf, i)
            v = bytes(buf[i:i + n])
            i += n
        elif wt == 1:
            v = bytes(buf[i:i + 8])
            i += 8
        elif wt == 5:
            v = bytes(buf[i:i + 4])
            i += 4
        else:
            raise ValueError("bad wire type %d" % wt)
        out.setdefault(num, []).append(v)
    return out


def read_varint(buf, i):
    n = shift = 0
    while True:
        b = buf[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def s(fields, num):
    return fields.get(num, [b""])[0].decode()


def unary(ch, method, req=b"", md=None):
    call = ch.unary_unary(method, request_serializer=lambda x: x, response_deserializer=lambda x: x)
    return call(req, metadata=md, timeout=10)


def cmd_info(ch):
    out = {}
    v = decode(unary(ch, "/hullbay.services.version.v1.Version/Version"))
    out["version"] = s(v, 1)
    out["revision"] = s(v, 2)
    h = decode(unary(ch, "/grpc.health.v1.Health/Check", field(1, "")))
    out["health"] = h.get(1, [0])[0]
    try:
        unary(ch, "/grpc.health.v1.Health/Check", field(1, "hullbay.services.version.v1.Version"))
        out["health_version"] = "SERVING"
    except grpc.RpcError as e:
        out["health_version"] = e.code().name
    srv = decode(unary(ch, "/hullbay.services.introspection.v1.Introspection/Server"))
    out["uuid"] = s(srv, 1)
    out["pid"] = srv.get(2, [0])[0]
    out["pidns"] = srv.get(3, [0])[0]
    plugins = decode(unary(ch, "/hullbay.services.introspection.v1.Introspection/Plugins"))
    out["plugins"] = []
    for raw in plugins.get(1, []):
        p = decode(raw)
        err = decode(p[7][0]) if 7 in p else None
        exports = {}
        for e in p.get(5, []):
            kv = decode(e)
            exports[s(kv, 1)] = s(kv, 2)
        out["plugins"].append({"type": s(p, 1), "id": s(p, 2), "requires": [r.decode() for r in p.get(3, [])],
                               "capabilities": [c.decode() for c in p.get(6, [])], "exports": exports,
                               "init_err": None if err is None else {"code": err.get(1, [0])[0], "message": s(err, 2)}})
    try:
        unary(ch, "/hullbay.services.introspection.v1.Introspection/Plugins", field(1, "type=="))
        out["bad_filter"] = "OK"
    except grpc.RpcError as e:
        out["bad_filter"] = e.code().name
    return out


def cmd_subscribe(ch, filters, count, stall_too):
    """Subscribes (optionally with a second, never-read subscription), prints
    "ready" on stderr, then collects `count` envelopes."""
    call = ch.unary_stream("/hullbay.services.events.v1.Events/Subscribe",
                           request_serializer=lambda x: x, response_deserializer=lambda x: x)
    stalled = None
    if stall_too:
        stalled = call(b"", timeout=60)  # never read
    req = b"".join(field(1, f) for f in filters)
    it = call(req, timeout=300)
    # The subscription is registered once the first response headers arrive.
    it.initial_metadata()
    if stalled is not None:
        stalled.initial_metadata()
    sys.stderr.write("ready\n")
    sys.stderr.flush()
    got = []
    for raw in it:
        env = decode(raw)
        ev = decode(env[4][0]) if 4 in env else {}
        got.append({"namespace": s(env, 2), "topic": s(env, 3), "type_url": s(ev, 1), "value": ev.get(2, [b""])[0].hex()})
        if len(got) >= count:
            break
    it.cancel()
    if stalled is not None:
        stalled.cancel()
    return got


def cmd_metrics(url):
    text = urllib.request.urlopen(url, timeout=10).read().decode()
    return {"text": text}


def cmd_version_call(ch, traceparent):
    md = [("traceparent", traceparent)] if traceparent else None
    unary(ch, "/hullbay.services.version.v1.Version/Version", md=md)
    return {"ok": True}


def main():
    cmd, sock = sys.argv[1], sys.argv[2]
    if cmd == "metrics":
        print(json.dumps(cmd_metrics(sock)))
        return
    ch = grpc.insecure_channel("unix://" + sock)
    if cmd == "info":
        print(json.dumps(cmd_info(ch)))
    elif cmd == "subscribe":
        count = int(sys.argv[3])
        stall = sys.argv[4] == "stall"
        print(json.dumps(cmd_subscribe(ch, sys.argv[5:], count, stall)))
    elif cmd == "version":
        print(json.dumps(cmd_version_call(ch, sys.argv[3] if len(sys.argv) > 3 else "")))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
