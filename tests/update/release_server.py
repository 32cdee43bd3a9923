"""Release server for the update tests: HTTPS on 127.0.0.1, port 0.

Prints the port on the first line of standard output, then serves:
  /status/CODE[/...]        that status with an empty body
  /redirect/N/REST          302 to /redirect/N-1/REST, and to /REST when N is 1
  /location/TARGET          302 to TARGET (percent-decoded)
  /no-length/FILE           FILE without Content-Length, the end marked by closing
  /raw-length/VALUE/FILE    FILE with "Content-Length: VALUE" as given, then closing
  /stall/SECONDS            nothing for SECONDS, then 204
  /hang/SECONDS             200 with its headers (Content-Length 1000), then nothing
                            for SECONDS, then the connection closed
  /endless[/...]            200 without Content-Length and a body that never ends
  /pieces/N/LENGTH/FILE     FILE in N parts, each sent once the client has had time
                            to read the one before; LENGTH is "length" (with
                            Content-Length) or "no-length" (the end marked by closing)
  /gate/NAME/FILE           FILE once NAME exists in --root (checked every 20 ms,
                            for at most 10 minutes, longer than any test waits
                            on a loaded machine): the test opens the gate
  /cut/FILE                 FILE announced whole by Content-Length, the connection
                            closed after half of it
  /FILE                     FILE from --root (Content-Type text/plain, whatever it holds)
Every request appends one JSON line {"path": ..., "headers": {...}} to --log.
"""
import argparse
import http.server
import json
import os
import shutil
import ssl
import sys
import threading
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def record(self):
            entry = {"path": self.path, "headers": {k: v for k, v in self.headers.items()}}
            with log_lock, open(args.log, "a") as out:
                out.write(json.dumps(entry) + "\n")

        def send_file(self, name, length_header=None, close=False):
            path = os.path.join(args.root, name)
            if not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            size = os.path.getsize(path)
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            if length_header is None and not close:
                self.send_header("Content-Length", str(size))
            elif length_header is not None:
                self.send_header("Content-Length", length_header)
            if close:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            with open(path, "rb") as f:
                shutil.copyfileobj(f, self.wfile, 1 << 20)

        def send_endless(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Connection", "close")
            self.close_connection = True
            self.end_headers()
            # Something that looks like the start of a manifest, then more of
            # it for as long as the client reads.
            piece = b" " * (64 * 1024)
            try:
                self.wfile.write(b'{"version": "0.22.0", "notes": "')
                while True:
                    self.wfile.write(piece)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass

        def send_pieces(self, count, with_length, name):
            with open(os.path.join(args.root, name), "rb") as f:
                data = f.read()
            self.send_response(200)
            if with_length:
                self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.close_connection = True
            self.end_headers()
            self.wfile.flush()
            size = -(-len(data) // count)
            for i in range(count):
                # Each part its own TLS record, apart in time, so the client
                # receives it as a piece of its own.
                time.sleep(0.2)
                self.wfile.write(data[i * size:(i + 1) * size])
                self.wfile.flush()

        def send_cut(self, name):
            with open(os.path.join(args.root, name), "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.close_connection = True
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()

        def do_GET(self):
            self.record()
            path = urllib.parse.urlsplit(self.path).path
            parts = path.lstrip("/").split("/")
            if parts[0] == "status":
                self.send_response(int(parts[1]))
                if int(parts[1]) not in (204, 304):
                    self.send_header("Content-Length", "0")
                self.end_headers()
            elif parts[0] == "redirect":
                left = int(parts[1])
                rest = "/".join(parts[2:])
                target = "/" + rest if left <= 1 else "/redirect/%d/%s" % (left - 1, rest)
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif parts[0] == "location":
                self.send_response(302)
                self.send_header("Location", urllib.parse.unquote("/".join(parts[1:])))
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif parts[0] == "stall":
                time.sleep(float(parts[1]))
                self.send_response(204)
                self.end_headers()
            elif parts[0] == "hang":
                self.send_response(200)
                self.send_header("Content-Length", "1000")
                self.send_header("Connection", "close")
                self.close_connection = True
                self.end_headers()
                self.wfile.flush()
                time.sleep(float(parts[1]))
            elif parts[0] == "pieces":
                self.send_pieces(int(parts[1]), parts[2] == "length", "/".join(parts[3:]))
            elif parts[0] == "gate":
                end = time.monotonic() + 600
                while not os.path.exists(os.path.join(args.root, parts[1])) and time.monotonic() < end:
                    time.sleep(0.02)
                self.send_file("/".join(parts[2:]))
            elif parts[0] == "endless":
                self.send_endless()
            elif parts[0] == "cut":
                self.send_cut("/".join(parts[1:]))
            elif parts[0] == "no-length":
                self.send_file("/".join(parts[1:]), close=True)
            elif parts[0] == "raw-length":
                self.send_file("/".join(parts[2:]), length_header=urllib.parse.unquote(parts[1]), close=True)
            else:
                self.send_file(path.lstrip("/"))

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def get_request(self):
            # The handshake happens in the request's own thread (on its first
            # read): a client slow to shake hands on a loaded machine, or one
            # that never does, holds up no other.
            sock, address = self.socket.accept()
            return context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

        def handle_error(self, request, client_address):
            # Clients that refuse the certificate or hang up are part of the tests.
            if isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError)):
                return
            super().handle_error(request, client_address)

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
