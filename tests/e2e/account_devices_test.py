"""What belongs to a streaming account is the devices that paired through
it, told apart by what each device alone has, never by the client unique id
that every install of the stock client shares: deleting the account unpairs
those devices and only them, and a bearer token admits only the paired
device it was issued to."""

import contextlib
import os
import re
import sqlite3
import unittest

from browser_transfers import BrowserUsers
from other_user import acting_as
from pairing_client import PairingClient
from web_api_test import LOGIN, Host
from web_host import NOBODY, run_as_nobody

STOCK_UNIQUEID = "0123456789ABCDEF"
PASSWORD = "stream pass"
LAUNCH = {"rikey": "00112233445566778899AABBCCDDEEFF", "rikeyid": "1", "mode": "1280x720x30", "localAudioPlayMode": "0"}


def start_account_pairing(host, user_name, uniqueid=STOCK_UNIQUEID):
    """A client that sent its account's name and password: (client, salt, first reply)."""
    native = PairingClient(host.base_port, uniqueid=uniqueid)
    salt = os.urandom(16)
    return native, salt, native.start_account_pairing(salt, user_name, PASSWORD)


def paired_by_account(host, user_name, uniqueid=STOCK_UNIQUEID):
    return host.pair_by_account(user_name, PASSWORD, uniqueid)


class AccountHost(Host):
    settings = {"auth_method": "both"}

    @classmethod
    def prepare(cls):
        cls.host.settings["auth_db_path"] = os.path.join(cls.host.config, "veltrane_users.db")

    def database(self):
        return self.host.settings["auth_db_path"]

    def add_accounts(self, *names):
        for name in names:
            reply = self.client().post("/api/auth/users", {"username": name, "password": PASSWORD})
            self.assertEqual(reply.json(), {"status": True}, name)

    def delete_account(self, name):
        return self.client().delete("/api/auth/users/" + name)

    def devices(self):
        return self.client().get("/api/clients/list").json()["named_certs"]

    def assert_token_admits(self, native, admitted, context):
        """The bearer token alone, with no client certificate, on the app list and a launch."""
        bearer = {"Authorization": "Bearer " + native.token}
        listed = native.app_list(with_certificate=False, headers=bearer)
        self.assertEqual(listed.attrib["status_code"], "200" if admitted else "401", context)
        if not admitted:
            launched = native.get_xml("/launch", dict(LAUNCH, uniqueid=native.uniqueid, appid="1"), https=True,
                                      with_certificate=False, headers=bearer)
            self.assertEqual(launched.attrib["status_code"], "401", context)


class AHouseholdSharingOneUniqueId(AccountHost):
    """Every device sends the stock client's unique id: four paired by PIN
    (two of them stock installs) and one through each of two accounts."""

    def test_deleting_one_account_unpairs_only_the_device_it_paired(self):
        self.add_accounts("kid", "parent")
        by_pin = [self.host.pair_client(LOGIN, STOCK_UNIQUEID, name=name)
                  for name in ("Living room", "Bedroom", "Den TV", "Kitchen")]
        kids = paired_by_account(self.host, "kid")
        parents = paired_by_account(self.host, "parent")
        before = self.devices()
        self.assertEqual(len(before), 6)
        kids_device = before[4]

        deleted = self.delete_account("kid")
        self.assertEqual(deleted.json()["status"], True)

        def only_the_kids_device_went(context):
            for native, name in zip(by_pin, ("Living room", "Bedroom", "Den TV", "Kitchen")):
                self.assert_paired(native, True, name + context)
            self.assert_paired(parents, True, "the other account's device" + context)
            self.assert_token_admits(parents, True, "the other account's device" + context)
            self.assert_paired(kids, False, "the deleted account's device" + context)
            self.assert_token_admits(kids, False, "the deleted account's device" + context)
            self.assertEqual(self.devices(), before[:4] + before[5:], "the devices left" + context)

        only_the_kids_device_went("")
        self.assertEqual(deleted.json(), {"status": True, "unpaired": [kids_device], "left_paired": []})
        deletion = "Deleted the account kid; unpaired its device '' (%s)" % kids_device["uuid"]
        self.assertIn(deletion, self.host.log_once_it_has(deletion))
        self.restart(kids, parents, *by_pin)
        only_the_kids_device_went(", after a restart")

    def test_two_devices_of_one_account_have_tokens_of_their_own(self):
        self.add_accounts("twins")
        first, second = paired_by_account(self.host, "twins"), paired_by_account(self.host, "twins")
        self.assertNotEqual(first.token, second.token)
        for native, name in ((first, "first"), (second, "second")):
            self.assert_token_admits(native, True, "the %s device's token" % name)
        first_device, second_device = self.devices()[-2:]
        self.assertEqual(self.client().post("/api/clients/unpair", {"uuid": first_device["uuid"]}).json(),
                         {"status": True})
        self.assert_token_admits(first, False, "the unpaired device's token")
        self.assert_token_admits(second, True, "the token of the device left paired")
        self.assertEqual(self.delete_account("twins").json(),
                         {"status": True, "unpaired": [second_device], "left_paired": []})
        self.assert_token_admits(second, False, "its account deleted")


