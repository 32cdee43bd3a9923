"""The demo service answers as tools/run and a development build expect:
HTTPS on 127.0.0.1 with a certificate valid for 127.0.0.1 and localhost,
the sample page, /healthz, and files only from where they belong."""

import base64
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

SOURCE_DIR = os.environ["TELVAR_SOURCE_DIR"]
SERVER = os.path.join(SOURCE_DIR, "examples", "demo-service", "server.py")
# For what does finish: generous enough for a loaded two-core machine, where
# a Python start and a TLS handshake take seconds.
DEADLINE = 60


class DemoService:
    def __init__(self, state, *extra):
        self.process = subprocess.Popen(
            [sys.executable, SERVER, "--port", "0", "--state", state, "--quiet", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.cert = None
        self.port = None
        for line in self.process.stdout:
            if line.startswith("certificate: "):
                self.cert = line.split(": ", 1)[1].strip()
            elif line.startswith("port: "):
                self.port = int(line.split(": ", 1)[1])
                break
        if self.port is None:
            raise RuntimeError("demo service did not start: " + self.process.stderr.read())

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=DEADLINE)
        self.process.stdout.close()
        self.process.stderr.close()
        return code


def fetch(service, path, host="127.0.0.1"):
    """Returns (status, content type, body); the connection has no proxy."""
    context = ssl.create_default_context(cafile=service.cert)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                         urllib.request.HTTPSHandler(context=context))
    try:
        with opener.open("https://%s:%d%s" % (host, service.port, path), timeout=DEADLINE) as reply:
            return reply.status, reply.headers.get("Content-Type"), reply.read()
    except urllib.error.HTTPError as err:
        return err.code, err.headers.get("Content-Type"), err.read()


class DemoServiceTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.scratch)
        self.state = os.path.join(self.scratch, "state")

    def start(self, *extra):
        service = DemoService(self.state, *extra)
        self.addCleanup(lambda: service.process.poll() is None and service.stop())
        return service

    def test_serves_page_and_health_for_both_host_names(self):
        service = self.start()
        self.assertEqual(service.cert, os.path.join(self.state, "cert.pem"))
        for host in ("127.0.0.1", "localhost"):
            status, kind, body = fetch(service, "/healthz", host)
            self.assertEqual((status, body), (200, b"ok\n"), host)
        status, kind, body = fetch(service, "/")
        self.assertEqual(status, 200)
        self.assertTrue(kind.startswith("text/html"))
        page = body.decode("utf-8")
        self.assertRegex(page, r"<header[^>]*data-telvar-drag-region")
        for asset in re.findall(r'(?:src|href)="(/[^"]+)"', page):
            self.assertEqual(fetch(service, asset)[0], 200, asset)
        self.assertEqual(fetch(service, "/app.js")[1], "text/javascript")

    def test_refuses_a_client_that_does_not_trust_the_certificate(self):
        service = self.start()
        other = os.path.join(self.scratch, "other")
        subprocess.run(["sh", os.path.join(SOURCE_DIR, "tests", "support", "pki.sh"), other], check=True)
        stranger = DemoService.__new__(DemoService)
        stranger.cert, stranger.port = os.path.join(other, "ca.pem"), service.port
        with self.assertRaises(urllib.error.URLError) as caught:
            fetch(stranger, "/healthz")
        self.assertIsInstance(caught.exception.reason, ssl.SSLCertVerificationError)

    def test_serves_nothing_outside_its_directories(self):
        releases = os.path.join(self.scratch, "releases")
        os.makedirs(os.path.join(releases, "v1"))
        with open(os.path.join(releases, "latest.json"), "w") as out:
            out.write('{"version": "0.22.0"}')
        with open(os.path.join(self.scratch, "secret.txt"), "w") as out:
            out.write("secret")
        service = self.start("--release-dir", releases)
        status, kind, body = fetch(service, "/releases/latest.json")
        self.assertEqual((status, kind, body), (200, "application/json", b'{"version": "0.22.0"}'))
        cases = ["/releases/../secret.txt", "/releases/%2e%2e/secret.txt", "/../secret.txt",
                 "/%2e%2e/%2e%2e/secret.txt", "/releases/", "/releases/v1/", "/nothing-here"]
        for path in cases:
            status, _, body = fetch(service, path)
            self.assertEqual(status, 404, path)
            self.assertNotIn(b"secret", body, path)

    def test_without_release_dir_releases_are_absent(self):
        service = self.start()
        self.assertEqual(fetch(service, "/releases/latest.json")[0], 404)

    def test_publishes_a_signed_release_once(self):
        release = os.path.join(self.scratch, "TELVAR.AppImage")
        with open(release, "wb") as out:
            out.write(b"#!/bin/sh\nexec true\n")
        pub = os.path.join(self.scratch, "release.pub")
        key = os.path.join(self.scratch, "release.key")
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", key], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        service = self.start("--release", release, "--release-version", "0.21.1", "--release-key", key)

        status, kind, body = fetch(service, "/releases/latest.json")
        self.assertEqual((status, kind), (200, "application/json"))
        manifest = json.loads(body)
        self.assertEqual(manifest["version"], "0.21.1")
        entry = manifest["platforms"]["linux-x86_64-appimage"]
        self.assertEqual(entry["url"], "https://127.0.0.1:%d/releases/TELVAR.AppImage" % service.port)
        # The signature is the real minisign's, over the package served.
        status, _, package = fetch(service, "/releases/TELVAR.AppImage")
        self.assertEqual((status, package), (200, b"#!/bin/sh\nexec true\n"))
        downloaded = os.path.join(self.scratch, "downloaded")
        with open(downloaded, "wb") as out:
            out.write(package)
        with open(downloaded + ".minisig", "wb") as out:
            out.write(base64.b64decode(entry["signature"]))
        verified = subprocess.run(["minisign", "-V", "-q", "-p", pub, "-m", downloaded],
                                  capture_output=True, text=True, check=False)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        # Delivered once: a program that installed it is not offered it again.
        self.assertEqual(fetch(service, "/releases/latest.json")[:1], (204,))

    def test_publishes_a_release_written_by_tools_release_once(self):
        published = os.path.join(self.scratch, "published")
        os.makedirs(published)
        with open(os.path.join(published, "TELVAR-0.21.1-x86_64.AppImage"), "wb") as out:
            out.write(b"\x7fELF demo")
        entry = {"url": "https://127.0.0.1:1/releases/TELVAR-0.21.1-x86_64.AppImage", "signature": "U0lH"}
        manifest = {"version": "0.21.1", "platforms": {"linux-x86_64-appimage": entry, "linux-x86_64": entry}}
        with open(os.path.join(published, "latest.json"), "w") as out:
            json.dump(manifest, out)
        service = self.start("--release-manifest", os.path.join(published, "latest.json"))
        status, kind, body = fetch(service, "/releases/latest.json")
        self.assertEqual((status, kind, json.loads(body)), (200, "application/json", manifest))
        status, _, package = fetch(service, "/releases/TELVAR-0.21.1-x86_64.AppImage")
        self.assertEqual((status, package), (200, b"\x7fELF demo"))
        self.assertEqual(fetch(service, "/releases/latest.json")[:1], (204,))

    def test_keeps_its_certificate_and_replaces_a_broken_pair(self):
        first = self.start()
        with open(first.cert, "rb") as f:
            original = f.read()
        self.assertEqual(first.stop(), 0)
        key = os.path.join(self.state, "key.pem")
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)

        second = self.start()
        with open(second.cert, "rb") as f:
            self.assertEqual(f.read(), original, "a valid certificate is reused")
        self.assertEqual(second.stop(), 0)

        os.unlink(key)
        third = self.start()
        with open(third.cert, "rb") as f:
            self.assertNotEqual(f.read(), original, "a certificate without its key is replaced")
        self.assertEqual(fetch(third, "/healthz")[0], 200)

    def test_cert_only_prints_the_path_and_exits(self):
        done = subprocess.run([sys.executable, SERVER, "--state", self.state, "--cert-only"],
                              capture_output=True, text=True, timeout=DEADLINE, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, os.path.join(self.state, "cert.pem") + "\n")

    def test_bad_arguments_are_refused_with_a_message(self):
        for args in (["--port", "70000"], ["--release-dir", os.path.join(self.scratch, "missing")],
                     ["--release", SERVER], ["--release", os.path.join(self.scratch, "missing"),
                                             "--release-version", "1.0.0", "--release-key", SERVER]):
            done = subprocess.run([sys.executable, SERVER, "--state", self.state, *args],
                                  capture_output=True, text=True, timeout=DEADLINE, check=False)
            self.assertEqual(done.returncode, 2, args)
            self.assertIn("error:", done.stderr)


if __name__ == "__main__":
    unittest.main()
