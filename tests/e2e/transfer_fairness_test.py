"""Fair use of file transfers with the host itself (VELTRANE_HOST) and
several clients paired by the console PIN, each with a certificate of its
own, and browser users through the bridge.

Uploads whose bodies trickle in over the network have slots of their own, so
listings, "create" and browser requests are served beside them; a client
holds a second upload slot only while nobody else waits for one, and an
upload slower than a piece of 64 KiB in 30 seconds gives its slot to a
waiting client at its next read. A slow body is not a silent one: the 30
seconds run from one read to the next. The upload journal is shared per
client: one client's full share or a journal an earlier run filled never
refuses another client, also after a restart. The journals are written
beforehand in the host's own format (transfer_journal.py).

Each class runs its own host; the ones that wait out the host's 30 seconds
are separate test entries, so they run side by side.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from browser_transfers import BrowserUsers  # noqa: E402
from transfer_client import TrickledBody, sha256  # noqa: E402
from transfer_host import TransferHost  # noqa: E402
from transfer_journal import EMPTY_SHA256, UploadJournal, owner_of  # noqa: E402
from transfer_test import staging_files, wait_until  # noqa: E402

BUSY = "Host is busy receiving files; retry later"


class Host(unittest.TestCase):
    """One host with transfers on; `clients` names the paired clients to make."""
    clients = ()
    browser_users = ()

    def setUp(self):
        self.host = TransferHost(prefix="transfer-fairness-")
        self.browsers = BrowserUsers(self.host, *self.browser_users) if self.browser_users else None
        self.host.start()
        self.addCleanup(self.host.stop)
        for name in self.clients:
            setattr(self, name, self.host.pair(uniqueid="CLIENT-" + name.upper(), timeout=180))

    def assert_gave_way(self, body):
        """A trickled upload that lost its slot: 429 if the reply got through
        before the connection ended, and nothing published."""
        reply = body.finish()
        self.assertTrue(reply is None or (reply.status, reply.error) == (429, BUSY), reply and reply.body)


class TrickledUploadsOfOneClient(Host):
    clients = ("a", "b")
    browser_users = ("carol",)

    def test_other_clients_are_served_beside_two_trickled_uploads(self):
        # About the pace of the uploads that used to hold every slot: above the
        # floor, so only the share rule makes room.
        first = TrickledBody(self.a.upload_request("a-1.bin", 400000), 400000, step=1650, interval=0.25)
        second = TrickledBody(self.a.upload_request("a-2.bin", 400000), 400000, step=1650, interval=0.25)
        # Nobody else waits yet, so one client may hold both slots.
        self.assertTrue(wait_until(lambda: len(staging_files(self.host.uploads)) == 2))

        # Requests that are whole are served at once, native and browser alike.
        carol = self.browsers.sign_in("carol")
        browsed = carol.files("browse", payload={"path": ""})
        self.assertEqual((browsed["ok"], browsed["code"]), (True, 200), browsed)
        created = carol.files("create", payload={"request_id": "carol-1", "name": "carol.txt", "bytes": 5,
                                                 "sha256": sha256(b"carol")})
        self.assertEqual((created["ok"], created["code"]), (True, 200), created)
        chunk = carol.files("chunk", id=created["result"]["id"], data=b"carol".hex())
        self.assertEqual(chunk["code"], 200, chunk)
        self.assertEqual(carol.files("complete", id=created["result"]["id"])["result"]["saved_as"], "carol.txt")
        self.assertEqual(self.b.browse().status, 200)
        payload = self.b.file_payload("b-1", "b-resumable.bin", b"resumable")
        self.assertEqual(self.b.create(payload).status, 200)

        # B's upload waits until one of A's two gives its slot up at its next read.
        data = os.urandom(100000)
        uploaded = self.b.upload("b.bin", data, sha256(data))
        self.assertEqual(uploaded.status, 200, uploaded.body)
        with open(os.path.join(self.host.uploads, "b.bin"), "rb") as saved:
            self.assertEqual(saved.read(), data)
        self.assertTrue(wait_until(lambda: not (first.is_alive() and second.is_alive())))
        gave_way, kept = (second, first) if first.is_alive() else (first, second)
        self.assert_gave_way(gave_way)
        self.assertTrue(kept.is_alive())
        self.assertTrue(wait_until(lambda: len(staging_files(self.host.uploads)) == 1))

        # While B holds the other slot, a second upload of A is refused at once
        # instead of queueing behind B; A's first goes on.
        held = TrickledBody(self.b.upload_request("b-2.bin", 50000), 50000, step=1000, interval=0.25)
        self.assertTrue(wait_until(lambda: len(staging_files(self.host.uploads)) == 2))
        refused = self.a.upload("a-3.bin", b"third")
        self.assertEqual((refused.status, refused.error), (429, BUSY))
        self.assertEqual(held.finish().status, 200)
        finished = kept.finish()
        self.assertEqual(finished.status, 200, finished and finished.body)
        self.assertEqual(finished.json()["sha256"], sha256(kept.data))


class SlowUploadsGiveWay(Host):
    clients = ("a1", "a2", "b")

    def test_an_upload_behind_the_floor_gives_its_slot_and_resumes(self):
        size = 200000
        transfers = {}
        for client in (self.a1, self.a2):
            created = client.create(client.file_payload("slow", "slow.bin", b"t" * size))
            self.assertEqual(created.status, 200, created.body)
            transfers[client] = created.json()["id"]
        # 1 KiB a second: a 64 KiB piece would take a minute. Each client holds
        # one slot, so only the floor can make room.
        bodies = {client: TrickledBody(client.chunk_request(transfers[client], 0, size), size) for client in transfers}
        # Both slots are taken once a client that holds one is refused another.
        self.assertTrue(wait_until(lambda: self.a1.upload("probe.bin", b"p").status == 429))

        data = os.urandom(50000)
        uploaded = self.b.upload("b.bin", data, sha256(data))
        self.assertEqual(uploaded.status, 200, uploaded.body)

        self.assertTrue(wait_until(lambda: not all(body.is_alive() for body in bodies.values())))
        gave_way = [client for client, body in bodies.items() if not body.is_alive()]
        self.assertEqual(len(gave_way), 1, [(body.sent, body.reply) for body in bodies.values()])
        client = gave_way[0]
        self.assert_gave_way(bodies[client])
        # Nothing of the broken chunk was acknowledged: the client sends it again.
        self.assertEqual(client.status(transfers[client]).json()["offset"], 0)
        self.assertIsNone(client.send_from(transfers[client], b"t" * size, 0))
        self.assertEqual(client.complete(transfers[client]).json()["state"], "complete")

        other = next(c for c in bodies if c is not client)
        self.assertEqual(bodies[other].finish().json()["offset"], size)


class SlowButSteadyUploads(Host):
    clients = ("a", "b")

    def test_the_time_limit_runs_from_read_to_read(self):
        # 1 KiB a second for 40 seconds: no read waits 30 seconds, though no
        # 64 KiB piece ever arrives within them.
        size = 40 * 1024
        one_shot = TrickledBody(self.a.upload_request("slow.bin", size, sha256(b"t" * size)), size)
        created = self.b.create(self.b.file_payload("slow-chunk", "slow-chunk.bin", b"c" * size)).json()
        chunk = TrickledBody(self.b.chunk_request(created["id"], 0, size), size, byte=b"c")
        # A sender that falls silent for more than 30 seconds still loses the
        # connection (a "create" waits for no slot while its body comes).
        silent = self.a.open("POST", "/api/transfer/v2/create", headers={"Content-Type": "application/json"}, length=100)
        silent.send(b'{"request_id"')

        self.assertTrue(wait_until(lambda: not one_shot.is_alive(), timeout=180))
        self.assertEqual(one_shot.reply.status, 200, one_shot.reply and one_shot.reply.body)
        self.assertEqual(one_shot.reply.json()["saved_as"], "slow.bin")
        self.assertTrue(wait_until(lambda: not chunk.is_alive(), timeout=180))
        self.assertEqual(chunk.reply.json()["offset"], size)
        self.assertIsNone(silent.reply())
        self.assertTrue(wait_until(lambda: staging_files(self.host.uploads) == []))


class FullRecordShares(Host):
    """An earlier run left client A more finished records than its share, so
    many that the journal's directory is all but full."""
    clients = ("a", "b")

    def setUp(self):
        super().setUp()
        self.journal = UploadJournal(self.host.uploads)
        self.owner = owner_of(self.a)
        # With the marker and the lock file, eight names short of the listing limit.
        self.journal.add_finished_records(self.owner, 16376)

    def test_a_full_share_refuses_nobody(self):
        for run in ("first", "after a restart"):
            with self.subTest(run=run):
                created = self.b.create(self.b.file_payload("b-" + run.replace(" ", "-"), "b.bin", b"b"))
                self.assertEqual(created.status, 200, created.body)
                # A's next create makes room among A's own oldest finished records.
                own = self.a.create(self.a.file_payload("a-" + run.replace(" ", "-"), "a.bin", b"a"))
                self.assertEqual(own.status, 200, own.body)
                self.assertLessEqual(len(self.journal.records_of(self.owner)), 8191)
                self.assertEqual(self.a.lookup("old-16375").status, 200)
                self.assertEqual(self.a.lookup("old-0").status, 404)
                self.assertEqual(self.b.lookup("b-first").json()["state"], "uploading")
                self.host.stop()
                self.host.start()


