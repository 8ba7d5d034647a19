"""Files of the host's own that it could not read, met as their owner meets
them: a state file left by an earlier build, edited by hand or put back
from a backup while the host runs, a veltrane.conf its user may not read or
whose directory it may not write, one that an editor began with a
byte-order mark. The host neither runs on settings it could not read nor
writes over such a file, and it says why where the owner looks.

Runs the host named by VELTRANE_HOST.
"""

import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pairing_client import ClientIdentity, PairingClient  # noqa: E402
from web_host import WebHost, run_as_nobody, with_test_driver_vms  # noqa: E402

LOGIN = ("admin", "web login")


def read_bytes(path):
    with open(path, "rb") as source:
        return source.read()


def write_bytes(path, data):
    with open(path, "wb") as out:
        out.write(data)


def new_host(test):
    host = WebHost(root=tempfile.mkdtemp(prefix="unreadable-files-e2e-"))
    test.addCleanup(host.cleanup)
    return host


OWNERS_SETTINGS = b"# the owner's own settings\nveltrane_name = Den PC\nlocale = de\n"


def host_as_nobody(test):
    """A host of the unprivileged user, which owns all of its files; its
    veltrane.conf holds OWNERS_SETTINGS."""
    host = new_host(test)
    write_bytes(host.config_file, OWNERS_SETTINGS)
    run_as_nobody(host)
    return host


def put_in_place(host, path, kind, text=b""):
    """`text` at `path`, or a FIFO or a directory in its place; for "mode
    000" the text with that mode, and `host` run as nobody, who may not
    read it."""
    if kind == "a FIFO":
        os.mkfifo(path)
    elif kind == "a directory":
        os.makedirs(path)
    else:
        write_bytes(path, text)
    if kind == "mode 000":
        run_as_nobody(host)
        os.chmod(path, 0)


def left_as_it_was(test, path, kind, text):
    if kind == "a FIFO":
        test.assertTrue(stat.S_ISFIFO(os.stat(path).st_mode))
    elif kind == "a directory":
        test.assertEqual(os.listdir(path), [])
    else:
        test.assertEqual(read_bytes(path), text)


def started_and_ready(host):
    """The host's whole start, its pairing server ready, as a client meets it."""
    host.start()
    host.process.wait_until_ready(PairingClient(host.base_port))
    host.create_login(*LOGIN)
    return host.client(login=LOGIN)


def stopped_with_one_paired_client(test, client_id, name):
    """A host that was stopped after its login was made and one client
    paired: the host, that client, and the path of its state file."""
    host = new_host(test)
    host.start()
    host.create_login(*LOGIN)
    client = host.pair_client(LOGIN, client_id, name=name)
    host.stop()
    return host, client, os.path.join(host.config, "veltrane_state.json")


class AStateFileOfAnEarlierBuild(unittest.TestCase):
    """An earlier build wrote a client's Latin-1 name into the state file as
    it came, beside the web login and the host's id."""

    def test_its_login_pairings_and_host_id_are_back(self):
        host, client, path = stopped_with_one_paired_client(self, "TV-CLIENT", "TV-@@")
        host_id = json.loads(read_bytes(path))["root"]["uniqueid"]
        write_bytes(path, read_bytes(path).replace(b"TV-@@", b"TV-\xe9"))
        host.start()

        self.assertEqual(host.client(login=LOGIN).get("/api/config").status, 200, "the admin login works")
        client.http_port, client.https_port = host.base_port, host.base_port - 5
        self.assertEqual(client.app_list().attrib["status_code"], "200")
        self.assertEqual(client.server_info().findtext("uniqueid"), host_id)
        self.assertEqual([device["name"] for device in host.client(login=LOGIN).get("/api/clients/list").json()[
            "named_certs"]], ["TV-\ufffd"])

        host.pair_client(LOGIN, "NEW-CLIENT", name="Den PC")
        saved = json.loads(read_bytes(path).decode("utf-8"))  # strict, as the host writes it
        self.assertEqual([device["name"] for device in saved["root"]["named_devices"]], ["TV-\ufffd", "Den PC"])
        self.assertEqual((saved["root"]["uniqueid"], saved["username"]), (host_id, LOGIN[0]))