class AnUnpairedDevicesToken(AccountHost):
    """The owner unpairs a device to shut it out: its bearer token ends with
    its pairing, on the clients page one by one or all at once."""

    def test_unpairing_ends_the_token(self):
        self.add_accounts("gamer")
        one = paired_by_account(self.host, "gamer", uniqueid="ONE-DEVICE")
        self.assert_token_admits(one, True, "paired")
        self.assertEqual(self.client().post("/api/clients/unpair", {"uuid": self.devices()[0]["uuid"]}).json(),
                         {"status": True})
        self.assert_paired(one, False, "unpaired on the clients page")
        self.assert_token_admits(one, False, "unpaired on the clients page")

        every = paired_by_account(self.host, "gamer", uniqueid="EVERY-DEVICE")
        self.assert_token_admits(every, True, "paired")
        self.assertEqual(self.client().post("/api/clients/unpair-all").json(), {"status": True})
        self.assert_token_admits(every, False, "all unpaired")
        self.restart(one, every)
        self.assert_token_admits(one, False, "unpaired, after a restart")
        self.assert_token_admits(every, False, "all unpaired, after a restart")


class AnAccountDeletedWhilePairing(AccountHost):
    """An account deleted after the first phase of its pairing: the pairing
    never completes, whether the owner deleted it on the users page or it
    went from the database by other means."""

    def test_the_device_is_not_paired(self):
        def on_the_users_page(name):
            self.assertEqual(self.delete_account(name).json()["status"], True)

        def from_the_database(name):
            with sqlite3.connect(self.database()) as db:
                db.execute("DELETE FROM users WHERE username = ?", (name,))

        def its_session_went(native, salt, first, name):
            # The deletion dropped the account's pairing: the next phase finds none.
            challenge = native.get_xml("/pair", {"uniqueid": native.uniqueid, "clientchallenge": "00" * 16})
            self.assertEqual(challenge.attrib, {"status_code": "400", "status_message": "Invalid uniqueid"}, name)

        def its_last_phase_is_refused(native, salt, first, name):
            last = native.finish_pairing(first, salt, "0000")
            self.assertEqual((last.findtext("paired"), last.attrib["status_code"], last.findtext("pairingtoken")),
                             ("0", "401", None), name)
            self.assertEqual(last.attrib["status_message"], "Invalid credentials", name)

        natives = []
        for name, delete, refused in (("deleted", on_the_users_page, its_session_went),
                                      ("vanished", from_the_database, its_last_phase_is_refused)):
            self.add_accounts(name)
            native, salt, first = start_account_pairing(self.host, name, uniqueid="DEVICE-OF-" + name)
            self.assertEqual(first.findtext("paired"), "1", name)
            delete(name)
            refused(native, salt, first, name)
            self.assert_paired(native, False, name)
            natives.append(native)
        self.assertEqual(self.devices(), [])
        self.restart(*natives)
        for native in natives:
            self.assert_paired(native, False, native.uniqueid + ", after a restart")


