#!/usr/bin/env python3
"""A stand-in for the hosted chat service, for development on one machine.

Serves the sample chat page in static/ over HTTPS on 127.0.0.1 with a
self-signed certificate for 127.0.0.1 and localhost, made with openssl on
first use and kept in the state directory. A development build of the
program trusts exactly that certificate (TELVAR_DEV_TRUSTED_CERT).

Routes: the files of static/ ("/" is index.html), /healthz (200 "ok"), and
with --release-dir the files of that directory under /releases/.

With --release-manifest FILE the service publishes the release that
tools/release wrote into FILE's directory (FILE is its latest.json, the
AppImage lies beside it), in the same way. With --release FILE
--release-version V --release-key KEY the service
publishes FILE as release V, signed at start with the minisign secret key
KEY (made without a password): /releases/latest.json is its manifest and
/releases/<name of FILE> the package. Once the package has been sent whole,
the manifest answers 204 (no newer release) for the rest of the run: the
demo has one release to give, and a program that installed it and started
again must not be offered it once more.

Standard library only.
"""

import argparse
import base64
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
STATIC_DIR = os.path.join(HERE, "static")
DEFAULT_STATE = os.path.normpath(os.path.join(HERE, "..", "..", "build", "demo-state"))
CERT_NAME = "cert.pem"
KEY_NAME = "key.pem"
CERT_DAYS = 365
# Renew when less than this many seconds of validity remain.
RENEW_MARGIN = 7 * 24 * 3600
TLS_HANDSHAKE_TIMEOUT = 10


def cert_paths(state_dir):
    return os.path.join(state_dir, CERT_NAME), os.path.join(state_dir, KEY_NAME)