class StateFilesThatCannotBeRead(unittest.TestCase):
    """A state file that is no JSON, or lacks what a paired device needs,
    or is not a file at all: the host runs, leaves it as it is, and the
    welcome form says which file stands in the way and why."""

    DEVICE = {"name": "TV", "uuid": "0E0E0E0E-1111-4000-8000-000000000002", "cert": "PEM"}
    CASES = (
        ("trailing text", json.dumps({"root": {"uniqueid": "A1", "named_devices": [DEVICE]}}) + "\n}\n",
         "garbage after data"),
        ("a device without its certificate",
         json.dumps({"root": {"uniqueid": "A1", "named_devices": [{"name": "TV", "uuid": "0E0E"}]}}),
         'a paired device lacks "cert"'),
        ("a legacy device without its client id", json.dumps({"root": {"uniqueid": "A1", "devices": [{"certs": []}]}}),
         'a paired device lacks "uniqueid"'),
        ("a directory", None, "not a regular file"),
    )

    def test_the_host_runs_keeps_the_file_and_names_it(self):
        for case, text, reason in self.CASES:
            with self.subTest(case):
                host = new_host(self)
                path = os.path.join(host.config, "veltrane_state.json")
                if text is None:
                    os.makedirs(path)
                else:
                    write_bytes(path, text.encode())
                host.start()
                host.process.wait_for("Error: Couldn't read %s: " % path)
                self.assertIn(reason, host.process.output)

                reply = host.client().post("/api/password", {"newUsername": "admin", "newPassword": "pw",
                                                             "confirmNewPassword": "pw"})
                self.assertEqual(reply.status, 400)
                self.assertIn(path, reply.json()["error"])
                self.assertIn(reason, reply.json()["error"])
                self.assertEqual(host.client().get("/").header("Location"), "/welcome", "still no login")
                if text is None:
                    self.assertEqual(os.listdir(path), [])
                else:
                    self.assertEqual(read_bytes(path), text.encode())
                self.assertIsNone(host.process.process.poll(), "the host runs")
                host.stop()


    def test_a_file_mended_while_the_host_runs_is_kept_by_the_next_change(self):
        host = new_host(self)
        path = os.path.join(host.config, "veltrane_state.json")
        paired = ClientIdentity()
        mended = {"root": {"uniqueid": "A1", "named_devices": [
            {"name": "TV", "uuid": "0E0E0E0E-1111-4000-8000-000000000002", "cert": paired.certificate_pem.decode()}]}}
        write_bytes(path, (json.dumps(mended) + "\n}\n").encode())
        host.start()
        host.process.wait_for("Error: Couldn't read %s: " % path)
        write_bytes(path, json.dumps(mended).encode())

        host.create_login(*LOGIN)
        host.pair_client(LOGIN, "NEW-CLIENT", name="Den PC")
        saved = json.loads(read_bytes(path))
        self.assertEqual([device["name"] for device in saved["root"]["named_devices"]], ["TV", "Den PC"])
        self.assertEqual(saved["root"]["uniqueid"], "A1")