class ADeletionWhileTheStateFileCannotBeRead(AccountHost):
    """The web login kept in a file of its own, so the host starts and
    signs in while the state file that lists the paired devices cannot be
    read: deleting an account is refused, as unpairing is, and the account
    and its device are as before once the file is mended."""

    @classmethod
    def prepare(cls):
        super().prepare()
        cls.host.settings["credentials_file"] = os.path.join(cls.host.config, "web_login.json")

    def test_the_deletion_is_refused_and_the_account_stays(self):
        self.add_accounts("gamer")
        native = paired_by_account(self.host, "gamer", uniqueid="GAMER-DEVICE")
        state = os.path.join(self.host.config, "veltrane_state.json")
        self.host.stop()
        with open(state, "ab") as out:
            out.write(b"x")
        self.restart(native)

        refused = self.delete_account("gamer")
        self.assertEqual(refused.status, 400)
        self.assertIn("Failed to save the paired devices; nothing was unpaired. ", refused.json()["error"])
        self.assertIn(state, refused.json()["error"])
        self.assertIn("gamer", self.client().get("/api/auth/users").json()["users"])

        self.host.stop()
        with open(state, "rb+") as mended:
            mended.truncate(os.path.getsize(state) - 1)
        self.restart(native)
        self.assert_paired(native, True, "the file mended")
        self.assert_token_admits(native, True, "the file mended")
        paired = self.devices()
        self.assertEqual(self.delete_account("gamer").json()["unpaired"], paired)
        self.assert_token_admits(native, False, "its account deleted")


def as_an_earlier_version_wrote_it(database):
    """The tokens table as earlier versions kept it: keyed on the unique id
    and the account, with no device."""
    with sqlite3.connect(database) as db:
        rows = db.execute("SELECT device_id, user_id, token_hash, date_created, expires_at FROM pairing_tokens")
        rows = rows.fetchall()
        db.execute("DROP TABLE pairing_tokens")
        db.execute("CREATE TABLE pairing_tokens (device_id TEXT NOT NULL, user_id INTEGER NOT NULL,"
                   " token_hash TEXT NOT NULL, date_created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
                   " expires_at DATETIME, PRIMARY KEY (device_id, user_id),"
                   " FOREIGN KEY (user_id) REFERENCES users(user_id) ON DELETE CASCADE)")
        db.executemany("INSERT INTO pairing_tokens VALUES (?, ?, ?, ?, ?)", rows)


