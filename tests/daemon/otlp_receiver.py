"""A loopback OTLP/HTTP trace receiver for the end-to-end tests.

Prints its port on standard output, then appends every request body it
receives on /v1/traces, hex-encoded one per line, to the file given as its
first argument, and answers with an empty export response.
"""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/v1/traces":
            with open(sys.argv[1], "a") as f:
                f.write(body.hex() + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


srv = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
