"""File transfers over the pairing HTTPS server of the host itself
(VELTRANE_HOST), with a client paired by the console PIN: the capability
query, what the hooks refuse before any body byte is read, the two transfer
slots, the streamed one-shot upload, resumable uploads and snapshot
downloads. Bearer pre-authentication runs against the pairing host program
(VELTRANE_PAIRING_HOST), which has an account to pair with.
"""

import base64
import fcntl
import os
import shutil
import sys
import tempfile
import time
import unittest
import weakref

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pairing_client import PairingClient  # noqa: E402
from pairing_test import PairingHost  # noqa: E402
from transfer_client import TransferClient, sha256  # noqa: E402
from transfer_host import TransferHost  # noqa: E402

STATE = ".quillmere-transfer-state"
HEX = "0123456789abcdef" * 2


def staging_files(uploads):
    state = os.path.join(uploads, STATE)
    return [name for name in os.listdir(state) if name.startswith(".upload-")] if os.path.isdir(state) else []


def journal_lock_held(uploads):
    """True while some process (the host) holds the upload journal's lock."""
    with open(os.path.join(uploads, STATE, "store.lock"), "rb") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(lock, fcntl.LOCK_UN)
        return False


def wait_until(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class TransfersOverHttps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = TransferHost()
        cls.host.start()
        cls.client = cls.host.pair()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def stranger(self):
        stranger = TransferClient(PairingClient(self.host.base_port, uniqueid="STRANGER"))
        return stranger

    def test_capabilities_in_both_forms(self):
        for length in (None, 0):
            reply = self.client.capabilities(length=length)
            self.assertEqual(reply.status, 200, reply.body)
            self.assertEqual(reply.headers["content-type"], "application/json")
            self.assertEqual(reply.headers["cache-control"], "no-store")
            self.assertEqual(int(reply.headers["content-length"]), len(reply.body))
            self.assertEqual(reply.json(), {
                "protocol": 1, "resumable_protocol": 2, "enabled": True, "downloads": True,
                "max_bytes": 9007199254740991, "unlimited_file_size": True, "directory": self.host.uploads,
                "checksum": "sha256", "bounded_streaming": True, "conflict": "keep-both",
                "conflict_policies": ["keep-both", "skip", "replace"], "chunk_bytes": 1048576,
                "session_expiry_seconds": 604800, "durable_sessions": True, "folder_uploads": True})
        self.assertEqual(self.client.capabilities(length=1).error, "Capabilities request must be an empty GET")
        self.assertEqual(self.client.request("POST", "/api/transfer/capabilities").error,
                         "Capabilities request must be an empty GET")

    def test_the_hooks_refuse_from_the_head_alone(self):
        upload = "/api/transfer/upload"
        octets = {"Content-Type": "application/octet-stream"}
        long_path = "a/" * 512 + "b"
        cases = [
            # (method, path, query, headers, declared length, status, error)
            ("POST", upload, {"name": "a.txt"}, dict(octets, Origin="https://x"), 1, 400, "Unsupported upload framing"),
            ("POST", upload, {"name": "a.txt"}, dict(octets, **{"Transfer-Encoding": "chunked"}), False, 400,
             "Unsupported upload framing"),
            ("GET", "/api/transfer/capabilities", {}, {"Sec-Fetch-Site": "cross-site"}, None, 400, "Unsupported upload framing"),
            ("GET", "/api/transfer/v2/browse", {}, {"Sec-Fetch-Site": "none"}, None, 400, "Unsupported transfer framing"),
            ("GET", upload, {"name": "a.txt"}, octets, None, 405, "Use POST for uploads"),
            ("POST", upload, {"name": "a.txt"}, {"Content-Type": "text/plain"}, 1, 415, "Upload raw application/octet-stream data"),
            ("POST", upload, {"name": "a.txt"}, octets, False, 400, "Missing or invalid Content-Length"),
            ("POST", upload, {"name": "a.txt"}, dict(octets, **{"Content-Length": "12a"}), False, 400,
             "Missing or invalid Content-Length"),
            ("POST", upload, {"name": "a.txt"}, octets, 2 ** 64, 413, "File exceeds the Host upload size limit"),
            ("POST", upload, {"name": "a.txt"}, octets, 2 ** 53, 413,
             "File exceeds the Host upload size limit or protocol byte-counter range"),
            ("POST", upload, {"name": "con.txt"}, octets, 1, 400, "Invalid filename; use a portable filename up to 240 UTF-8 bytes"),
            ("POST", upload, {}, octets, 1, 400, "Invalid filename; use a portable filename up to 240 UTF-8 bytes"),
            ("POST", upload, {"name": "a.txt"}, dict(octets, **{"X-File-SHA256": "ABC"}), 1, 400, "Invalid SHA-256 checksum"),
            ("GET", "/api/transfer/v2/status", {}, {}, None, 404, "Unknown transfer endpoint"),
            ("GET", "/api/transfer/v2/" + HEX.upper(), {}, {}, None, 404, "Unknown transfer endpoint"),
            ("GET", "/api/transfer/v2/%s/browse" % HEX, {}, {}, None, 404, "Unknown transfer endpoint"),
            ("POST", "/api/transfer/v2/browse", {}, {}, 0, 405, "Invalid transfer method"),
            ("GET", "/api/transfer/v2/create", {}, {}, None, 405, "Invalid transfer method"),
            ("POST", "/api/transfer/v2/create", {}, {"Content-Type": "application/json"}, False, 400, "Invalid Content-Length"),
            ("POST", "/api/transfer/v2/create", {}, {"Content-Type": "application/json"}, 2 ** 64, 400,
             "Invalid transfer length or offset"),
            ("POST", "/api/transfer/v2/%s/chunk" % HEX, {}, octets, 1, 400, "Invalid chunk offset"),
            ("POST", "/api/transfer/v2/%s/chunk" % HEX, {"offset": "x"}, octets, 1, 400, "Invalid chunk offset"),
            ("POST", "/api/transfer/v2/%s/chunk" % HEX, {"offset": "0"}, {"Content-Type": "text/plain"}, 1, 400,
             "Invalid transfer body"),
            ("POST", "/api/transfer/v2/%s/chunk" % HEX, {"offset": "0"}, octets, 1048577, 413,
             "Transfer request exceeds its bounded size"),
            ("POST", "/api/transfer/v2/create", {}, {"Content-Type": "application/json"}, 4097, 413,
             "Transfer request exceeds its bounded size"),
            ("POST", "/api/transfer/v2/create", {}, {"Content-Type": "text/json"}, 2, 400, "Invalid transfer body"),
            ("POST", "/api/transfer/v2/%s/complete" % HEX, {}, {}, 1, 413, "Transfer request exceeds its bounded size"),
            ("GET", "/api/transfer/v2/lookup", {}, {}, None, 400, "Invalid request identity"),
            ("GET", "/api/transfer/v2/lookup", {"request_id": "has space"}, {}, None, 400, "Invalid request identity"),
            ("GET", "/api/transfer/v2/browse", {"path": long_path}, {}, None, 400, "Invalid browse path"),
            ("GET", "/api/transfer/v2/%s/read" % HEX, {"offset": "0", "count": "1234567"}, {}, None, 400,
             "Invalid download chunk size"),
        ]
        for method, path, query, headers, length, status, error in cases:
            with self.subTest(method=method, path=path[:60], query=query, headers=headers):
                reply = self.client.request(method, path, query, headers=headers, length=length)
                self.assertIsNotNone(reply)
                self.assertEqual((reply.status, reply.error), (status, error))
                self.assertEqual(reply.json(), {"status": False, "error": error})
                self.assertEqual(reply.headers["cache-control"], "no-store")
        self.assertEqual(staging_files(self.host.uploads), [])

    def test_an_unpaired_client_is_refused(self):
        stranger = self.stranger()
        self.assertEqual(stranger.capabilities().error, "Pair with this Host before transferring files")
        self.assertEqual(stranger.upload("a.txt", b"x").error, "Pair with this Host before transferring files")
        self.assertEqual(stranger.status(HEX).error, "Paired certificate required for resumable transfers")

    def test_two_transfers_at_a_time(self):
        first = self.client.upload_request("slot-1.bin", 10)
        second = self.client.upload_request("slot-2.bin", 10)
        first.send(b"12345")
        second.send(b"12345")
        # Both uploads are being received once their staging files exist.
        self.assertTrue(wait_until(lambda: len(staging_files(self.host.uploads)) == 2))
        # A third upload of the same client is refused at once; requests that
        # are whole have slots of their own, and capabilities need none.
        busy = self.client.upload("slot-3.bin", b"x")
        self.assertEqual((busy.status, busy.error), (429, "Host is busy receiving files; retry later"))
        self.assertEqual(self.client.status(HEX).status, 404)
        self.assertEqual(self.client.capabilities().status, 200)
        first.send(b"67890")
        second.send(b"67890")
        self.assertEqual(first.reply().json()["saved_as"], "slot-1.bin")
        self.assertEqual(second.reply().json()["saved_as"], "slot-2.bin")
        self.assertTrue(wait_until(lambda: self.client.upload("slot-3.bin", b"x").status == 200))

    def test_one_shot_uploads(self):
        empty = self.client.upload("empty-one-shot.txt", b"")
        self.assertEqual(empty.status, 200, empty.body)
        self.assertEqual(empty.json(), {"bytes": 0, "dir": self.host.uploads, "protocol": 1, "saved_as": "empty-one-shot.txt",
                                        "sha256": sha256(b""), "status": True})
        names = [self.client.upload("a.txt", b"copy %d" % n, sha256(b"copy %d" % n)).json()["saved_as"] for n in range(3)]
        self.assertEqual(names, ["a.txt", "a (1).txt", "a (2).txt"])
        with open(os.path.join(self.host.uploads, "a (2).txt"), "rb") as saved:
            self.assertEqual(saved.read(), b"copy 2")

        mismatch = self.client.upload("mismatch.bin", b"data", sha256(b"other"))
        self.assertEqual((mismatch.status, mismatch.error),
                         (500, "Upload could not be verified or saved; check source, destination space and permissions"))
        self.assertFalse(any(name.startswith("mismatch") for name in os.listdir(self.host.uploads)))

        # A client that stops half way gets no reply, and leaves nothing behind.
        half = self.client.upload_request("half.bin", 1000000)
        half.send(b"x" * 300000)
        self.assertTrue(wait_until(lambda: len(staging_files(self.host.uploads)) == 1))
        half.close()
        self.assertTrue(wait_until(lambda: staging_files(self.host.uploads) == []))
        self.assertFalse(os.path.exists(os.path.join(self.host.uploads, "half.bin")))

    def test_the_stores_names_and_malformed_paths_are_refused(self):
        invalid_name = "Invalid filename; use a portable filename up to 240 UTF-8 bytes"
        for name in (".QUILLMERE-TRANSFER-STATE", ".quillmere-download-state", ".Quillmere-Folder-Id",
                     ".quillmere-dir-pin-1", ".upload-x", ".UPLOAD-" + HEX):
            with self.subTest(one_shot=name):
                reply = self.client.upload(name, b"x")
                self.assertEqual((reply.status, reply.error), (400, invalid_name))
                self.assertFalse(os.path.lexists(os.path.join(self.host.uploads, name)))

        earlier = self.client.create(self.client.file_payload("before-bad-paths", "earlier.bin", b"12345678")).json()
        self.assertEqual(self.client.chunk(earlier["id"], 0, b"1234").json()["offset"], 4)
        unsafe = "Unsafe or unsupported relative path"
        folder = {"group_id": "bad-paths", "group_name": "Album"}
        cases = [
            ({"name": ".QUILLMERE-TRANSFER-STATE"}, unsafe),
            ({"name": ".upload-x"}, unsafe),
            (dict(folder, name="b.txt", relative_path="disc//b.txt"), unsafe),
            (dict(folder, name="b.txt", relative_path="/b.txt"), unsafe),
            (dict(folder, name="b.txt", relative_path=".quillmere-folder-id/b.txt"), unsafe),
            (dict(folder, name="b.txt", relative_path="a/" * 512 + "b.txt"), "Invalid relative path"),
            (dict(folder, group_name=".upload-album", name="b.txt", relative_path="b.txt"), unsafe),
        ]
        for changes, error in cases:
            with self.subTest(create=changes):
                payload = dict(self.client.file_payload("bad-path", "a.bin", b"a"), **changes)
                reply = self.client.create(payload)
                self.assertEqual((reply.status, reply.error), (400, error))
                # The journal stays open (its lock held), with the earlier session in it.
                self.assertTrue(journal_lock_held(self.host.uploads))
                self.assertEqual(self.client.status(earlier["id"]).json()["offset"], 4)
        review = self.client.plan({"name": ".quillmere-transfer-state"})
        self.assertEqual((review.status, review.error), (400, unsafe))
        self.assertTrue(journal_lock_held(self.host.uploads))

    def test_a_resumable_upload_and_its_review(self):
        data = os.urandom(2 * 1048576 + 1234)
        payload = self.client.file_payload("https-upload", "resumed.bin", data)
        created = self.client.create(payload).json()
        self.assertEqual(self.client.chunk(created["id"], 0, data[:1048576]).json()["offset"], 1048576)
        self.assertEqual(self.client.lookup("https-upload").json()["offset"], 1048576)
        self.assertEqual(self.client.create(payload).json()["id"], created["id"])
        self.assertIsNone(self.client.send_from(created["id"], data, 1048576))
        done = self.client.complete(created["id"]).json()
        self.assertEqual((done["state"], done["saved_as"]), ("complete", "resumed.bin"))
        with open(os.path.join(self.host.uploads, "resumed.bin"), "rb") as saved:
            self.assertEqual(saved.read(), data)
        review = self.client.plan({"name": "resumed.bin", "conflict": "skip"}).json()
        self.assertEqual((review["action"], review["expected"]["sha256"]), ("skip", sha256(data)))
        self.assertEqual(self.client.status(HEX).status, 404)

    def test_snapshot_downloads(self):
        folder = os.path.join(self.host.downloads, "many")
        os.makedirs(folder)
        for n in range(300):
            with open(os.path.join(folder, "f%03d" % n), "wb") as out:
                out.write(b"x")
        os.symlink("/etc/hostname", os.path.join(folder, "link"))
        os.mkfifo(os.path.join(folder, "pipe"))
        with open(os.path.join(folder, ".upload-" + HEX), "wb") as out:
            out.write(b"staging")
        first = self.client.browse("many").json()
        self.assertEqual((len(first["entries"]), first["next"], first["omitted"]), (256, 256, 3))
        second = self.client.browse("many", 256).json()
        self.assertEqual((len(second["entries"]), second["next"]), (44, None))
        self.assertEqual(self.client.browse("many", 301).error, "Invalid directory cursor")

        data = os.urandom(600000)
        with open(os.path.join(self.host.downloads, "big.bin"), "wb") as out:
            out.write(data)
        version = [e for e in self.client.browse().json()["entries"] if e["name"] == "big.bin"][0]["version"]
        snapshot, fetched = self.client.fetch("dl-big", "big.bin", version)
        self.assertEqual(fetched, data)
        sizes = [len(base64.b64decode(self.client.read(snapshot["id"], offset).json()["data"]))
                 for offset in (0, 262144, 524288)]
        self.assertEqual(sizes, [262144, 262144, 75712])
        self.assertEqual(self.client.read(snapshot["id"], 0, 1000).json()["data"], base64.b64encode(data[:1000]).decode())
        self.assertEqual(self.client.release(snapshot["id"]).json()["state"], "released")

        with open(os.path.join(self.host.downloads, "big.bin"), "ab") as out:
            out.write(b"changed")
        stale = self.client.download({"request_id": "dl-stale", "path": "big.bin", "version": version})
        self.assertEqual((stale.status, stale.error), (409, "Source changed since selection; refresh the browser"))

        with open(os.path.join(self.host.downloads, "small.txt"), "wb") as out:
            out.write(b"s")
        small = [e for e in self.client.browse().json()["entries"] if e["name"] == "small.txt"][0]["version"]
        for n in range(32):
            reply = self.client.download({"request_id": "dl-%d" % n, "path": "small.txt", "version": small})
            self.assertEqual(reply.status, 200, reply.body)
        quota = self.client.download({"request_id": "dl-32", "path": "small.txt", "version": small})
        self.assertEqual((quota.status, quota.error), (429, "Download snapshot quota reached"))

        # An error text that quotes the client's own bytes still makes a valid reply.
        garbled = self.client.v2("POST", "download", body=b'{"path":"\xff\xfe', content_type="application/json")
        self.assertEqual(garbled.status, 409)
        self.assertTrue(garbled.error.startswith("Download unavailable: "), garbled.error)


class TransferSettings(unittest.TestCase):
    def test_directions_and_limits_follow_the_settings(self):
        host = TransferHost()
        try:
            host.start(file_download_enable="false", file_transfer_max_mb="1")
            client = host.pair()
            capabilities = client.capabilities().json()
            self.assertEqual((capabilities["downloads"], capabilities["max_bytes"], capabilities["unlimited_file_size"]),
                             (False, 1048576, False))
            refused = client.browse()
            self.assertEqual((refused.status, refused.error),
                             (403, "This transfer direction is disabled or its root is not configured"))
            too_big = client.request("POST", "/api/transfer/upload", {"name": "big.bin"},
                                     headers={"Content-Type": "application/octet-stream"}, length=1048577)
            self.assertEqual((too_big.status, too_big.error),
                             (413, "File exceeds the Host upload size limit or protocol byte-counter range"))
            host.stop()
            host.start(file_download_enable="true", file_transfer_enable="false")
            disabled = client.upload("a.txt", b"x")
            self.assertEqual((disabled.status, disabled.error),
                             (404, "File transfer is disabled on the Host; enable it in the Web UI and restart"))
            self.assertEqual(client.status(HEX).status, 403)
            self.assertEqual(client.browse().status, 200)
        finally:
            host.stop()


class BearerPreAuthentication(unittest.TestCase):
    def test_a_bearer_token_may_upload_but_not_use_resumable_transfers(self):
        uploads = tempfile.mkdtemp(prefix="bearer-uploads-")
        weakref.finalize(self, shutil.rmtree, uploads, True)
        host = PairingHost("--account-pin=3141", "--upload-dir=" + uploads)
        try:
            pairing = host.client(uniqueid="BEARER-CLIENT")
            salt = os.urandom(16)
            last = pairing.finish_pairing(pairing.start_account_pairing(salt, "dana", "correct horse"), salt, "3141")
            token = last.findtext("pairingtoken")
            client = TransferClient(pairing)
            client.with_certificate = False
            bearer = {"Authorization": "Bearer " + token}
            params = {"name": "token.txt", "uniqueid": "BEARER-CLIENT"}
            uploaded = client.request("POST", "/api/transfer/upload", params, b"by token",
                                      dict(bearer, **{"Content-Type": "application/octet-stream"}))
            self.assertEqual(uploaded.status, 200, uploaded.body)
            with open(os.path.join(uploads, "token.txt"), "rb") as saved:
                self.assertEqual(saved.read(), b"by token")
            self.assertEqual(client.request("GET", "/api/transfer/capabilities", {"uniqueid": "BEARER-CLIENT"},
                                            headers=bearer).status, 200)
            resumable = client.request("GET", "/api/transfer/v2/" + HEX, {"uniqueid": "BEARER-CLIENT"}, headers=bearer)
            self.assertEqual((resumable.status, resumable.error), (401, "Paired certificate required for resumable transfers"))
            wrong = client.request("POST", "/api/transfer/upload", dict(params, uniqueid="SOMEONE-ELSE"), b"x",
                                   dict(bearer, **{"Content-Type": "application/octet-stream"}))
            self.assertEqual(wrong.error, "Pair with this Host before transferring files")
        finally:
            host.stop()


if __name__ == "__main__":
    unittest.main()
