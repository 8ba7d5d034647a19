"""Crash safety of uploads against the host itself (VELTRANE_HOST, a
test-hook build).

One scenario of resumable uploads (files of 0 B, 1 B, exactly 1 MiB and a
few odd MiB, a folder group, a reviewed "replace") and a one-shot upload
runs while the host is killed with SIGKILL: by the client in the middle of a
chunk's body, right after a chunk's reply, in the middle of "complete" and
in the middle of a one-shot body; and at each durable step through
VELTRANE_TEST_CRASH_AT=<step>:<n>. After every restart the client repeats
"create" with the same request id, goes on from the acknowledged offset and
finishes. Every file seen in the upload directory, during the run and after
each restart, is a whole source; at the end each source is there once under
its own name, byte-exact, the replaced file survives as the backup, and no
".part", ".upload-" or ".json.new" is left once the journal was opened again.
"""

import hashlib
import os
import random
import ssl
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from transfer_client import CHUNK, sha256  # noqa: E402
from transfer_host import TransferHost  # noqa: E402

STATE = ".quillmere-transfer-state"
MIB = 1048576


def content(size, seed):
    return random.Random(seed).randbytes(size)


class HostGone(Exception):
    pass


class Scenario:
    """The uploads of one run and what the upload directory may hold."""

    OLD_NOTES = b"the reviewed notes, to be replaced\n" * 100

    def __init__(self, uploads):
        self.uploads = uploads
        self.files = [
            ("empty.bin", b""),
            ("one.bin", b"1"),
            ("mebi.bin", content(MIB, 1)),
            ("odd.bin", content(3 * MIB + 12345, 2)),
        ]
        self.folder = [
            ("directory", "", "Album", b""),
            ("directory", "disc1", "disc1", b""),
            ("file", "disc1/track.flac", "track.flac", content(MIB + MIB // 2 + 3, 3)),
            ("file", "cover.jpg", "cover.jpg", content(70001, 4)),
        ]
        self.notes = content(2 * MIB + 7, 5)
        self.one_shot = ("stream.bin", content(2 * MIB + 5, 6))
        self.expected_notes = None
        self.done = set()
        # Path below the upload directory -> the contents it may have.
        self.allowed = {name: {sha256(data)} for name, data in self.files}
        self.allowed["notes.txt"] = {sha256(self.OLD_NOTES), sha256(self.notes)}
        self.allowed[self.one_shot[0]] = {sha256(self.one_shot[1])}
        for kind, relative, name, data in self.folder:
            self.allowed[os.path.join("Album", relative) if relative else "Album"] = (
                None if kind == "directory" else {sha256(data)})
        # The marker the host puts into a folder it made for a folder upload.
        self.allowed["Album/.quillmere-folder-id"] = None
        with open(os.path.join(uploads, "notes.txt"), "wb") as out:
            out.write(self.OLD_NOTES)

    # What the upload directory holds -------------------------------------------

    def seen(self):
        found = {}
        for top, directories, names in os.walk(self.uploads):
            if top == self.uploads and STATE in directories:
                directories.remove(STATE)
            for name in directories:
                found[os.path.relpath(os.path.join(top, name), self.uploads)] = None
            for name in names:
                path = os.path.join(top, name)
                with open(path, "rb") as data:
                    found[os.path.relpath(path, self.uploads)] = hashlib.sha256(data.read()).hexdigest()
        return found

    def check(self, test):
        """Every file there is a whole source under its own name."""
        for path, digest in self.seen().items():
            test.assertIn(path, self.allowed, "unexpected entry %s" % path)
            if digest is not None and self.allowed.get(path) is not None:
                test.assertIn(digest, self.allowed[path], "partial or foreign content in %s" % path)

    def check_final(self, test):
        seen = self.seen()
        test.assertEqual(set(seen), set(self.allowed), "each source once under its own name")
        for name, data in self.files + [self.one_shot, ("notes.txt", self.notes)]:
            test.assertEqual(seen[name], sha256(data), name)
        for kind, relative, _, data in self.folder:
            if kind == "file":
                test.assertEqual(seen[os.path.join("Album", relative)], sha256(data), relative)
        state = os.listdir(os.path.join(self.uploads, STATE))
        leftovers = [name for name in state if name.endswith((".part", ".json.new")) or name.startswith(".upload-")]
        test.assertEqual(leftovers, [])
        backups = [name for name in state if name.endswith(".swap")]
        test.assertEqual(len(backups), 1, state)
        with open(os.path.join(self.uploads, STATE, backups[0]), "rb") as backup:
            test.assertEqual(backup.read(), self.OLD_NOTES)

    # Driving the uploads -----------------------------------------------------------

    @staticmethod
    def answered(reply):
        if reply is None:
            raise HostGone()
        return reply

    def call(self, test, operation, *arguments):
        try:
            reply = self.answered(operation(*arguments))
        except (ConnectionError, ssl.SSLError, OSError) as failure:
            raise HostGone() from failure
        self.check(test)
        return reply

    def upload(self, test, client, key, payload, data):
        if key in self.done:
            return
        created = self.call(test, client.create, payload)
        test.assertEqual(created.status, 200, created.body)
        record = created.json()
        offset = record["offset"]
        while record["state"] == "uploading" and offset < len(data):
            written = self.call(test, client.chunk, record["id"], offset, data[offset:offset + CHUNK])
            test.assertEqual(written.status, 200, written.body)
            offset = written.json()["offset"]
            self.after_chunk(client, record["id"], offset)
        if record["state"] == "uploading":
            completed = self.call(test, client.complete, record["id"])
            test.assertEqual(completed.status, 200, completed.body)
            record = completed.json()
        test.assertEqual(record["state"], "complete", record)
        self.done.add(key)

    def after_chunk(self, client, transfer_id, offset):
        """A hook for kills between requests."""

    def run(self, test, client):
        if self.expected_notes is None:
            review = self.call(test, client.plan, {"name": "notes.txt", "conflict": "replace"})
            self.expected_notes = review.json()["expected"]
        for name, data in self.files:
            self.upload(test, client, name, client.file_payload("file-" + name.replace(".", "-"), name, data), data)
        for kind, relative, name, data in self.folder:
            payload = client.file_payload("album-" + (relative or "root").replace("/", "-").replace(".", "-"), name, data,
                                          kind=kind, group_id="album", group_name="Album", relative_path=relative)
            self.upload(test, client, "Album/" + relative, payload, data)
        payload = client.file_payload("notes", "notes.txt", self.notes, conflict="replace", expected=self.expected_notes)
        self.upload(test, client, "notes.txt", payload, self.notes)
        self.run_one_shot(test, client)

    def run_one_shot(self, test, client):
        if "one-shot" in self.done:
            return
        name, data = self.one_shot
        reply = self.call(test, client.upload, name, data, sha256(data))
        test.assertEqual(reply.status, 200, reply.body)
        test.assertEqual(reply.json()["saved_as"], name)
        self.done.add("one-shot")


class CrashSafety(unittest.TestCase):
    host = None

    @classmethod
    def setUpClass(cls):
        cls.host = TransferHost(prefix="transfer-crash-")
        # Also when setUpClass itself fails, which skips tearDownClass.
        cls.addClassCleanup(cls.host.stop)
        cls.host.start()
        cls.client = cls.host.pair()
        cls.host.stop()
        cls.run_number = 0

    def fresh_scenario(self):
        type(self).run_number += 1
        uploads = os.path.join(self.host.root, "uploads-%d" % self.run_number)
        os.makedirs(uploads)
        return Scenario(uploads), uploads

    def finish_after_restart(self, scenario, uploads):
        self.host.start(file_transfer_dir=uploads)
        try:
            scenario.check(self)
            scenario.run(self, self.host.client())
            # One more request opens the journal again, after its last clean-up chance.
            self.assertEqual(self.host.client().lookup("nothing").status, 404)
            scenario.check_final(self)
        finally:
            self.host.stop()

    def crash_at(self, step, passes):
        """Runs the scenario until the host kills itself at the step's n-th pass."""
        scenario, uploads = self.fresh_scenario()
        self.host.start(crash_at="%s:%d" % (step, passes), file_transfer_dir=uploads)
        with self.assertRaises(HostGone, msg="the host never reached %s:%d" % (step, passes)):
            scenario.run(self, self.host.client())
        self.assertEqual(self.host.wait_for_exit(), -9)
        self.finish_after_restart(scenario, uploads)


def crash_points_test(*points):
    def test(self):
        for step, passes in points:
            with self.subTest(step=step, passes=passes):
                self.crash_at(step, passes)
    return test


class DataSteps(CrashSafety):
    test_part_written = crash_points_test(("part-written", 1), ("part-written", 4), ("part-written", 9))
    test_record_saved = crash_points_test(("record-saved", 1), ("record-saved", 8), ("record-saved", 30))


class PublicationSteps(CrashSafety):
    test_publishing_saved = crash_points_test(("publishing-saved", 1), ("publishing-saved", 4))
    test_link_made = crash_points_test(("link-made", 2), ("link-made", 6))
    test_complete_saved = crash_points_test(("complete-saved", 3), ("complete-saved", 5))


class ReplacementAndFolderSteps(CrashSafety):
    test_swap_link = crash_points_test(("swap-link", 1))
    test_exchange = crash_points_test(("exchange", 1))
    test_folder_rename = crash_points_test(("folder-rename", 1))
    test_replacement_completion = crash_points_test(("complete-saved", 7))


class KilledByTheClient(CrashSafety):
    def kill_and_finish(self, scenario, uploads):
        self.host.kill()
        self.finish_after_restart(scenario, uploads)

    def test_mid_chunk_body(self):
        scenario, uploads = self.fresh_scenario()
        self.host.start(file_transfer_dir=uploads)
        client = self.host.client()
        data = dict(scenario.files)["odd.bin"]
        record = client.create(client.file_payload("file-odd-bin", "odd.bin", data)).json()
        self.assertEqual(client.chunk(record["id"], 0, data[:CHUNK]).status, 200)
        body = data[CHUNK:2 * CHUNK]
        pending = client.chunk_request(record["id"], CHUNK, len(body))
        pending.send(body[:len(body) // 2])
        time.sleep(0.2)
        self.kill_and_finish(scenario, uploads)
        pending.close()

    def test_after_a_chunk_reply(self):
        scenario, uploads = self.fresh_scenario()
        self.host.start(file_transfer_dir=uploads)
        host = self.host

        class KilledAfterChunk(Scenario):
            kills = 0

            def after_chunk(self, client, transfer_id, offset):
                if offset == CHUNK and self.kills == 0:
                    self.kills += 1
                    host.kill()
                    raise HostGone()

        killed = KilledAfterChunk(uploads)
        with self.assertRaises(HostGone):
            killed.run(self, self.host.client())
        self.finish_after_restart(killed, uploads)

    def test_mid_complete(self):
        scenario, uploads = self.fresh_scenario()
        self.host.start(file_transfer_dir=uploads)
        client = self.host.client()
        data = dict(scenario.files)["odd.bin"]
        record = client.create(client.file_payload("file-odd-bin", "odd.bin", data)).json()
        self.assertIsNone(client.send_from(record["id"], data, 0))
        pending = client.open("POST", "/api/transfer/v2/%s/complete" % record["id"])
        self.kill_and_finish(scenario, uploads)
        pending.close()

    def test_mid_one_shot_body(self):
        scenario, uploads = self.fresh_scenario()
        self.host.start(file_transfer_dir=uploads)
        name, data = scenario.one_shot
        pending = self.host.client().upload_request(name, len(data), sha256(data))
        pending.send(data[:len(data) // 2])
        time.sleep(0.2)
        self.kill_and_finish(scenario, uploads)
        pending.close()


if __name__ == "__main__":
    unittest.main()
