"""The Python side of testserver.h: what the test servers share.

A server started by ScriptServer binds a free loopback port, writes it to
the port file (atomically, so Start never reads half a number) and serves
until it is killed:

    class Handler(testhttp.Handler):
        def do_GET(self):
            self.answer(200, b"hello", {"Content-Type": "text/plain"})

    testhttp.serve(Handler, port_file)            # or tls=(cert, key)

Scripts elsewhere in the tree import it by path:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "<up>/pkg/httpclient/testdata"))
"""
import os
import socket
import ssl
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    """HTTP/1.1 with keep-alive, no access log."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        """The request body, chunked or of Content-Length bytes."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self, code, body=b"", headers=None, length=True):
        """One answer; a header whose value is a list is sent once per item.
        HEAD gets the headers (and the length of the body) only."""
        self.send_response(code)
        for k, v in (headers or {}).items():
            for x in (v if isinstance(v, list) else [v]):
                self.send_header(k, x)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


class BothServer(ThreadingHTTPServer):
    """TLS and plain HTTP on one port: a connection whose first byte opens
    a TLS handshake is served over TLS, any other in clear. The check runs
    on the connection's own thread, so a silent client holds up no other."""
    tls_context = None

    def finish_request(self, request, client_address):
        request.settimeout(10)
        try:
            first = request.recv(1, socket.MSG_PEEK)
        except OSError:
            return
        if first == b"\x16":
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError):
                return
        request.settimeout(None)
        super().finish_request(request, client_address)


def is_tls(handler):
    """Whether the handler's connection speaks TLS."""
    return isinstance(handler.connection, ssl.SSLSocket)


def serve(handler, port_file, tls=None, both=False):
    """Serves `handler` on a free loopback port until killed; `tls` is a
    (certificate, key) pair of files. With `both`, the port speaks TLS and
    plain HTTP (BothServer)."""
    srv = (BothServer if both else ThreadingHTTPServer)(("127.0.0.1", 0), handler)
    srv.daemon_threads = True
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*tls)
        if both:
            srv.tls_context = ctx
        else:
            srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    srv.serve_forever()
