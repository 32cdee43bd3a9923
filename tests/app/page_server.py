#!/usr/bin/env python3
"""HTTPS page server for the program tests.

    page_server.py --dir DIR --cert PEM --key KEY [--port 0]

Serves DIR, prints "PORT <n>" once listening on 127.0.0.1. Pages report
what they see with POST /__report (a JSON body, also by sendBeacon); the
test reads every report so far with GET /__reports (a JSON array).
"""
import argparse
import functools
import http.server
import json
import ssl
import sys
import threading

REPORTS = []
LOCK = threading.Lock()


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def do_POST(self):
        if self.path != "/__report":
            self.send_error(404)
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        try:
            value = json.loads(body or b"null")
        except ValueError:
            value = {"unparsable": body.decode("utf-8", "replace")}
        with LOCK:
            REPORTS.append(value)
        self.send_response(204)
        self.end_headers()

    def do_GET(self):
        if self.path == "/__reports":
            with LOCK:
                data = json.dumps(REPORTS).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        super().do_GET()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), functools.partial(Handler, directory=a.dir))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
