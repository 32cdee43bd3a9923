#!/usr/bin/env python3
"""HTTPS page server for the program tests.

    page_server.py --dir DIR --cert PEM --key KEY [--port 0] [--second-port 0]

Serves DIR on 127.0.0.1 and prints "PORT <n>" (and "SECOND_PORT <n>" for the
optional second listener) once listening. Each port speaks TLS and plain
HTTP alike, told apart by the first byte, so one port offers an https and an
http origin of the same host.

Pages report what they see with POST /__report (a JSON object, also by
sendBeacon); the test reads every report so far with GET /__reports (a JSON
array). A body cut short (a program that ends while its page still sends),
one without Content-Length and one that is no JSON object are refused with
400 and never stored: a test only ever reads whole reports. POST /__root
with {"location": URL} makes "/" redirect there (302); until then "/"
serves index.html.

GET /__file?fill=TEXT&size=N[&name=NAME][&drop=1] answers N bytes of TEXT
repeated, as an attachment named NAME when given; with drop it sends the
headers and half the body, then cuts the connection.
"""
import argparse
import functools
import http.server
import json
import socket
import ssl
import sys
import threading
import urllib.parse

REPORTS = []
ROOT = {"location": None}
LOCK = threading.Lock()


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def _json_object(self):
        """The request's body as a JSON object, or None (answered with 400)."""
        try:
            length = int(self.headers.get("Content-Length"))
        except (TypeError, ValueError):
            self._answer(400, b"a Content-Length is needed\n", "text/plain")
            return None
        body = self.rfile.read(length) if length > 0 else b""
        if len(body) != length:
            self.close_connection = True
            self._answer(400, b"the body was cut short\n", "text/plain")
            return None
        try:
            value = json.loads(body)
        except ValueError:
            value = None
        if not isinstance(value, dict):
            self._answer(400, b"the body is no JSON object\n", "text/plain")
            return None
        return value

    def _answer(self, status, data=b"", content_type="application/json"):
        self.send_response(status)
        if data:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        if self.path == "/__report":
            value = self._json_object()
            if value is None:
                return
            with LOCK:
                REPORTS.append(value)
            self._answer(204)
        elif self.path == "/__root":
            value = self._json_object()
            if value is None:
                return
            with LOCK:
                ROOT["location"] = value.get("location")
            self._answer(204)
        else:
            self.send_error(404)

    def do_GET(self):
        if self.path == "/__reports":
            with LOCK:
                data = json.dumps(REPORTS).encode()
            self._answer(200, data)
            return
        if self.path.startswith("/__file?"):
            self._file(urllib.parse.parse_qs(self.path.split("?", 1)[1]))
            return
        if self.path == "/":
            with LOCK:
                location = ROOT["location"]
            if location:
                self.send_response(302)
                self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        super().do_GET()


    def _file(self, query):
        def one(key, default=""):
            return query.get(key, [default])[0]
        size = int(one("size", "0"))
        fill = one("fill", "x").encode() or b"x"
        body = (fill * (size // len(fill) + 1))[:size]
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if one("name"):
            self.send_header("Content-Disposition",
                             "attachment; filename*=UTF-8''" + urllib.parse.quote(one("name"), safe=""))
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if one("drop"):
            self.wfile.write(body[: size // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(body)


class DualServer(http.server.ThreadingHTTPServer):
    """Wraps a connection in TLS when its first byte opens a TLS handshake."""

    daemon_threads = True

    def __init__(self, address, handler, tls):
        super().__init__(address, handler)
        self.tls = tls

    def finish_request(self, request, client_address):
        # In the connection's own thread: a client slow to send its first
        # byte (a loaded machine) or one that never does holds up no other.
        try:
            request.settimeout(120)
            first = request.recv(1, socket.MSG_PEEK)
            if first == b"\x16":
                request = self.tls.wrap_socket(request, server_side=True)
            request.settimeout(None)
        except (OSError, ssl.SSLError):
            return
        try:
            super().finish_request(request, client_address)
        finally:
            if request is not None:
                try:
                    request.close()
                except OSError:
                    pass

    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--second-port", type=int, default=None)
    a = p.parse_args()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(a.cert, a.key)
    handler = functools.partial(Handler, directory=a.dir)
    first = DualServer(("127.0.0.1", a.port), handler, tls)
    servers = [first]
    if a.second_port is not None:
        servers.append(DualServer(("127.0.0.1", a.second_port), handler, tls))
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("PORT %d" % first.server_address[1], flush=True)
    if len(servers) > 1:
        print("SECOND_PORT %d" % servers[1].server_address[1], flush=True)
    try:
        first.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