class FullFolderShares(Host):
    """An earlier run left client A 4096 folder journals that no record names."""
    clients = ("a", "b")

    def setUp(self):
        super().setUp()
        self.journal = UploadJournal(self.host.uploads)
        self.keys = self.journal.add_folder_journals(owner_of(self.a), 4096)

    def folder(self, client, group):
        return client.create({"request_id": group, "name": group, "bytes": 0, "sha256": EMPTY_SHA256, "kind": "directory",
                              "group_id": group, "group_name": group})

    def test_a_full_folder_share_refuses_nobody(self):
        for run in ("first", "restarted"):
            with self.subTest(run=run):
                created = self.folder(self.b, "b-" + run)
                self.assertEqual((created.status, created.json().get("state")), (200, "complete"), created.body)
                self.assertTrue(os.path.isdir(os.path.join(self.host.uploads, "b-" + run)))
                # A's own unused folder journals, oldest first, make room for A's next one.
                own = self.folder(self.a, "a-" + run)
                self.assertEqual(own.status, 200, own.body)
                names = set(self.journal.names())
                self.assertNotIn(self.keys[0] + ".json", names)
                self.assertIn(self.keys[-1] + ".json", names)
                self.host.stop()
                self.host.start()


if __name__ == "__main__":
    unittest.main()
