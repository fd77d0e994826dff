#!/usr/bin/env python3
"""A TCP proxy that holds each connection's downstream to a byte rate.

usage: throttle_proxy.py PORT_FILE UPSTREAM_HOST:PORT BYTES_PER_SECOND
Binds a free loopback port and writes it to PORT_FILE. Every accepted
connection gets its own upstream connection; bytes from the upstream are
passed on no faster than the rate, per connection (a remote registry seen
over a link whose flows are limited one by one); requests go up unthrottled.
"""
import os
import socket
import sys
import threading
import time

UP_HOST, UP_PORT = sys.argv[2].rsplit(":", 1)
RATE = float(sys.argv[3])
PIECE = 64 << 10


def pump(src, dst, rate):
    start = time.monotonic()
    sent = 0
    try:
        while True:
            data = src.recv(PIECE)
            if not data:
                break
            dst.sendall(data)
            sent += len(data)
            if rate:
                ahead = sent / rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
    except OSError:
        pass
    for s in (dst, src):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client):
    try:
        up = socket.create_connection((UP_HOST, int(UP_PORT)))
    except OSError:
        client.close()
        return
    for s in (client, up):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    t = threading.Thread(target=pump, args=(client, up, 0), daemon=True)
    t.start()
    pump(up, client, RATE)
    t.join()
    client.close()
    up.close()


lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
lsock.bind(("127.0.0.1", 0))
lsock.listen(64)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(lsock.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    conn, _ = lsock.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
