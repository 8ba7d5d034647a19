"""Files of the host's own that it could not read, met as their owner meets
them: a state file left by an earlier build or edited by hand, a
veltrane.conf its user may not read, one that an editor began with a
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
from web_host import WebHost, with_test_driver_vms  # noqa: E402

LOGIN = ("admin", "web login")
NOBODY = 65534
# The host as a user without the privilege to read what its mode forbids.
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--pdeathsig", "KILL", "--"]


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


def run_as_nobody(host):
    """The host runs as an unprivileged user who owns everything in its root."""
    host.command_prefix = AS_NOBODY
    for directory, _, files in os.walk(host.root):
        os.chown(directory, NOBODY, NOBODY)
        for name in files:
            os.chown(os.path.join(directory, name), NOBODY, NOBODY)


def put_in_place(path, kind, text=b""):
    """`text` at `path`, or a FIFO, a directory, or the text with mode 000
    (for a host run as nobody) in its place."""
    if kind == "a FIFO":
        os.mkfifo(path)
    elif kind == "a directory":
        os.makedirs(path)
    else:
        write_bytes(path, text)


def left_as_it_was(test, path, kind, text):
    if kind == "a FIFO":
        test.assertTrue(stat.S_ISFIFO(os.stat(path).st_mode))
    elif kind == "a directory":
        test.assertEqual(os.listdir(path), [])
    else:
        test.assertEqual(read_bytes(path), text)


def started_and_ready(test, host):
    """The host's whole start, its pairing server ready, as a client meets it."""
    host.start()
    host.process.wait_until_ready(PairingClient(host.base_port))
    host.create_login(*LOGIN)
    return host.client(login=LOGIN)


class AStateFileOfAnEarlierBuild(unittest.TestCase):
    """An earlier build wrote a client's Latin-1 name into the state file as
    it came, beside the web login and the host's id."""

    def test_its_login_pairings_and_host_id_are_back(self):
        host = new_host(self)
        host.start()
        host.create_login(*LOGIN)
        client = host.pair_client(LOGIN, "TV-CLIENT", name="TV-@@")
        host.stop()
        path = os.path.join(host.config, "veltrane_state.json")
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

    TEXT = b"# the owner's own settings\nveltrane_name = Den PC\nlocale = de\n"

    def host_as_nobody(self):
        host = new_host(self)
        write_bytes(host.config_file, self.TEXT)
        run_as_nobody(host)
        return host

    def make_unreadable(self, host, how):
        if how == "root's own":
            os.chown(host.config_file, 0, 0)
            os.chmod(host.config_file, 0o600)
        else:
            os.chmod(host.config_file, 0)

    def test_a_save_is_refused_and_a_start_stops(self):
        for how in ("mode 000", "root's own"):
            with self.subTest(how):
                host = self.host_as_nobody()
                host.start()
                host.create_login(*LOGIN)
                self.make_unreadable(host, how)
                web = host.client(login=LOGIN)
                reply = web.post("/api/config", {"veltrane_name": "Den PC", "locale": "fr"})
                self.assertEqual(reply.status, 400, reply)
                self.assertIn("Permission denied", reply.json()["error"])
                self.assertEqual(read_bytes(host.config_file), self.TEXT)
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
                self.assertEqual(read_bytes(host.config_file), self.TEXT)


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
        put_in_place(path, kind, text)
        if kind == "mode 000":
            run_as_nobody(host)
            os.chmod(path, 0)
        return host, path

    def assert_named(self, answer, path, reason):
        self.assertIs(answer["status"], False, answer)
        self.assertIn("Couldn't read %s: " % path, answer["error"])
        self.assertIn(reason, answer["error"])

    def test_nothing_writes_over_it_and_once_mended_a_restart_brings_the_ids_back(self):
        kind, text, reason = self.CASES[0]
        host, path = self.vm_host(kind, text)
        web = started_and_ready(self, host)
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

    def test_each_fault_is_named_and_the_host_ends_cleanly(self):
        for kind, text, reason in self.CASES:
            with self.subTest(kind):
                host, path = self.vm_host(kind, text)
                web = started_and_ready(self, host)
                self.assert_named(web.get("/api/vms").json(), path, reason)
                left_as_it_was(self, path, kind, text)
                self.assertEqual(host.stop(), 0, host.process and host.process.output)
                self.assertIn("Error: Couldn't read %s: " % path, host.log())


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
                put_in_place(host.apps_file, kind, self.TEXT)
                if kind == "mode 000":
                    run_as_nobody(host)
                    os.chmod(host.apps_file, 0)
                web = started_and_ready(self, host)
                told = "apps.json could not be read: %s. File: %s" % (reason, host.apps_file)
                self.assertIn("Error: " + told, host.process.output)
                for reply in (web.get("/api/apps"), web.post("/api/apps", {"name": "Game", "index": -1}),
                              web.delete("/api/apps/0")):
                    self.assertEqual((reply.status, reply.json()["error"]), (400, told))
                left_as_it_was(self, host.apps_file, kind, self.TEXT)
                self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
