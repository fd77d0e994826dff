#!/usr/bin/python3
"""An independent ferrow peer: drives the protocol-violation table against a
ferrow server with raw frames and checks every answer byte by byte.

usage: violations.py SOCKET PYDIR   (PYDIR holds the generated *_pb2 modules)
"""
import socket
import struct
import sys

sys.path.insert(0, sys.argv[2])
import request_pb2  # noqa: E402
import echo_pb2  # noqa: E402
from google.rpc import status_pb2  # noqa: E402

SVC = "hullbay.testing.echo.v1.Echo"
REQUEST, RESPONSE, DATA = 1, 2, 3
CLOSED, OPEN, NODATA = 0x01, 0x02, 0x04
MAX = 4 << 20

failures = []


def frame(sid, typ, flags, payload):
    return struct.pack(">IIBB", len(payload), sid, typ, flags) + payload


def request(method, msg=None):
    r = request_pb2.Request(service=SVC, method=method)
    if msg is not None:
        r.payload = msg.SerializeToString()
    return r.SerializeToString()


def status_answer(sid, code, message):
    resp = request_pb2.Response(status=status_pb2.Status(code=code, message=message))
    return frame(sid, RESPONSE, 0, resp.SerializeToString())


def ok_answer(sid, reply):
    resp = request_pb2.Response(payload=reply.SerializeToString())
    return frame(sid, RESPONSE, 0, resp.SerializeToString())


class Peer:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(10)
        self.s.connect(path)
        self.pending = {}

    def send(self, data):
        self.s.sendall(data)

    def read_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.s.recv(n - len(buf))
            if not chunk:
                raise EOFError("connection closed")
            buf += chunk
        return buf

    def next_frame(self):
        hdr = self.read_exact(10)
        length, sid, _, _ = struct.unpack(">IIBB", hdr)
        return sid, hdr + self.read_exact(length)

    def expect(self, case, want):
        """Waits for the next frame on want's stream id; frames of other ids
        are kept for later expectations."""
        sid = struct.unpack(">I", want[4:8])[0]
        while not self.pending.get(sid):
            got_sid, raw = self.next_frame()
            self.pending.setdefault(got_sid, []).append(raw)
        got = self.pending[sid].pop(0)
        if got != want:
            failures.append("%s: stream %d:\n  want %r\n  got  %r" % (case, sid, want, got))
        else:
            print("ok   %s" % case)

    def expect_next_is(self, case, sid):
        if any(self.pending.values()):
            failures.append("%s: unexpected frames %r" % (case, self.pending))
            return
        got_sid, raw = self.next_frame()
        if got_sid != sid:
            failures.append("%s: got a frame for stream %d before %d: %r" % (case, got_sid, sid, raw))
        else:
            print("ok   %s" % case)
        return raw


