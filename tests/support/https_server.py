#!/usr/bin/env python3
"""A small HTTPS server for tests, bound to 127.0.0.1 on a port the system picks.

It serves the files of --root and, first, the routes of an optional JSON
config (--routes FILE):

    {"routes": {"/path": {"status": 200,                  # default 200
                          "content_type": "text/html",    # default from the path, else HTML
                          "headers": {"Name": "value"},   # extra response headers
                          "body": "inline text",          # or
                          "file": "name under --root",    # or
                          "redirect": "https://...",      # a 302 to that address
                          "delay_ms": 0}}}                # wait before answering

A route matches the request path without its query. With --second-port the
same content is served on a second port too (another origin on the same
host). Once listening it prints one JSON line to standard output,
{"port": N, "second_port": M or null}, and serves until it is terminated.
Requests are logged to standard error only with --log.
"""

import argparse
import json
import mimetypes
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def make_handler(root, routes, log):
    root = os.path.realpath(root) if root else None

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        timeout = 30

        def log_message(self, fmt, *args):
            if log:
                sys.stderr.write("https_server: " + (fmt % args) + "\n")

        def do_HEAD(self):
            self.answer(send_body=False)

        def do_GET(self):
            self.answer(send_body=True)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            self.answer(send_body=True)

        def answer(self, send_body):
            path = urllib.parse.urlsplit(self.path).path
            route = routes.get(path)
            if route is not None:
                self.answer_route(path, route, send_body)
                return
            self.answer_file(path, send_body)

        def answer_route(self, path, route, send_body):
            delay = route.get("delay_ms", 0)
            if delay:
                time.sleep(delay / 1000.0)
            if "redirect" in route:
                self.send(route.get("status", 302), b"", "text/plain",
                          dict(route.get("headers", {}), Location=route["redirect"]), send_body)
                return
            if "file" in route:
                body = self.read_file(route["file"])
                if body is None:
                    self.send(404, b"not found\n", "text/plain", {}, send_body)
                    return
            else:
                body = route.get("body", "").encode("utf-8")
            content_type = route.get("content_type") or (
                guess_type(route["file"]) if "file" in route else guess_type(path, "text/html; charset=utf-8"))
            self.send(route.get("status", 200), body, content_type, route.get("headers", {}), send_body)

        def answer_file(self, path, send_body):
            relative = urllib.parse.unquote(path).lstrip("/")
            if relative == "" or relative.endswith("/"):
                relative += "index.html"
            body = self.read_file(relative)
            if body is None:
                self.send(404, b"not found\n", "text/plain", {}, send_body)
                return
            self.send(200, body, guess_type(relative), {}, send_body)

        def read_file(self, relative):
            if root is None:
                return None
            full = os.path.realpath(os.path.join(root, relative))
            # Never serve anything outside the root, whatever the path says.
            if os.path.commonpath([root, full]) != root or not os.path.isfile(full):
                return None
            with open(full, "rb") as f:
                return f.read()

        def send(self, status, body, content_type, headers, send_body):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            for name, value in headers.items():
                self.send_header(name, value)
            self.end_headers()
            if send_body:
                self.wfile.write(body)

    return Handler


def guess_type(path, fallback="application/octet-stream"):
    kind, _ = mimetypes.guess_type(path)
    if kind is None:
        return fallback
    if kind.startswith("text/") or kind in ("application/javascript", "application/json"):
        return kind + "; charset=utf-8"
    return kind


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, handler, context):
        super().__init__(("127.0.0.1", 0), handler)
        self.context = context

    def get_request(self):
        # The handshake happens in the request's own thread (on its first
        # read), so a client that connects and never speaks blocks nobody.
        sock, address = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address


def serve(handler, context):
    server = TlsServer(handler, context)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server key (PEM)")
    parser.add_argument("--root", help="directory whose files are served")
    parser.add_argument("--routes", help="JSON file with extra routes")
    parser.add_argument("--second-port", action="store_true", help="also serve on a second port")
    parser.add_argument("--log", action="store_true", help="log requests to standard error")
    options = parser.parse_args()

    routes = {}
    if options.routes:
        with open(options.routes, encoding="utf-8") as f:
            routes = json.load(f).get("routes", {})

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    handler = make_handler(options.root, routes, options.log)

    first = serve(handler, context)
    second = serve(handler, context) if options.second_port else None
    print(json.dumps({"port": first.server_address[1],
                      "second_port": second.server_address[1] if second else None}), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