def cert_is_usable(cert, key):
    if not (os.path.isfile(cert) and os.path.isfile(key)):
        return False
    check = subprocess.run(
        ["openssl", "x509", "-in", cert, "-noout", "-checkend", str(RENEW_MARGIN)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return check.returncode == 0


def ensure_certificate(state_dir):
    """Returns (cert, key), making a new self-signed pair when there is none
    or the old one is about to expire. Both files appear together or not at
    all, so an interrupted run never leaves a certificate without its key."""
    os.makedirs(state_dir, exist_ok=True)
    cert, key = cert_paths(state_dir)
    if cert_is_usable(cert, key):
        return cert, key
    work = tempfile.mkdtemp(prefix=".cert-", dir=state_dir)
    try:
        new_cert = os.path.join(work, CERT_NAME)
        new_key = os.path.join(work, KEY_NAME)
        result = subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec",
             "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", new_key, "-out", new_cert, "-days", str(CERT_DAYS),
             "-subj", "/CN=TELVAR demo service",
             "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
             "-addext", "basicConstraints=critical,CA:FALSE",
             "-addext", "keyUsage=critical,digitalSignature",
             "-addext", "extendedKeyUsage=serverAuth"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
        if result.returncode != 0:
            raise RuntimeError("openssl could not make the demo certificate: " + result.stderr.strip())
        os.chmod(new_key, 0o600)
        os.replace(new_key, key)
        os.replace(new_cert, cert)
    finally:
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)
    return cert, key


class Release:
    """One signed release of the program, published under /releases/:
    FILE signed now, or (from_manifest) what tools/release wrote."""

    def __init__(self, path, version, secret_key, published=None):
        self.path = os.path.abspath(path)
        self.name = os.path.basename(self.path)
        self.version = version
        self.published = published
        self.signature = sign(self.path, secret_key, version) if published is None else None
        self._lock = threading.Lock()
        self._delivered = False

    @classmethod
    def from_manifest(cls, manifest_path):
        """The release of a latest.json written by tools/release; its
        AppImage lies beside it under the name its address ends with."""
        with open(manifest_path, encoding="utf-8") as f:
            published = json.load(f)
        url = published["platforms"]["linux-x86_64-appimage"]["url"]
        name = urllib.parse.unquote(urllib.parse.urlsplit(url).path.rsplit("/", 1)[-1])
        path = os.path.join(os.path.dirname(os.path.abspath(manifest_path)), name)
        if not os.path.isfile(path):
            raise RuntimeError("the release's package %s is missing" % path)
        return cls(path, published["version"], None, published)

    def manifest(self, port):
        """The manifest, or None once the package was delivered."""
        with self._lock:
            if self._delivered:
                return None
        if self.published is not None:
            return self.published
        url = "https://127.0.0.1:%d/releases/%s" % (port, urllib.parse.quote(self.name))
        entry = {"url": url, "signature": self.signature}
        return {
            "version": self.version,
            "notes": "A signed demo release of this very build.",
            "pub_date": "2026-01-01T00:00:00Z",
            "platforms": {"linux-x86_64-appimage": entry, "linux-x86_64": entry},
        }

    def delivered(self):
        with self._lock:
            self._delivered = True


def sign(path, secret_key, version):
    """The Base64 text of FILE's minisign signature file, made with the real
    minisign in a scratch directory. The trusted comment names the version
    and target as tools/release writes them, so the program checks that the
    package was signed for this release."""
    work = tempfile.mkdtemp(prefix=".sign-")
    try:
        sig = os.path.join(work, "package.minisig")
        result = subprocess.run(
            ["minisign", "-S", "-s", secret_key, "-m", path, "-x", sig,
             "-t", "timestamp:%d file:%s version:%s target:linux-x86_64"
             % (int(time.time()), os.path.basename(path), version)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
        if result.returncode != 0:
            raise RuntimeError("minisign could not sign the demo release: " + result.stderr.strip())
        with open(sig, "rb") as f:
            return base64.b64encode(f.read()).decode("ascii")
    finally:
        shutil.rmtree(work, ignore_errors=True)


class DemoHandler(http.server.SimpleHTTPRequestHandler):
    server_version = "TELVAR-demo/1"
    protocol_version = "HTTP/1.1"
    # Idle keep-alive connections are closed after this many seconds.
    timeout = 120
    extensions_map = {
        **http.server.SimpleHTTPRequestHandler.extensions_map,
        ".js": "text/javascript",
        ".json": "application/json",
        ".sig": "text/plain",
    }

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=STATIC_DIR, **kwargs)

    def do_GET(self):
        if self._route_path() == "/healthz":
            self._send_text(200, "ok\n")
            return
        release = self.server.release
        if release and self._route_path() == "/releases/latest.json":
            self._send_manifest(release)
            return
        if release and self._route_path() == "/releases/" + urllib.parse.quote(release.name):
            self._send_package(release)
            return
        super().do_GET()

    def _send_manifest(self, release):
        manifest = release.manifest(self.server.server_address[1])
        if manifest is None:
            self.send_response(204)
            self.end_headers()
            return
        data = json.dumps(manifest, indent=2).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _send_package(self, release):
        with open(release.path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        release.delivered()

    def do_HEAD(self):
        if self._route_path() == "/healthz":
            self._send_text(200, "ok\n", body=False)
            return
        super().do_HEAD()

    def _route_path(self):
        return urllib.parse.urlsplit(self.path).path

    def _send_text(self, status, text, body=True):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if body:
            self.wfile.write(data)

    def translate_path(self, path):
        # /releases/... comes from the release directory when one is given;
        # the base class keeps the result inside the directory it is handed.
        raw = urllib.parse.urlsplit(path).path
        route = urllib.parse.unquote(raw)
        release_dir = self.server.release_dir
        if route == "/releases" or route.startswith("/releases/"):
            if not release_dir or not raw.startswith("/releases"):
                return os.path.join(STATIC_DIR, ".no-such-file")
            rest = raw[len("/releases"):] or "/"
            saved = self.directory
            self.directory = release_dir
            try:
                return super().translate_path(rest)
            finally:
                self.directory = saved
        return super().translate_path(path)

    def list_directory(self, path):
        self.send_error(404, "Not found")
        return None

    def end_headers(self):
        # Edits to static/ show on the next reload.
        if not any(h.startswith(b"Cache-Control") for h in getattr(self, "_headers_buffer", [])):
            self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, format, *args):  # noqa: A002 (base-class signature)
        if not self.server.quiet:
            super().log_message(format, *args)


class TLSServer(http.server.ThreadingHTTPServer):
    """Does each TLS handshake on the connection's own thread, so one stalled
    client cannot hold up accepting the others."""
    daemon_threads = True

    def __init__(self, address, handler, context, release_dir, quiet, release=None):
        self.context = context
        self.release_dir = release_dir
        self.release = release
        self.quiet = quiet
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        request.settimeout(TLS_HANDSHAKE_TIMEOUT)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            request.close()
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, ConnectionError, TimeoutError):
            pass
        finally:
            tls.close()


def parse_args(argv):
    parser = argparse.ArgumentParser(description="TELVAR demo chat service (HTTPS on 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one (default)")
    parser.add_argument("--state", default=DEFAULT_STATE,
                        help="directory for the generated certificate and key (default: %(default)s)")
    parser.add_argument("--release-dir", help="also serve this directory under /releases/")
    parser.add_argument("--release", help="publish this file as a signed release under /releases/")
    parser.add_argument("--release-version", help="the version the release is published as")
    parser.add_argument("--release-key", help="minisign secret key (made with -W, no password) that signs it")
    parser.add_argument("--release-manifest",
                        help="publish the release of this latest.json written by tools/release (its AppImage beside it)")
    parser.add_argument("--cert-only", action="store_true",
                        help="make the certificate if needed, print its path and exit")
    parser.add_argument("--quiet", action="store_true", help="do not log requests")
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error("--port must be between 0 and 65535")
    if args.release_dir and not os.path.isdir(args.release_dir):
        parser.error("--release-dir is not a directory: " + args.release_dir)
    given = [bool(args.release), bool(args.release_version), bool(args.release_key)]
    if any(given) and not all(given):
        parser.error("--release, --release-version and --release-key go together")
    if args.release_manifest and any(given):
        parser.error("--release-manifest publishes a release of its own; --release goes without it")
    if args.release_manifest and not os.path.isfile(args.release_manifest):
        parser.error("--release-manifest is not a file: " + args.release_manifest)
    if args.release and not os.path.isfile(args.release):
        parser.error("--release is not a file: " + args.release)
    if args.release_key and not os.path.isfile(args.release_key):
        parser.error("--release-key is not a file: " + args.release_key)
    return args


def main(argv):
    args = parse_args(argv)
    try:
        cert, key = ensure_certificate(os.path.abspath(args.state))
    except (OSError, RuntimeError) as err:
        print("demo service: " + str(err), file=sys.stderr)
        return 1
    if args.cert_only:
        print(cert)
        return 0

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    release_dir = os.path.abspath(args.release_dir) if args.release_dir else None
    release = None
    if args.release or args.release_manifest:
        try:
            if args.release_manifest:
                release = Release.from_manifest(args.release_manifest)
            else:
                release = Release(args.release, args.release_version, args.release_key)
        except (OSError, RuntimeError, ValueError, KeyError) as err:
            print("demo service: " + str(err), file=sys.stderr)
            return 1
    try:
        server = TLSServer(("127.0.0.1", args.port), DemoHandler, context, release_dir, args.quiet, release)
    except OSError as err:
        print("demo service: cannot listen on 127.0.0.1:%d: %s" % (args.port, err), file=sys.stderr)
        return 1

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    port = server.server_address[1]
    print("certificate: " + cert, flush=True)
    print("port: %d" % port, flush=True)
    print("TELVAR demo service at https://127.0.0.1:%d/" % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