class TokensOfAnEarlierVersion(AccountHost):
    """A users database whose tokens recorded no device, as earlier versions
    wrote it, beside devices that send the same unique id. Which device such
    a token went to cannot be told, least of all from the stock client's id:
    it admits none, and deleting its account unpairs none of them but names
    them. Each case starts with no device and no account."""

    def setUp(self):
        web = self.client()
        self.assertEqual(web.post("/api/clients/unpair-all").json(), {"status": True})
        for name in web.get("/api/auth/users").json()["users"]:
            self.assertEqual(self.delete_account(name).json()["status"], True, name)

    def upgraded(self, *natives):
        """The host started again on its files, their tokens table as an earlier version kept it."""
        self.host.stop()
        as_an_earlier_version_wrote_it(self.database())
        self.restart(*natives)

    def unpair(self, device):
        self.assertEqual(self.client().post("/api/clients/unpair", {"uuid": device["uuid"]}).json(), {"status": True})

    def token_rows(self):
        with sqlite3.connect(self.database()) as db:
            return sorted(db.execute("SELECT * FROM pairing_tokens").fetchall())

    def test_the_token_of_an_unpaired_device_goes_to_no_pin_device_of_its_unique_id(self):
        self.add_accounts("kid")
        kids = paired_by_account(self.host, "kid")
        self.unpair(self.devices()[0])
        living_room = self.host.pair_client(LOGIN, STOCK_UNIQUEID, name="living-room")
        pin_devices = self.devices()
        self.upgraded(kids, living_room)

        self.assert_token_admits(kids, False, "the token of the unpaired device, after the upgrade")
        log = self.host.log()
        deleted = self.delete_account("kid").json()
        self.assertEqual(deleted, {"status": True, "unpaired": [], "left_paired": pin_devices})
        left_paired = "None of them was unpaired: unpair the account's device on the clients page"
        self.assertIn(left_paired, self.host.log_once_it_has(left_paired))
        self.assert_paired(living_room, True, "the PIN device, its token's account deleted")
        self.restart(living_room)
        self.assert_paired(living_room, True, "the PIN device, after a restart")
        self.assertEqual(self.devices(), pin_devices)
        self.assertNotIn("Bound the bearer token", log)

    def test_unpairing_one_of_two_devices_of_the_unique_id_ties_the_token_to_the_other_at_no_start(self):
        self.add_accounts("kid")
        kids = paired_by_account(self.host, "kid")
        tv = self.host.pair_client(LOGIN, STOCK_UNIQUEID, name="TV")
        kids_device, tvs_device = self.devices()
        self.upgraded(kids, tv)
        warned = self.host.log()
        self.assert_token_admits(kids, False, "two devices share its unique id")

        self.unpair(kids_device)
        for start in ("the start after the unpairing", "the start after that"):
            self.restart(kids, tv)
            self.assert_token_admits(kids, False, start)
            self.assert_paired(tv, True, "the TV, " + start)
        self.assertEqual(self.delete_account("kid").json(), {"status": True, "unpaired": [], "left_paired": [tvs_device]})
        self.assert_paired(tv, True, "the TV, its account deleted")
        self.assertIn("1 bearer token of an earlier version, which recorded no device: it admits nothing by itself",
                      warned)

    def test_every_row_is_kept_and_no_start_changes_it(self):
        self.add_accounts("alone", "shared")
        alone = paired_by_account(self.host, "alone", uniqueid="ALONE-DEVICE")
        shared = paired_by_account(self.host, "shared")
        by_pin = self.host.pair_client(LOGIN, STOCK_UNIQUEID, name="Den TV")
        devices = self.devices()
        self.upgraded(alone, shared, by_pin)
        rows = self.token_rows()
        self.assertEqual([(row[0], row[5]) for row in rows], [("0123456789ABCDEF", None), ("ALONE-DEVICE", None)])
        self.restart(alone, shared, by_pin)
        self.assertEqual(self.token_rows(), rows, "a second start")

        for native, name in ((alone, "its own unique id"), (shared, "the stock unique id")):
            self.assert_token_admits(native, False, name)
            self.assert_paired(native, True, name + ", by its certificate")
        self.assertEqual(self.delete_account("alone").json(),
                         {"status": True, "unpaired": [], "left_paired": devices[:1]})
        self.assert_paired(alone, True, "its certificate, its token's account deleted")
        self.assertEqual(self.devices(), devices)

    def test_pairing_again_through_the_account_keeps_the_earlier_token_for_its_deletion(self):
        self.add_accounts("kid")
        earlier = paired_by_account(self.host, "kid")
        earlier_device = self.devices()[0]
        self.upgraded(earlier)
        again = paired_by_account(self.host, "kid")
        again_device = self.devices()[1]
        self.assert_token_admits(again, True, "the token of the new pairing")
        self.assert_token_admits(earlier, False, "the token of an earlier version")

        self.assertEqual(self.delete_account("kid").json(),
                         {"status": True, "unpaired": [again_device], "left_paired": [earlier_device]})
        self.assert_paired(again, False, "the device paired again, its account deleted")
        self.assert_paired(earlier, True, "the earlier device, named for its owner to unpair")