class AConfigurationItsUserCannotRead(unittest.TestCase):
    """The host runs as an unprivileged user whose veltrane.conf became
    unreadable to it: by its mode, or because root put it there."""

    def make_unreadable(self, host, how):
        if how == "root's own":
            os.chown(host.config_file, 0, 0)
            os.chmod(host.config_file, 0o600)
        else:
            os.chmod(host.config_file, 0)

    def test_a_save_is_refused_and_a_start_stops(self):
        for how in ("mode 000", "root's own"):
            with self.subTest(how):
                host = host_as_nobody(self)
                host.start()
                host.create_login(*LOGIN)
                self.make_unreadable(host, how)
                web = host.client(login=LOGIN)
                reply = web.post("/api/config", {"veltrane_name": "Den PC", "locale": "fr"})
                self.assertEqual(reply.status, 400, reply)
                self.assertIn("Permission denied", reply.json()["error"])
                self.assertEqual(read_bytes(host.config_file), OWNERS_SETTINGS)
                got = web.get("/api/config")
                self.assertEqual(got.status, 400, "the page is not shown defaults as the owner's settings")
                self.assertIn("Permission denied", got.json()["error"])
                host.stop()

                started = subprocess.run(host.command(host.base_port), env=host.environment, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
                output = started.stdout.decode(errors="replace")
                self.assertNotEqual(started.returncode, 0, output)
                self.assertIn("Fatal: Couldn't read the configuration file [%s]: Permission denied" % host.config_file,
                              output)
                self.assertNotIn("Starting main loop", output)
                self.assertEqual(read_bytes(host.config_file), OWNERS_SETTINGS)


class AStateFilePutBackWhileTheHostRuns(unittest.TestCase):
    """The owner restores a backup of the state file while the host runs,
    which found none at its start, or one it could not read. Before the
    next change the login, the devices and the host's id of the file count,
    as after a restart, and the change is made to them."""

    def test_the_welcome_form_and_a_pairing_keep_what_it_holds(self):
        for case, at_start, with_login in (("missing", None, True), ("not JSON", b'{"root": {', True),
                                           ("missing, and the backup without a login", None, False)):
            with self.subTest(case):
                host, living_room, path = stopped_with_one_paired_client(self, "LIVING-ROOM", "living-room")
                backup = read_bytes(path)
                host_id = json.loads(backup)["root"]["uniqueid"]
                if not with_login:
                    backup = json.dumps({"root": json.loads(backup)["root"]}).encode()
                if at_start is None:
                    os.remove(path)
                else:
                    write_bytes(path, at_start)
                host.start()
                write_bytes(path, backup)

                welcome = host.client().post("/api/password", {"newUsername": LOGIN[0], "newPassword": LOGIN[1],
                                                               "confirmNewPassword": LOGIN[1]})
                # A login put back is in force: the form would replace it.
                self.assertEqual(welcome.status, 401 if with_login else 200, welcome)
                host.pair_client(LOGIN, "DEN-CLIENT", name="Den PC")
                saved = json.loads(read_bytes(path))
                self.assertEqual([device["name"] for device in saved["root"]["named_devices"]], ["living-room", "Den PC"])
                self.assertEqual((saved["root"]["uniqueid"], saved["username"]), (host_id, LOGIN[0]))
                self.assertEqual(PairingClient(host.base_port).server_info().findtext("uniqueid"), host_id)

                host.stop()
                host.start()
                living_room.http_port, living_room.https_port = host.base_port, host.base_port - 5
                self.assertEqual(living_room.app_list().attrib["status_code"], "200")
                self.assertEqual(living_room.server_info().findtext("uniqueid"), host_id)
                host.stop()


class AConfigurationDirectoryItsUserCannotWrite(unittest.TestCase):
    def test_a_settings_save_says_why_and_keeps_the_file(self):
        host = host_as_nobody(self)
        host.start()
        host.create_login(*LOGIN)
        os.chmod(host.config, 0o555)
        reply = host.client(login=LOGIN).post("/api/config", {"veltrane_name": "Den PC", "locale": "fr"})
        self.assertEqual((reply.status, reply.json()["error"]),
                         (400, "Failed to write the configuration file: Permission denied"))
        self.assertEqual(read_bytes(host.config_file), OWNERS_SETTINGS)


class AConfigurationWithAByteOrderMark(unittest.TestCase):
    def test_its_first_setting_counts_also_after_a_save_and_a_restart(self):
        host = new_host(self)
        text = b"\xef\xbb\xbfveltrane_name = Den PC\nlocale = de\n"
        write_bytes(host.config_file, text)
        host.start()
        host.create_login(*LOGIN)
        client = PairingClient(host.base_port)
        self.assertEqual(client.server_info().findtext("hostname"), "Den PC")
        self.assertNotIn("Unrecognized configurable option", host.process.output)
        web = host.client(login=LOGIN)
        self.assertEqual(web.get("/api/config").json()["veltrane_name"], "Den PC")

        self.assertEqual(web.post("/api/config", {"veltrane_name": "Den PC", "locale": "fr"}).json(), {"status": True})
        self.assertEqual(read_bytes(host.config_file), text.replace(b"de", b"fr"))
        self.assertEqual(web.post("/api/config", {"locale": "fr"}).json(), {"status": True})
        self.assertEqual(read_bytes(host.config_file), b"\xef\xbb\xbflocale = fr\n", "the mark stays")
        self.assertEqual(web.post("/api/config", {"veltrane_name": "Den PC", "locale": "fr"}).json(), {"status": True})

        host.stop()
        host.start()
        client.http_port, client.https_port = host.base_port, host.base_port - 5
        self.assertEqual(client.server_info().findtext("hostname"), "Den PC")


class AVmRegistryThatCannotBeRead(unittest.TestCase):
    """vm_ids.json gives the test driver's own domain "test" the owner's id 5.
    While the host cannot read it, VM hosting stays off and the file is never
    written over; the rest of the host runs."""

    IDS = json.dumps({"map": {"5": "test"}, "next_id": 12}).encode()
    CASES = (
        ("text after its end", IDS + b"\n}\n", "unexpected '}'; expected end of input"),
        ("a name that is not UTF-8", IDS.replace(b"test", b"t\xe9st"), "invalid string: ill-formed UTF-8 byte"),
        ('a "map" that is no object', b'{"map": "test", "next_id": 12}', 'map member "" is no VM id'),
        ("a directory", None, "not a regular file"),
        ("a FIFO", None, "not a regular file"),
        ("mode 000", IDS, "Permission denied"),
    )

    def vm_host(self, kind, text):
        host = new_host(self)
        with_test_driver_vms(host)
        path = os.path.join(host.settings["vm_state_dir"], "vm_ids.json")
        os.makedirs(os.path.dirname(path))
        put_in_place(host, path, kind, text)
        return host, path

    def assert_named(self, answer, path, reason):
        self.assertIs(answer["status"], False, answer)
        self.assertIn("Couldn't read %s: " % path, answer["error"])
        self.assertIn(reason, answer["error"])

    def test_nothing_writes_over_it_and_once_mended_a_restart_brings_the_ids_back(self):
        kind, text, reason = self.CASES[0]
        host, path = self.vm_host(kind, text)
        web = started_and_ready(host)
        self.assertEqual(read_bytes(path), text, "the start-up listing of the domains wrote over it")
        listed = web.get("/api/vms").json()
        self.assert_named(listed, path, reason)
        self.assertEqual(listed["vms"], [])
        created = web.post("/api/vms", {"name": "alpha", "disk_size_gb": 0, "bridge": "default"}).json()
        self.assert_named(created, path, reason)
        self.assert_named(web.delete("/api/vms/5").json(), path, reason)
        self.assertEqual(read_bytes(path), text)
        self.assertEqual(host.stop(), 0)

        write_bytes(path, self.IDS)
        host.start()
        listed = host.client(login=LOGIN).get("/api/vms").json()
        self.assertEqual({vm["name"]: vm["vm_id"] for vm in listed["vms"]}, {"test": 5}, listed)

    # Every reply that rests on the registry's ids, the VM list first.
    ROUTES = (("GET", "/api/vms"), ("POST", "/api/vms/5/start"), ("POST", "/api/vms/5/console"),
              ("GET", "/api/vms/5/snapshots"), ("POST", "/api/vms/5/snapshots/restore/before"),
              ("DELETE", "/api/vms/5/snapshots/before"))

    def test_each_fault_is_named_and_the_host_ends_cleanly(self):
        for kind, text, reason in self.CASES:
            with self.subTest(kind):
                host, path = self.vm_host(kind, text)
                web = started_and_ready(host)
                for method, route in self.ROUTES:
                    with self.subTest(route=route):
                        reply = web.post(route) if method == "POST" else web.request(method, route, content_type=None)
                        self.assert_named(reply.json(), path, reason)
                left_as_it_was(self, path, kind, text)
                self.assertEqual(host.stop(), 0, host.process and host.process.output)
                self.assertIn("Error: Couldn't read %s: " % path, host.log())


class AVmStateDatabaseThatCannotBeRead(unittest.TestCase):
    """vm_state.json in the configuration directory, with VM hosting on,
    that the host cannot read: its start goes on past it and says why, VM
    hosting runs, and SIGTERM ends the host through its own shutdown."""

    TEXT = b"{}"
    CASES = (("a FIFO", "not a regular file"), ("a directory", "not a regular file"), ("mode 000", "Permission denied"))

    def test_the_host_starts_names_the_file_and_ends_cleanly(self):
        for kind, reason in self.CASES:
            with self.subTest(kind):
                host = new_host(self)
                with_test_driver_vms(host)
                path = os.path.join(host.config, "vm_state.json")
                put_in_place(host, path, kind, self.TEXT)
                web = started_and_ready(host)
                process = host.process
                self.assertIn("Error: Couldn't read %s: %s" % (path, reason), process.output)
                listed = web.get("/api/vms").json()
                self.assertEqual([vm["name"] for vm in listed["vms"]], ["test"], listed)
                # The forced exit comes 10 s after the signal, and says so.
                self.assertEqual(host.stop(), 0, process.output)
                self.assertNotIn("Forcing shutdown", process.output)
                left_as_it_was(self, path, kind, self.TEXT)


class AnApplicationsFileThatCannotBeRead(unittest.TestCase):
    """apps.json that is not a file, or that the host's user may not read:
    the host starts, and the log and the applications page's replies give
    the system's reason."""

    TEXT = json.dumps({"env": {}, "apps": [{"name": "Desktop"}]}).encode()
    CASES = (("a FIFO", "not a regular file"), ("a directory", "not a regular file"), ("mode 000", "Permission denied"))

    def test_the_host_starts_names_the_file_and_ends_cleanly(self):
        for kind, reason in self.CASES:
            with self.subTest(kind):
                host = new_host(self)
                os.remove(host.apps_file)
                put_in_place(host, host.apps_file, kind, self.TEXT)
                web = started_and_ready(host)
                told = "apps.json could not be read: %s. File: %s" % (reason, host.apps_file)
                self.assertIn("Error: " + told, host.process.output)
                for reply in (web.get("/api/apps"), web.post("/api/apps", {"name": "Game", "index": -1}),
                              web.delete("/api/apps/0")):
                    self.assertEqual((reply.status, reply.json()["error"]), (400, told))
                left_as_it_was(self, host.apps_file, kind, self.TEXT)
                self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
