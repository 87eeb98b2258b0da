"""The object-storage program (deploy/r2) against a real S3-compatible server (s3rver).

KELVANE_R2 is the program, KELVANE_S3RVER the server's executable.
"""

import datetime
import importlib.machinery
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import types
import unittest

R2 = os.environ.get("KELVANE_R2", "")
S3RVER = os.environ.get("KELVANE_S3RVER", "")
BUCKET = "backups"
LINE = re.compile(r"^(\d+) (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?Z) (\S+)$")


def load_r2():
    # deploy/r2 has no .py suffix, so it is loaded by hand into a module of its own.
    module = types.ModuleType("r2")
    module.__file__ = R2
    importlib.machinery.SourceFileLoader("r2", R2).exec_module(module)
    return module


class SignatureTest(unittest.TestCase):
    """Requests signed as the published examples of Signature Version 4 for S3 are."""

    def test_published_examples(self):
        r2 = load_r2()
        bucket = r2.Bucket(
            {
                "R2_ENDPOINT": "https://examplebucket.s3.amazonaws.com",
                "R2_BUCKET": "examplebucket",
                "R2_ACCESS_KEY_ID": "AKIAIOSFODNN7EXAMPLE",
                "R2_SECRET_ACCESS_KEY": "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                "R2_REGION": "us-east-1",
            }
        )
        when = datetime.datetime(2013, 5, 24, tzinfo=datetime.timezone.utc)
        empty = r2.EMPTY_SHA256
        cases = [
            ("GET", "/test.txt", {}, {"Range": "bytes=0-9"}, empty,
             "host;range;x-amz-content-sha256;x-amz-date",
             "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"),
            ("PUT", "/" + r2.quote("test$file.text", "/"), {},
             {"Date": "Fri, 24 May 2013 00:00:00 GMT", "x-amz-storage-class": "REDUCED_REDUNDANCY"},
             "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
             "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
             "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"),
            ("GET", "/", {"max-keys": "2", "prefix": "J"}, {}, empty,
             "host;x-amz-content-sha256;x-amz-date",
             "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"),
        ]
        for method, path, query, headers, sha, signed, want in cases:
            got = bucket.sign(method, path, query, headers, sha, now=when)["authorization"]
            self.assertEqual(
                got,
                "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                "aws4_request, SignedHeaders=%s, Signature=%s" % (signed, want),
                path,
            )


class CuttingProxy:
    """Forwards loopback connections to port; the first one that sends more than cut bytes
    is closed there, as a network that fails in the middle of an upload."""

    def __init__(self, port, cut):
        self.port, self.cut, self.cutting = port, cut, True
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        threading.Thread(target=self.accept, daemon=True).start()

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d" % self.sock.getsockname()[1]

    def accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.port))
            limit = self.cut if self.cutting else None
            self.cutting = False
            threading.Thread(target=self.pipe, args=(client, server, limit), daemon=True).start()
            threading.Thread(target=self.pipe, args=(server, client, None), daemon=True).start()

    @staticmethod
    def pipe(src, dst, limit):
        sent = 0
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if limit is not None and sent + len(data) > limit:
                    dst.sendall(data[: limit - sent])
                    break
                dst.sendall(data)
                sent += len(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.sock.close()


class DroppingProxy:
    """Forwards loopback connections to port, but closes a connection when its client sends
    more after an answer came: a store that drops kept connections without saying so."""

    def __init__(self, port):
        self.port, self.dropped = port, 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        threading.Thread(target=self.accept, daemon=True).start()

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d" % self.sock.getsockname()[1]

    def accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.port))
            answered = threading.Event()
            threading.Thread(target=self.requests, args=(client, server, answered),
                             daemon=True).start()
            threading.Thread(target=self.answers, args=(server, client, answered),
                             daemon=True).start()

    def requests(self, src, dst, answered):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if answered.is_set():
                    self.dropped += 1
                    break
                dst.sendall(data)
        except OSError:
            pass
        self.shut(src, dst)

    def answers(self, src, dst, answered):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
                answered.set()
        except OSError:
            pass
        self.shut(src, dst)

    @staticmethod
    def shut(*socks):
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.sock.close()


class StoreTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(S3RVER):
            self.fail("%s is missing: scripts/test installs it (npm s3rver)" % S3RVER)
        self.dir = tempfile.mkdtemp(prefix="kelvane-r2-test-")
        log = open(os.path.join(self.dir, "s3rver.log"), "w")
        env = dict(os.environ, NODE_OPTIONS="--openssl-legacy-provider")
        self.server = subprocess.Popen(
            [S3RVER, "-d", os.path.join(self.dir, "data"), "-a", "127.0.0.1", "-p", "0", "-s",
             "--configure-bucket", BUCKET],
            stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        log.close()
        self.port = None
        for _ in range(1200):
            with open(os.path.join(self.dir, "s3rver.log")) as f:
                m = re.search(r"listening on 127\.0\.0\.1:(\d+)", f.read())
            if m:
                self.port = int(m.group(1))
                break
            self.assertIsNone(self.server.poll(), "s3rver ended")
            time.sleep(0.05)
        self.assertIsNotNone(self.port, "s3rver did not listen")
        self.endpoint = "http://127.0.0.1:%d" % self.port
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)

    def tearDown(self):
        self.server.kill()
        self.server.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def r2(self, *args, endpoint=None, **env):
        full = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "R2_ENDPOINT": endpoint or self.endpoint,
            "R2_BUCKET": BUCKET,
            "R2_ACCESS_KEY_ID": "S3RVER",
            "R2_SECRET_ACCESS_KEY": "S3RVER",
        }
        full.update(env)
        return subprocess.run([R2, *args], capture_output=True, text=True, env=full)

    def file(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_put_get_ls(self):
        data = os.urandom(300000)
        key = "full/farmer.test:8443/web-" + "a" * 40 + ".bundle"
        put = self.r2("put", self.file("in", data), key)
        self.assertEqual(put.returncode, 0, put.stderr)
        got = self.r2("get", key, os.path.join(self.work, "out"))
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(self.read(os.path.join(self.work, "out")), data)
        ls = self.r2("ls", "full/farmer.test:8443/web-")
        self.assertEqual(ls.returncode, 0, ls.stderr)
        m = LINE.match(ls.stdout.rstrip("\n"))
        self.assertIsNotNone(m, ls.stdout)
        self.assertEqual((m.group(1), m.group(3)), (str(len(data)), key))
        self.assertEqual(self.r2("ls", "full/farmer.test:8443/x").stdout, "")
        self.assertEqual(self.r2("ls", "r2-incoming/").stdout, "")

    def test_listing_pages_through_every_key(self):
        keys = ["p/k%d" % i for i in range(5)]
        for k in keys:
            self.assertEqual(self.r2("put", self.file("x", k.encode()), k).returncode, 0)
        ls = self.r2("ls", "p/", R2_LIST_PAGE="2")
        self.assertEqual(ls.returncode, 0, ls.stderr)
        lines = ls.stdout.splitlines()
        self.assertEqual([LINE.match(l).group(3) for l in lines], keys)

    def test_cut_upload_never_replaces_a_good_object(self):
        good = os.urandom(200000)
        key = "full/h/web-" + "b" * 40 + ".bundle"
        self.assertEqual(self.r2("put", self.file("good", good), key).returncode, 0)
        proxy = CuttingProxy(self.port, 100000)
        try:
            cut = self.r2("put", self.file("next", os.urandom(1000000)), key,
                          endpoint=proxy.endpoint)
        finally:
            proxy.close()
        self.assertNotEqual(cut.returncode, 0)
        self.assertTrue(cut.stderr.startswith("r2: "), cut.stderr)
        self.assertEqual(self.r2("get", key, os.path.join(self.work, "out")).returncode, 0)
        self.assertEqual(self.read(os.path.join(self.work, "out")), good)
        # r2 deletes its temporary key at once, but this server may store the cut bytes only
        # after that delete has answered; whatever it kept there is never the whole upload.
        for line in self.r2("ls", "r2-incoming/").stdout.splitlines():
            self.assertLess(int(LINE.match(line).group(1)), 1000000, line)

    def test_put_survives_a_dropped_kept_connection(self):
        data = os.urandom(300000)
        key = "full/h/web-" + "c" * 40 + ".bundle"
        proxy = DroppingProxy(self.port)
        try:
            put = self.r2("put", self.file("in", data), key, endpoint=proxy.endpoint)
        finally:
            proxy.close()
        self.assertEqual(put.returncode, 0, put.stderr)
        self.assertGreater(proxy.dropped, 0)
        self.assertEqual(self.r2("get", key, os.path.join(self.work, "out")).returncode, 0)
        self.assertEqual(self.read(os.path.join(self.work, "out")), data)
        self.assertEqual(self.r2("ls", "r2-incoming/").stdout, "")

    def test_failures(self):
        missing = self.r2("get", "no/such/key", os.path.join(self.work, "out"))
        self.assertEqual(missing.returncode, 1)
        self.assertIn("NoSuchKey", missing.stderr)
        self.assertEqual(os.listdir(self.work), [])
        self.file("out", b"kept")
        self.assertEqual(self.r2("get", "no/such/key", os.path.join(self.work, "out")).returncode, 1)
        self.assertEqual(self.read(os.path.join(self.work, "out")), b"kept")
        self.assertEqual(sorted(os.listdir(self.work)), ["out"])

        unreadable = self.r2("put", os.path.join(self.work, "none"), "k")
        self.assertEqual(unreadable.returncode, 1)
        self.assertIn("reading", unreadable.stderr)
        down = self.r2("ls", "", endpoint="http://127.0.0.1:1")
        self.assertEqual(down.returncode, 1)
        self.assertIn("Connection refused", down.stderr)
        unset = self.r2("ls", "", R2_BUCKET="")
        self.assertEqual(unset.returncode, 1)
        self.assertIn("R2_BUCKET", unset.stderr)
        self.assertEqual(self.r2("put", "only-one").returncode, 2)
        self.assertEqual(self.r2("--help").returncode, 0)


if __name__ == "__main__":
    unittest.main()