def main():
    p = Peer(sys.argv[1])
    odd = "StreamID must be odd for client initiated streams"

    # Rule 1: an even id, whatever the type, before any other check.
    p.send(frame(2, DATA, 0, b"x"))
    p.expect("even id, data frame", status_answer(2, 3, odd))
    p.send(frame(4, REQUEST, 0, request("Unary", echo_pb2.EchoRequest(text="a"))))
    p.expect("even id, request frame", status_answer(4, 3, odd))
    p.send(frame(6, 9, 0, b""))
    p.expect("even id, unknown type", status_answer(6, 3, odd))

    # Rule 2: ids 1, 5 accepted, then 3 refused; 7 accepted again.
    p.send(frame(1, REQUEST, 0, request("Unary", echo_pb2.EchoRequest(text="one"))))
    p.send(frame(5, REQUEST, 0, request("Unary", echo_pb2.EchoRequest(text="five"))))
    p.send(frame(3, REQUEST, 0, request("Unary", echo_pb2.EchoRequest(text="three"))))
    p.send(frame(7, REQUEST, 0, request("Unary", echo_pb2.EchoRequest(text="seven"))))
    p.expect("request id 1", ok_answer(1, echo_pb2.EchoResponse(text="one")))
    p.expect("request id 5", ok_answer(5, echo_pb2.EchoResponse(text="five")))
    p.expect("decreasing id 3", status_answer(3, 3, "StreamID cannot be re-used and must increment"))
    p.expect("request id 7", ok_answer(7, echo_pb2.EchoResponse(text="seven")))

    # Rule 3: a request that does not decode.
    p.send(frame(9, REQUEST, 0, b"\xff\xff\xff"))
    p.expect("undecodable request", status_answer(
        9, 3, "unmarshal request error: proto: cannot parse invalid wire-format data"))

    # Rule 4: data for a stream that is not alive.
    p.send(frame(11, DATA, 0, b""))
    p.expect("data for an unknown stream", status_answer(11, 3, "StreamID is no longer active"))

    # Rule 5: data after the client closed its side (the handler is still busy).
    p.send(frame(13, REQUEST, OPEN, request("ClientStream")))
    p.send(frame(13, DATA, 0, echo_pb2.EchoRequest(text="a", sleep_ms=400).SerializeToString()))
    p.send(frame(13, DATA, CLOSED | NODATA, b""))
    p.send(frame(13, DATA, 0, echo_pb2.EchoRequest(text="b").SerializeToString()))
    p.expect("data after close", status_answer(13, 3, "data handling error: ferrow: stream closed"))
    # The handler's own answer still comes later on the same id.
    p.expect("late answer after close", ok_answer(13, echo_pb2.EchoResponse(text="a", seq=1)))

    # Rule 6: a closing data frame that carries data: delivered, then refused.
    p.send(frame(15, REQUEST, OPEN, request("ClientStream")))
    p.send(frame(15, DATA, 0, echo_pb2.EchoRequest(text="y", sleep_ms=300).SerializeToString()))
    p.send(frame(15, DATA, CLOSED, echo_pb2.EchoRequest(text="z").SerializeToString()))
    p.expect("close with data", status_answer(15, 3, "data close message cannot include data"))
    p.expect("close with data, late answer", ok_answer(15, echo_pb2.EchoResponse(text="yz", seq=2)))

    # Oversized frames, of any type: code 8, and the connection goes on.
    big = b"\0" * (MAX + 1)
    p.send(frame(17, DATA, 0, big))
    p.expect("oversized data frame", status_answer(
        17, 8, "message length 4194305 exceed maximum message size of 4194304"))
    p.send(frame(19, REQUEST, 0, big))
    p.expect("oversized request frame", status_answer(
        19, 8, "message length 4194305 exceed maximum message size of 4194304"))

    # Unknown types and responses from a client (odd ids): no answer at all.
    p.send(frame(21, 9, 0, b"junk"))
    p.send(frame(23, RESPONSE, 0, b""))
    p.send(frame(25, REQUEST, 0, request("Unary", echo_pb2.EchoRequest(text="after"))))
    raw = p.expect_next_is("unknown type and response ignored", 25)
    if raw is not None and raw != ok_answer(25, echo_pb2.EchoResponse(text="after")):
        failures.append("answer after ignored frames: %r" % raw)

    # Unknown flag bits change nothing.
    p.send(frame(27, REQUEST, 0xF0, request("Unary", echo_pb2.EchoRequest(text="flags"))))
    p.expect("unknown flag bits", ok_answer(27, echo_pb2.EchoResponse(text="flags")))

    # Unknown service and method: code 12.
    p.send(frame(29, REQUEST, 0, request_pb2.Request(service="no.Such", method="X").SerializeToString()))
    p.expect("unknown service", status_answer(29, 12, "service no.Such"))
    p.send(frame(31, REQUEST, 0, request("Nope")))
    p.expect("unknown method", status_answer(31, 12, "method Nope"))

    # Server streams end with a remote-closed, no-data data frame.
    p.send(frame(33, REQUEST, CLOSED, request("ServerStream", echo_pb2.EchoRequest(text="ab"))))
    p.expect("server stream message 1", frame(33, DATA, 0, echo_pb2.EchoResponse(text="a").SerializeToString()))
    p.expect("server stream message 2", frame(33, DATA, 0, echo_pb2.EchoResponse(text="b", seq=1).SerializeToString()))
    p.expect("server stream end", frame(33, DATA, CLOSED | NODATA, b""))

    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("all violation answers match")


main()