class AUsersDatabaseThatCannotBeWritten(AccountHost):
    """The users database read-only to the host (a read-only mount, an
    immutable file): the host runs on it, its devices stay paired, its
    accounts sign in from a browser (the test plays the gateway), and a
    deletion that cannot be stored changes nothing and says why."""

    @classmethod
    def prepare(cls):
        super().prepare()
        cls.browsers = BrowserUsers(cls.host)
        run_as_nobody(cls.host)

    def read_only(self):
        os.chmod(self.database(), 0o400)
        self.addCleanup(os.chmod, self.database(), 0o600)

    def browser_sign_in(self):
        # The bridge answers only connections of the host's own user.
        with acting_as(NOBODY):
            self.browsers.sign_in("gamer", PASSWORD)

    def query(self, sql):
        with contextlib.closing(sqlite3.connect("file:%s?mode=ro" % self.database(), uri=True)) as db:
            return db.execute(sql).fetchall()

    def test_an_earlier_versions_database_is_used_as_it_is(self):
        self.add_accounts("gamer")
        gamer = paired_by_account(self.host, "gamer")
        by_pin = self.host.pair_client(LOGIN, "PIN-DEVICE", name="Den TV")
        first_requests = {
            "the users page": lambda: self.assertIn("gamer", self.client().get("/api/auth/users").json()["users"]),
            "a browser sign-in": self.browser_sign_in,
        }
        for first, request in first_requests.items():
            with self.subTest(first_request=first):
                self.used_as_it_is_until_it_can_be_written(request, gamer, by_pin)

    def used_as_it_is_until_it_can_be_written(self, first_request, gamer, by_pin):
        self.host.stop()
        as_an_earlier_version_wrote_it(self.database())
        self.read_only()
        self.browsers.forget_gateway()
        self.restart(gamer, by_pin)

        warning = ("Warning: The users database %s cannot be rebuilt for devices (attempt to write a readonly "
                   "database): its bearer tokens of an earlier version stay as they are and admit nothing by "
                   "themselves. It is rebuilt as soon as it can be written, with a warning then" % self.database())
        self.assertEqual(self.host.log().count(warning), 1, self.host.log()[-3000:])
        for native, name in ((gamer, "paired through the account"), (by_pin, "paired by PIN")):
            self.assert_paired(native, True, name)
        self.assert_token_admits(gamer, False, "a token that names no device")
        self.browser_sign_in()  # its accounts sign in all the same

        # Writable again while the host runs: the next request that opens it
        # rebuilds it, and says so where it does.
        [(tokens,)] = self.query("SELECT COUNT(*) FROM pairing_tokens")
        os.chmod(self.database(), 0o600)
        first_request()
        self.host.process.wait_for("Warning: The users database %s held %d bearer token" % (self.database(), tokens),
                                   timeout=30)
        rebuilt = re.compile(r"Warning: The users database %s held %d bearer tokens? of an earlier version, which "
                             r"recorded no device: (it admits|they admit) nothing by (itself|themselves)\. Devices stay "
                             r"paired by their certificates; pair a device through its account again for a token of "
                             r"its own\n" % (re.escape(self.database()), tokens))
        self.assertIn(("device_uuid",), self.query("SELECT name FROM pragma_table_info('pairing_tokens')"))
        self.assert_token_admits(gamer, False, "a token that names no device, its table rebuilt")
        self.assert_paired(gamer, True, "its table rebuilt")
        self.assertEqual(len(rebuilt.findall(self.host.log())), 1, self.host.log()[-3000:])

    def test_a_deletion_it_cannot_take_changes_nothing(self):
        self.add_accounts("keeper")
        keeper = paired_by_account(self.host, "keeper", uniqueid="KEEPERS-DEVICE")
        self.read_only()
        refused = self.delete_account("keeper")
        self.assertEqual(refused.status, 400)
        self.assertIn("%s: attempt to write a readonly database" % self.database(), refused.json()["error"])
        self.assertIn("keeper", self.client().get("/api/auth/users").json()["users"])
        self.assert_paired(keeper, True, "a deletion refused")
        self.assert_token_admits(keeper, True, "a deletion refused")


if __name__ == "__main__":
    unittest.main()
