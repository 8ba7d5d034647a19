"""The VM administration routes of the web server on a host with VM hosting
on, over libvirt's test driver: VM list, creation with a real qemu-img disk
and deletion; start, stop and the preflight; passthrough starts of VMs that
run without the GPU (stand-ins for the preflight helper and sudo, and a
preloaded guest that answers the power button); readiness, the GPU answers
and the console viewer (a stand-in virt-manager on PATH); snapshots; the ISO
library and its uploads; and what a page of another origin can make the
administrator's browser send with its cached login: form bodies and a
foreign "Origin", refused by every route that changes state.

Runs the host named by VELTRANE_HOST; each class gets a host of its own.
"""

import json
import os
import signal
import stat
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from host_process import RssProbe, assert_growth_below, small_quarantine  # noqa: E402
from small_disk import SmallDisk  # noqa: E402
from web_host import WebHost, deadline_loop, with_test_driver_vms  # noqa: E402

LOGIN = ("admin", "web login")

# Records how it was started, before it opens anything itself.
VIEWER = """#!/usr/bin/python3 -I
import json, os, sys
open_fds = []
for fd in range(0, 1024):
    try:
        os.fstat(fd)
        open_fds.append(fd)
    except OSError:
        pass
record = {"argv": sys.argv[1:], "fds": open_fds, "stdin": os.readlink("/proc/self/fd/0"),
          "session_leader": os.getsid(0) == os.getpid(),
          "env": {name: os.environ.get(name) for name in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS")}}
with open(os.environ["VIEWER_RECORD"] + ".tmp", "w") as out:
    json.dump(record, out)
os.rename(os.environ["VIEWER_RECORD"] + ".tmp", os.environ["VIEWER_RECORD"])
"""


class VmHost(unittest.TestCase):
    """A host whose VM manager drives libvirt's test driver, with its image
    and ISO directories in the host's private root."""

    environment = {}

    @classmethod
    def setUpClass(cls):
        cls.host = WebHost()
        root = cls.host.root
        cls.images, cls.isos = with_test_driver_vms(cls.host)
        cls.bin = os.path.join(root, "bin")
        cls.viewer_record = os.path.join(root, "viewer.json")
        os.makedirs(cls.bin)
        # The power-off commands fail: no request of these tests may reach the machine's.
        for name, text in (("virt-manager", VIEWER), ("busctl", "#!/bin/sh\nexit 1\n"), ("systemctl", "#!/bin/sh\nexit 1\n")):
            with open(os.path.join(cls.bin, name), "w") as out:
                out.write(text)
            os.chmod(os.path.join(cls.bin, name), stat.S_IRWXU)
        cls.host.environment.update({"PATH": cls.bin + ":/usr/bin:/bin", "VIEWER_RECORD": cls.viewer_record})
        cls.host.environment.update(cls.environment)
        cls.prepare(root)
        cls.host.start()
        cls.host.create_login(*LOGIN)
        cls.web = cls.host.client(login=LOGIN)

    @classmethod
    def prepare(cls, root):
        """What a group adds to the host's settings and surroundings before it starts."""

    @classmethod
    def tearDownClass(cls):
        cls.host.cleanup()

    def call(self, method, path, body=None, **options):
        reply = self.web.request(method, path, body=body, **options)
        self.assertEqual(reply.status, 200, (method, path, reply))
        self.assertEqual(reply.header("Content-Type"), "application/json")
        return reply.json()

    def vms(self):
        return {vm["name"]: vm for vm in self.call("GET", "/api/vms")["vms"]}

    def create(self, name, **fields):
        # Size 0 needs no free space on the shared disk; qemu-img still writes a real image.
        body = dict({"name": name, "disk_size_gb": 0, "bridge": "default"}, **fields)
        answer = self.call("POST", "/api/vms", body)
        self.assertIs(answer["status"], True, answer)
        return answer["vm_id"]

    def assert_error(self, answer, error):
        self.assertIs(answer["status"], False, answer)
        if error.endswith(": "):
            self.assertTrue(answer["error"].startswith(error), answer)
            self.assertGreater(len(answer["error"]), len(error), answer)
        else:
            self.assertEqual(answer["error"], error, answer)

    def wait_state(self, name, state):
        for _ in deadline_loop(60, "%s never became %s" % (name, state)):
            if self.vms()[name]["status"] == state:
                return


class Gate(VmHost):

    def test_every_administration_route_needs_the_login(self):
        # Each with the body type the route takes, so only the login is missing.
        routes = [("GET", "/api/vms"), ("POST", "/api/vms"), ("DELETE", "/api/vms/0"), ("POST", "/api/vms/0/start"),
                  ("POST", "/api/vms/0/stop"), ("POST", "/api/vms/0/force-stop"), ("GET", "/api/vms/0/preflight"),
                  ("GET", "/api/vms/readiness"), ("POST", "/api/vms/recover-gpu"), ("POST", "/api/vms/bind-vfio"),
                  ("POST", "/api/vms/bind-host"), ("POST", "/api/vms/transition"), ("POST", "/api/vms/0/console"),
                  ("GET", "/api/vms/0/snapshots"), ("POST", "/api/vms/0/snapshots"),
                  ("POST", "/api/vms/0/snapshots/restore/x"), ("DELETE", "/api/vms/0/snapshots/x"),
                  ("GET", "/api/vms/isos"), ("GET", "/api/vms/storage"), ("DELETE", "/api/vms/isos/x.iso"),
                  ("POST", "/api/vms/isos/upload", "multipart/form-data; boundary=x"),
                  ("POST", "/api/vms/isos/upload/chunk?filename=a.iso&offset=0", "application/octet-stream"),
                  ("GET", "/api/vms/isos/upload/status?filename=a.iso"), ("POST", "/api/vms/isos/upload/complete")]
        for method, path, *body_type in routes:
            kind = body_type[0] if body_type else "application/json"
            with self.subTest(method=method, path=path):
                self.assertEqual(self.web.request(method, path, body=b"{}", content_type=kind, login=False).status, 401)
                self.assertEqual(self.web.request(method, path, body=b"{}", content_type=kind,
                                                  login=("admin", "wrong")).status, 401)
        self.assertFalse(os.path.exists(os.path.join(self.isos, ".a.iso.part")))


class Inventory(VmHost):

    def test_create_makes_a_disk_and_a_stopped_vm(self):
        vm_id = self.create("alpha", cpu_cores=True, ram_mb=2048.9, disk_size_gb=1)
        disk = os.path.join(self.images, "alpha.qcow2")
        info = json.loads(subprocess.check_output(["qemu-img", "info", "--output=json", disk]))
        self.assertEqual(info["format"], "qcow2")
        self.assertEqual(info["virtual-size"], 1 << 30)
        vm = self.vms()["alpha"]
        self.assertEqual(vm["vm_id"], vm_id)
        self.assertEqual((vm["status"], vm["cpu_cores"], vm["ram_mb"]), ("stopped", 1, 2048))
        self.assertEqual((vm["proxy_https_port"], vm["proxy_http_port"], vm["guest_detected"]), (-1, -1, False))
        self.assertEqual((vm["gpu_pci_id"], vm["internal_ip"], vm["has_baseline"]), ("", "", False))
        self.assertEqual(set(vm), {"vm_id", "name", "status", "cpu_cores", "ram_mb", "disk_size_gb", "disk_used_gb",
                                   "gpu_pci_id", "internal_ip", "has_baseline", "vnc_port", "vnc_address",
                                   "proxy_https_port", "proxy_http_port", "guest_detected"})
        # Offered to clients as an application, after the host's own.
        apps = ET.fromstring(self.web.get("/applist").body).findall("App")
        self.assertEqual(apps[0].findtext("AppTitle"), "Desktop")
        entry = [app for app in apps if app.findtext("VmId") == str(vm_id)]
        self.assertEqual(len(entry), 1)
        fields = [(child.tag, child.text) for child in entry[0]]
        self.assertEqual([tag for tag, _ in fields],
                         ["AppTitle", "ID", "IsHdrSupported", "AppType", "VmId", "VmUuid", "VmGpuStateKnown",
                          "VmGpuAttached", "HostGpuAvailable", "HostGpuInUse", "GuestDetected", "ProxyReady", "VmStatus",
                          "GpuMode"])
        values = dict(fields)
        self.assertEqual((values["AppTitle"], values["ID"], values["AppType"], values["VmStatus"], values["ProxyReady"]),
                         ("alpha (VM)", str(vm_id + 10000), "vm", "stopped", "0"))
        self.assertRegex(values["VmUuid"], r"^[0-9a-f-]{36}$")
        # The same name again fails before any disk is touched.
        before = os.stat(disk).st_mtime_ns
        self.assertIs(self.call("POST", "/api/vms", {"name": "alpha", "disk_size_gb": 0})["status"], False)
        self.assertEqual(os.stat(disk).st_mtime_ns, before)

    def test_create_refusals(self):
        os.makedirs(self.isos, exist_ok=True)
        sibling = self.isos + "-old"
        os.makedirs(sibling, exist_ok=True)
        for path in (os.path.join(sibling, "other.iso"), os.path.join(self.isos, "win.iso")):
            with open(path, "wb") as out:
                out.write(b"iso")
        with open(os.path.join(self.images, "leftover.qcow2"), "wb") as out:
            out.write(b"not mine")
        cases = [
            ({}, "Name may contain only letters, digits, dots, hyphens and underscores, and must start with a letter "
                 "or digit"),
            ({"name": 5}, "Invalid request: "),
            ({"name": "big", "cpu_cores": 1e12}, "Invalid request: "),
            ({"name": "esc", "iso_path": "../other.iso"}, "ISO not found in library: ../other.iso"),
            ({"name": "sib", "iso_path": "../isos-old/other.iso"}, "ISO not found in library: ../isos-old/other.iso"),
            ({"name": "none", "iso_path": "missing.iso"}, "ISO not found in library: missing.iso"),
            ({"name": "leftover"}, "Failed to create disk image"),
        ]
        for body, error in cases:
            with self.subTest(body=body):
                full = dict({"disk_size_gb": 0, "bridge": "default"}, **body) if body else body
                self.assert_error(self.call("POST", "/api/vms", full), error)
        for raw in (b"", b"[]"):
            with self.subTest(raw=raw):
                self.assert_error(self.call("POST", "/api/vms", raw), "Invalid request: ")
        for name in ("big", "esc", "sib", "none"):
            self.assertFalse(os.path.exists(os.path.join(self.images, name + ".qcow2")), name)
        with open(os.path.join(self.images, "leftover.qcow2"), "rb") as kept:
            self.assertEqual(kept.read(), b"not mine")
        self.assertNotIn("leftover", self.vms())

    def test_iso_from_the_library_is_stored_canonically(self):
        os.makedirs(self.isos, exist_ok=True)
        iso = os.path.join(self.isos, "install.iso")
        with open(iso, "wb") as out:
            out.write(b"iso")
        # By its bare name or by its absolute path inside the library.
        self.create("withiso", iso_path="install.iso")
        self.create("absolute", iso_path=iso)
        self.assertTrue({"withiso", "absolute"} <= set(self.vms()))

    def test_delete_reads_its_flag_as_an_argument(self):
        cases = [("keep1", "", True), ("keep2", "?delete_disk=false", True), ("keep3", "?delete_disk=1", True),
                 ("keep4", "?note=delete_disk=true", True), ("gone", "?delete_disk=true", False)]
        for name, query, kept in cases:
            with self.subTest(query=query):
                vm_id = self.create(name)
                answer = self.call("DELETE", "/api/vms/%d%s" % (vm_id, query))
                self.assertEqual(answer, {"status": True, "vm_id": vm_id})
                self.assertNotIn(name, self.vms())
                self.assertEqual(os.path.exists(os.path.join(self.images, name + ".qcow2")), kept)
        self.assert_error(self.call("DELETE", "/api/vms/99999999999"), "Invalid request: ")


class FullRegistryDisk(VmHost):
    """The VM registry's directory on a small tmpfs that the test fills."""

    @classmethod
    def prepare(cls, root):
        state = os.path.join(root, "vm-state")
        os.makedirs(state)
        cls.disk = SmallDisk(state)
        # After the host's tearDownClass, and also when the set-up fails.
        cls.addClassCleanup(cls.disk.close)
        cls.host.command_prefix = cls.disk.prefix

    def test_a_delete_that_cannot_be_saved_deletes_nothing(self):
        vm_id = self.create("kept")
        with open(self.disk.path("vm_ids.json")) as registry:
            saved = registry.read()
        image = os.path.join(self.images, "kept.qcow2")
        self.disk.fill()
        answer = self.call("DELETE", "/api/vms/%d?delete_disk=true" % vm_id)
        self.assert_error(answer, "Failed to persist VM registry to %s/vm_ids.json (check that directory permissions "
                                  "allow the Veltrane user to write)" % self.disk.directory)
        self.assertEqual(answer["vm_id"], vm_id)
        self.assertEqual(self.vms()["kept"]["vm_id"], vm_id)
        self.assertTrue(os.path.exists(image))
        with open(self.disk.path("vm_ids.json")) as registry:
            self.assertEqual(registry.read(), saved)

        self.disk.free()
        self.assertEqual(self.call("DELETE", "/api/vms/%d?delete_disk=true" % vm_id), {"status": True, "vm_id": vm_id})
        self.assertNotIn("kept", self.vms())
        self.assertFalse(os.path.exists(image))
        with open(self.disk.path("vm_ids.json")) as registry:
            self.assertNotIn(str(vm_id), json.load(registry)["map"])


class Power(VmHost):

    def test_console_start_then_stop_and_force_stop(self):
        vm_id = self.create("runner")
        answer = self.call("POST", "/api/vms/%d/start?gpu=false" % vm_id, b"")
        self.assertEqual(answer, {"status": True, "vm_id": vm_id, "message": "VM start initiated (console mode)"})
        self.wait_state("runner", "running")
        self.assertEqual(self.call("DELETE", "/api/vms/%d?delete_disk=true" % vm_id),
                         {"status": False, "vm_id": vm_id, "error": "VM is running; stop it before deleting it"})
        self.assertTrue(os.path.exists(os.path.join(self.images, "runner.qcow2")))
        # The test driver refuses graceful shutdowns; a forced stop ends it.
        self.assertIs(self.call("POST", "/api/vms/%d/stop" % vm_id, b"")["status"], False)
        answer = self.call("POST", "/api/vms/%d/force-stop" % vm_id, b"")
        self.assertEqual(answer, {"status": True, "vm_id": vm_id, "vm_uuid": ""})
        self.wait_state("runner", "stopped")
        # A body's "gpu" false is a console start too.
        answer = self.call("POST", "/api/vms/%d/start" % vm_id, {"gpu": False})
        self.assertEqual(answer["message"], "VM start initiated (console mode)")
        self.wait_state("runner", "running")
        self.call("POST", "/api/vms/%d/force-stop" % vm_id, b"")

    def test_start_refusals(self):
        vm_id = self.create("refused")
        # A passthrough start on a host without the GPU answers the preflight.
        for path, body in [("/start", b""), ("/start?note=gpu=false", b""), ("/start?gpu=false", {"gpu": True})]:
            with self.subTest(path=path, body=body):
                answer = self.call("POST", "/api/vms/%d%s" % (vm_id, path), body)
                self.assertIs(answer["status"], False)
                self.assertEqual(answer["protocol"], 1)
                self.assertEqual(len(answer), 11)
        host_uuid = answer["host_uuid"]
        self.assertRegex(host_uuid, r"^[0-9A-Fa-f-]{36}$")
        cases = [
            ("/api/vms/42/start", b"not json", "VM not found: id 42"),
            ("/api/vms/99999999999/start", b"", "Invalid request: "),
            ("/api/vms/%d/start" % vm_id, b"[]", "Invalid request: Expected a JSON object"),
            ("/api/vms/%d/start" % vm_id, {"host_uuid": "someone-else"}, "Host identity changed; refresh the host"),
            ("/api/vms/%d/start?gpu=false" % vm_id, {"vm_uuid": "00000000-0000-0000-0000-000000000000"},
             "VM identity changed; refresh the VM list"),
            ("/api/vms/%d/stop" % vm_id, {"vm_uuid": "", "host_uuid": host_uuid},
             "Host/VM identity missing or changed; no stop performed"),
            ("/api/vms/%d/stop" % vm_id, {"vm_uuid": "x", "host_uuid": "other"},
             "Host/VM identity missing or changed; no stop performed"),
            ("/api/vms/%d/stop" % vm_id, {"host_uuid": host_uuid}, "Invalid request: "),
            ("/api/vms/%d/force-stop" % vm_id, b"[]", "Invalid request: Expected a JSON object"),
        ]
        for path, body, error in cases:
            with self.subTest(path=path, body=body):
                self.assert_error(self.call("POST", path, body), error)
        self.assertEqual(self.vms()["refused"]["status"], "stopped")

    def test_preflight_needs_both_identities(self):
        vm_id = self.create("checked")
        host_uuid = self.call("POST", "/api/vms/%d/start" % vm_id, b"")["host_uuid"]
        identity = {"status": False, "code": "identity_changed",
                    "error": "Host/VM identity missing or changed; refresh the VM list"}
        for query in ("", "?host_uuid=other&vm_uuid=x", "?host_uuid=%s&vm_uuid=" % host_uuid, "?vm_uuid=x"):
            with self.subTest(query=query):
                self.assertEqual(self.call("GET", "/api/vms/%d/preflight%s" % (vm_id, query)), identity)
        self.assertEqual(self.call("GET", "/api/vms/99999999999/preflight?host_uuid=%s&vm_uuid=x" % host_uuid),
                         {"status": False, "error": "Preflight failed: stoi"})
        answer = self.call("GET", "/api/vms/%d/preflight?HOST_UUID=%s&vm_uuid=x" % (vm_id, host_uuid))
        self.assertEqual(set(answer), {"status", "protocol", "vm_id", "vm_uuid", "host_uuid", "code", "message", "error",
                                       "next_action", "already_assigned", "requires_vm_restart"})
        self.assertEqual((answer["status"], answer["vm_id"], answer["host_uuid"]), (False, vm_id, host_uuid))
        self.assertEqual(answer["error"], answer["message"])
        self.assertNotEqual(self.web.request("POST", "/api/vms/%d/preflight" % vm_id, body=b"").status, 200)


GPU = "0000:0c:00.0"
GPU_AUDIO = "0000:0c:00.1"

# Three running domains of their own for the test driver: two that power
# off when asked (one per case) and one whose guest ignores the request.
PASSTHROUGH_DOMAINS = {"waiting": ("0f4b2a9e-5c1d-4e7a-8b3f-6a2c9d1e0001", "destroy"),
                       "obliging": ("0f4b2a9e-5c1d-4e7a-8b3f-6a2c9d1e0002", "destroy"),
                       "stubborn": ("0f4b2a9e-5c1d-4e7a-8b3f-6a2c9d1e0003", "restart")}

# The GPU-start preflight helper. Per call it notes the expected UUID it was
# given and answers whether the VM runs without its GPU, as the test scripted
# for that VM (then no longer): for the route's, the worker's and start_vm's
# calls in turn.
PREFLIGHT_HELPER = """import json, os, sys
arguments = dict(zip(sys.argv[1::2], sys.argv[2::2]))
name = arguments["--vm-name"]
uuid = %(uuids)r[name]
base = os.path.join(%(directory)r, name)
with open(base + ".calls", "a") as calls:
    calls.write(arguments["--expected-uuid"] + "\\n")
answers = json.load(open(base + ".answers")) if os.path.exists(base + ".answers") else []
restart = bool(answers) and answers.pop(0)
json.dump(answers, open(base + ".answers", "w"))
print(json.dumps({"protocol": 1, "status": True, "code": "ready", "message": "Ready.", "next_action": "Start.",
                  "vm_name": name, "vm_uuid": uuid, "unit_instance": "%%s_%(gpu)s_%(audio)s" %% uuid,
                  "requires_vm_restart": restart}))
"""


class PassthroughStart(VmHost):
    """Passthrough starts of VMs that run without the host's GPU: the
    confirmation the route asks for, and the worker that shuts such a VM
    down (by force when its guest ignores the request) before it has the
    VM-start service scheduled. The host's waits for a stopping VM take
    10 ms a round instead of a second."""

    @classmethod
    def prepare(cls, root):
        cls.record = os.path.join(root, "record")
        os.makedirs(cls.record)
        node = os.path.join(root, "node.xml")
        with open(node, "w") as out:
            out.write("<node>%s</node>" % "".join(
                "<domain type='test'><name>%s</name><uuid>%s</uuid><memory>1048576</memory>"
                "<os><type>hvm</type></os><on_poweroff>%s</on_poweroff></domain>" % (name, uuid, on_poweroff)
                for name, (uuid, on_poweroff) in PASSTHROUGH_DOMAINS.items()))
        system = os.path.join(root, "system")
        for address, pci_class in ((GPU, "0x030000"), (GPU_AUDIO, "0x040300")):
            device = os.path.join(system, "sys", "bus", "pci", "devices", address)
            os.makedirs(device)
            for name, value in (("class", pci_class), ("vendor", "0x1002"), ("device", "0x73bf")):
                with open(os.path.join(device, name), "w") as out:
                    out.write(value + "\n")
        os.symlink("../../../../bus/pci/drivers/amdgpu", os.path.join(system, "sys", "bus", "pci", "devices", GPU, "driver"))
        helper = os.path.join(root, "gpu_preflight.py")
        with open(helper, "w") as out:
            out.write(PREFLIGHT_HELPER % {"uuids": {name: uuid for name, (uuid, _) in PASSTHROUGH_DOMAINS.items()},
                                          "directory": cls.record, "gpu": GPU, "audio": GPU_AUDIO})
        sudo = os.path.join(root, "sudo")
        with open(sudo, "w") as out:
            out.write("#!/bin/sh\necho \"$*\" >> %s\n" % os.path.join(cls.record, "sudo"))
        os.chmod(sudo, stat.S_IRWXU)
        cls.host.settings.update({"vm_libvirt_uri": "test://" + node, "vm_gpu_pci_id": GPU,
                                  "vm_gpu_audio_pci_id": GPU_AUDIO, "vm_system_root": system,
                                  "vm_preflight_helper": helper, "vm_sudo_path": sudo})
        asan = os.environ.get("ASAN_OPTIONS", "")
        cls.host.environment.update({
            "VELTRANE_TEST_VM_STOP_ROUND_MS": "10", "LD_PRELOAD": os.environ["VELTRANE_POWER_BUTTON_GUEST"],
            # The library comes before the sanitizer's runtime in the preload list.
            "ASAN_OPTIONS": ":".join(o for o in (asan, "verify_asan_link_order=0") if o)})

    def helper_answers(self, name, answers):
        with open(os.path.join(self.record, name + ".answers"), "w") as out:
            json.dump(answers, out)

    def helper_calls(self, name):
        path = os.path.join(self.record, name + ".calls")
        if not os.path.exists(path):
            return []
        with open(path) as calls:
            return calls.read().splitlines()

    def scheduled(self, name):
        """The VM-start service runs the host had sudo start for this VM."""
        unit = "-n /usr/bin/systemctl start --no-block veltrane-vm-start@%s_%s_%s.service" % (
            PASSTHROUGH_DOMAINS[name][0], GPU, GPU_AUDIO)
        path = os.path.join(self.record, "sudo")
        if not os.path.exists(path):
            return 0
        with open(path) as runs:
            return runs.read().splitlines().count(unit)

    def confirmed_start(self, name):
        uuid = PASSTHROUGH_DOMAINS[name][0]
        vm_id = self.vms()[name]["vm_id"]
        # The route's and the worker's preflight find the VM running without
        # its GPU; once it is stopped, start_vm's does not.
        self.helper_answers(name, [True, True])
        answer = self.call("POST", "/api/vms/%d/start" % vm_id, {"vm_uuid": uuid, "allow_vm_restart": True})
        self.assertEqual(answer, {"status": True, "vm_id": vm_id, "message": "VM start initiated (GPU passthrough)"})
        for _ in deadline_loop(60, "the worker never had the VM-start service started for %s" % name):
            if self.scheduled(name):
                break
        self.assertEqual(self.scheduled(name), 1)
        # Stopped by the host; the service starts it with the GPU.
        self.assertEqual(self.vms()[name]["status"], "stopped")
        self.assertEqual(self.helper_calls(name), [uuid] * 3)
        self.assertIn("Info: VM %d is running without the GPU; stopping it for passthrough start" % vm_id,
                      self.host.process.output)
        return vm_id

    def test_a_vm_running_without_its_gpu_needs_a_confirmed_restart(self):
        uuid = PASSTHROUGH_DOMAINS["waiting"][0]
        vm_id = self.vms()["waiting"]["vm_id"]
        self.helper_answers("waiting", [True])
        answer = self.call("POST", "/api/vms/%d/start" % vm_id, {"vm_uuid": uuid})
        expected = {"status": False, "vm_id": vm_id, "vm_uuid": uuid, "code": "vm_restart_required",
                    "message": "The VM is now running without its GPU and requires an explicitly confirmed restart.",
                    "next_action": "Refresh VM preparation and confirm the restart after saving guest work.",
                    "requires_vm_restart": True, "already_assigned": False}
        self.assertEqual({key: answer.get(key) for key in expected}, expected)
        # Nothing stopped, nothing scheduled, no worker asked again.
        self.assertEqual(self.vms()["waiting"]["status"], "running")
        self.assertEqual(self.helper_calls("waiting"), [uuid])
        self.assertEqual(self.scheduled("waiting"), 0)

    def test_a_confirmed_restart_shuts_the_vm_down_first(self):
        vm_id = self.confirmed_start("obliging")
        self.assertNotIn("Warning: VM %d did not shut down gracefully; forcing" % vm_id, self.host.process.output)

    def test_a_guest_that_ignores_the_shutdown_is_forced_off(self):
        vm_id = self.confirmed_start("stubborn")
        self.assertIn("Warning: VM %d did not shut down gracefully; forcing" % vm_id, self.host.process.output)
        self.assertNotIn("could not be stopped for GPU passthrough start", self.host.process.output)


class HostRoutes(VmHost):

    @classmethod
    def prepare(cls, root):
        # A kernel with its IOMMU on, so that the readiness check goes on to
        # ask systemctl, virsh and which; systemctl notes which signals it
        # started with ignored.
        system = os.path.join(root, "system")
        os.makedirs(os.path.join(system, "proc"))
        with open(os.path.join(system, "proc", "cmdline"), "w") as out:
            out.write("BOOT_IMAGE=/vmlinuz intel_iommu=on\n")
        cls.host.settings["vm_system_root"] = system
        cls.ignored_signals = os.path.join(root, "ignored-signals")
        with open(os.path.join(cls.bin, "systemctl"), "w") as out:
            out.write("#!/bin/sh\ngrep '^SigIgn:' /proc/self/status >> %s\nexit 1\n" % cls.ignored_signals)

    def test_readiness_report(self):
        answer = self.call("GET", "/api/vms/readiness")
        self.assertIs(answer["status"], True)
        self.assertIs(answer["ready"], False)  # no passthrough GPU here
        self.assertEqual(answer["gpus"], [])
        self.assertGreater(answer["host_cpu_cores"], 0)
        self.assertGreater(answer["host_ram_mb"], 0)
        # Without IOMMU the check stops before it looks at the image directory.
        self.assertEqual(answer["image_dir_path"], self.images if answer["iommu_enabled"] else "")
        self.assertEqual(len(answer), 21)
        self.assertIsInstance(answer["error_message"], str)

    def test_the_readiness_commands_start_with_the_pipe_signal_at_its_default(self):
        self.assertIs(self.call("GET", "/api/vms/readiness")["iommu_enabled"], True)
        with open(self.ignored_signals) as record:
            masks = [int(line.split()[1], 16) for line in record]
        self.assertNotEqual(masks, [], "systemctl was asked")
        self.assertEqual([mask & (1 << (signal.SIGPIPE - 1)) for mask in masks], [0] * len(masks))

    def test_gpu_routes_answer_fixed_texts(self):
        switching = ("Runtime GPU switching is not supported. Use POST /api/vms/transition with target_mode '%s' to "
                     "initiate a cold-boot transition (shutdown + 6min cooldown + reboot).")
        cases = [
            ("recover-gpu", {"status": True, "cooldown_seconds": 360,
                             "message": "GPU recovery requires a host cold-boot. GPU returns to amdgpu on next boot."}),
            ("bind-vfio", {"status": False, "error": switching % "passthrough"}),
            ("bind-host", {"status": False, "error": switching % "baremetal"}),
            ("transition", {"status": True,
                            "message": "GPU passthrough is automatic on VM start. No manual transition needed."}),
        ]
        for route, reply in cases:
            with self.subTest(route=route):
                self.assertEqual(self.call("POST", "/api/vms/" + route, {"target_mode": "baremetal"}), reply)

    def test_console_starts_the_viewer_detached(self):
        vm_id = self.create("screen")
        answer = self.call("POST", "/api/vms/%d/console" % vm_id, b"")
        self.assertEqual(answer, {"status": True, "vm_id": vm_id, "message": "Console launched"})
        for _ in deadline_loop(60, "the viewer never ran"):
            if os.path.exists(self.viewer_record):
                break
        with open(self.viewer_record) as record:
            seen = json.load(record)
        self.assertEqual(seen["argv"], ["--connect", "qemu:///system", "--show-domain-console", "screen"])
        self.assertEqual(seen["fds"], [0, 1, 2])
        self.assertEqual(seen["stdin"], "/dev/null")
        self.assertTrue(seen["session_leader"])
        self.assertEqual(seen["env"], {"DISPLAY": ":0",
                                       "XAUTHORITY": os.path.join(self.host.root, "home") + "/.Xauthority",
                                       "DBUS_SESSION_BUS_ADDRESS": "unix:path=/run/user/%d/bus" % os.getuid()})
        self.assert_error(self.call("POST", "/api/vms/4242/console", b""), "VM not found: id 4242")
        self.assertNotIn("vm_id", self.call("POST", "/api/vms/4242/console", b""))
        self.assert_error(self.call("POST", "/api/vms/99999999999/console", b""), "Invalid request: ")


class Snapshots(VmHost):

    def names(self, vm_id):
        answer = self.call("GET", "/api/vms/%d/snapshots" % vm_id)
        self.assertIs(answer["status"], True)
        return sorted(snapshot["name"] for snapshot in answer["snapshots"])

    def test_create_restore_and_delete(self):
        vm_id = self.create("snappy")
        self.assertEqual(self.call("POST", "/api/vms/%d/snapshots" % vm_id, {}),
                         {"name": "Snapshot", "status": True, "vm_id": vm_id})
        self.assertEqual(self.call("POST", "/api/vms/%d/snapshots" % vm_id, {"name": "my snap", "set_baseline": True}),
                         {"name": "my snap", "status": True, "vm_id": vm_id, "is_baseline": True})
        for body in (b"", b"[]", {"name": "x", "set_baseline": 1}, {"name": None}):
            with self.subTest(body=body):
                self.assert_error(self.call("POST", "/api/vms/%d/snapshots" % vm_id, body), "Invalid request: ")
        self.assertEqual(self.names(vm_id), ["Snapshot", "my snap"])
        listed = self.call("GET", "/api/vms/%d/snapshots" % vm_id)["snapshots"][0]
        self.assertEqual(set(listed), {"name", "description", "creation_time", "is_baseline"})

        # A name in the path is decoded once: "%2520" stays "%20".
        self.assertEqual(self.call("POST", "/api/vms/%d/snapshots/restore/my%%20snap" % vm_id, b""),
                         {"status": True, "vm_id": vm_id, "name": "my snap"})
        cases = [
            ("POST", "/api/vms/%d/snapshots/restore/my%%2520snap", "my%20snap", "Failed to restore snapshot"),
            ("DELETE", "/api/vms/%d/snapshots/restore/x", "restore/x", "Failed to delete snapshot"),
            ("DELETE", "/api/vms/%d/snapshots/nul%%00", "nul%00", "Invalid snapshot name"),
        ]
        for method, path, name, error in cases:
            with self.subTest(path=path):
                self.assertEqual(self.call(method, path % vm_id), {"status": False, "vm_id": vm_id, "name": name,
                                                                   "error": error})
        self.assertEqual(self.call("DELETE", "/api/vms/%d/snapshots/my%%20snap" % vm_id),
                         {"status": True, "vm_id": vm_id, "name": "my snap"})
        self.assertEqual(self.names(vm_id), ["Snapshot"])

    def test_unknown_vms_and_ids(self):
        self.assertEqual(self.call("GET", "/api/vms/4242/snapshots"), {"status": True, "vm_id": 4242, "snapshots": []})
        self.assertEqual(self.call("POST", "/api/vms/4242/snapshots", {}),
                         {"status": False, "vm_id": 4242, "name": "Snapshot", "error": "Domain not found for VM 4242"})
        for method in ("GET", "POST"):
            self.assertEqual(set(self.call(method, "/api/vms/99999999999/snapshots", {})), {"status", "error"})


class Launch(VmHost):
    """A paired client's view of the VMs: listed as applications, launched
    only through a registered guest."""

    def test_a_vm_without_a_guest_is_listed_but_not_launched(self):
        vm_id = self.create("noguest")
        native = self.host.pair_client(LOGIN, "VM-CLIENT")
        apps = native.app_list().findall("App")
        entry = [app for app in apps if app.findtext("ID") == str(vm_id + 10000)]
        self.assertEqual(len(entry), 1)
        self.assertEqual((entry[0].findtext("AppType"), entry[0].findtext("ProxyReady")), ("vm", "0"))
        params = {"uniqueid": native.uniqueid, "appid": str(vm_id + 10000), "rikey": "00" * 16, "rikeyid": "1",
                  "mode": "1280x720x60"}
        for path in ("/launch", "/resume"):
            with self.subTest(path=path):
                root = native.get_xml(path, params, https=True)
                self.assertEqual(root.get("status_code"), "503")
                self.assertEqual(root.get("status_message"),
                                 "Guest Veltrane is not ready; waiting for guest discovery or recovery.")
                self.assertEqual(root.findtext("gamesession"), "0")
        # An id of no VM is no VM application: the host's own launch refuses it.
        params["appid"] = "10999"
        self.assertNotEqual(native.get_xml("/launch", params, https=True).get("status_message"),
                            "Guest Veltrane is not ready; waiting for guest discovery or recovery.")


def multipart(boundary, parts):
    body = b""
    for headers, content in parts:
        body += b"--" + boundary + b"\r\n" + headers + b"\r\n\r\n" + content + b"\r\n"
    return body + b"--" + boundary + b"--\r\n"


class Isos(VmHost):
    environment = small_quarantine()

    def upload(self, body, content_type):
        return self.call("POST", "/api/vms/isos/upload", body, content_type=content_type)

    def chunk(self, query, data):
        return self.call("POST", "/api/vms/isos/upload/chunk" + query, data, content_type="application/octet-stream")

    def test_single_request_upload(self):
        kind = "multipart/form-data; boundary=XyZ"
        file_part = (b'Content-Disposition: form-data; name="file"; filename="disc.iso"', b"ISO DATA")
        text_part = (b'Content-Disposition: form-data; name="note"', b"hello")
        answer = self.upload(multipart(b"XyZ", [text_part, file_part]), kind)
        self.assertEqual(answer, {"status": True, "filename": "disc.iso", "size_bytes": 8})
        with open(os.path.join(self.isos, "disc.iso"), "rb") as stored:
            self.assertEqual(stored.read(), b"ISO DATA")
        cases = [
            (b"", "multipart/form-data", "Missing multipart boundary"),
            (multipart(b"XyZ", [(file_part[0], b"")]), kind, "No file uploaded"),
            (multipart(b"XyZ", [text_part]), kind, "No file uploaded"),
            (multipart(b"XyZ", [file_part]), 'multipart/form-data; boundary="XyZ"', "No file uploaded"),
            (multipart(b"XyZ", [(b'Content-Disposition: form-data; filename="../escape.iso"', b"x")]), kind,
             "Invalid filename"),
            (multipart(b"XyZ", [(b'Content-Disposition: form-data; filename="../isos-x/a.iso"', b"x")]), kind,
             "Invalid filename"),
        ]
        for body, content_type, error in cases:
            with self.subTest(body=body, content_type=content_type):
                self.assert_error(self.upload(body, content_type), error)
        self.assertFalse(os.path.exists(os.path.join(self.images, "escape.iso")))
        listed = self.call("GET", "/api/vms/isos")["isos"]
        self.assertIn({"filename": "disc.iso", "size_bytes": 8, "label": "disc.iso"}, listed)
        storage = self.call("GET", "/api/vms/storage")
        self.assertGreater(storage["total_bytes"], 0)
        self.assertEqual(set(storage), {"status", "total_bytes", "used_bytes", "free_bytes"})

    def test_a_single_request_stores_only_images(self):
        kind = "multipart/form-data; boundary=XyZ"
        for name in ("notes.sh", "setup.iso.sh", "image.qcow2", ".iso", "x..y.iso"):
            with self.subTest(name=name):
                part = (b'Content-Disposition: form-data; name="file"; filename="%s"' % name.encode(), b"#!/bin/sh\n")
                self.assert_error(self.upload(multipart(b"XyZ", [part]), kind), "Invalid filename")
                self.assertFalse(os.path.exists(os.path.join(self.isos, name)), name)
        for name in ("Install.ISO", "disk.img"):
            with self.subTest(name=name):
                part = (b'Content-Disposition: form-data; name="file"; filename="%s"' % name.encode(), b"image")
                self.assertEqual(self.upload(multipart(b"XyZ", [part]), kind),
                                 {"status": True, "filename": name, "size_bytes": 5})
                with open(os.path.join(self.isos, name), "rb") as stored:
                    self.assertEqual(stored.read(), b"image")

    def test_resumable_upload(self):
        status = "/api/vms/isos/upload/status?filename=win.iso"
        self.assertEqual(self.chunk("?filename=win.iso&offset=0", b"abcd"), {"status": True, "received": 4})
        self.assertEqual(self.call("GET", status), {"status": True, "received": 4})
        self.assertEqual(self.chunk("?filename=win.iso&offset=1048576", b"wxyz"), {"status": True, "received": 1048580})
        self.assertEqual(self.chunk("?filename=win.iso&offset=2abc", b"ZZ"), {"status": True, "received": 4})
        self.assertEqual(self.call("GET", status), {"status": True, "received": 1048580})
        with open(os.path.join(self.isos, ".win.iso.part"), "rb") as partial:
            data = partial.read()
        self.assertEqual(data[:4], b"abZZ")
        self.assertEqual(data[4:1048576], bytes(1048572))
        cases = [
            ("?filename=win.iso", "Missing filename or offset"),
            ("?offset=0", "Missing filename or offset"),
            ("?filename=a/b.iso&offset=0", "Invalid filename (must be a plain .iso/.img name)"),
            ("?filename=image.qcow2&offset=0", "Invalid filename (must be a plain .iso/.img name)"),
            ("?filename=win.iso&offset=abc", "Invalid offset"),
            ("?filename=win.iso&offset=18446744073709551616", "Invalid offset"),
            ("?filename=fresh.iso&offset=5", "Cannot open upload temp file (check ISO directory permissions)"),
            # Far past what the file system allows: the write fails and says so.
            ("?filename=win.iso&offset=9223372036854775808", "Failed to write upload chunk: "),
        ]
        for query, error in cases:
            with self.subTest(query=query):
                self.assert_error(self.chunk(query, b"data"), error)
        complete = "/api/vms/isos/upload/complete"
        self.assertEqual(self.call("POST", complete, {"filename": "win.iso"}),
                         {"status": True, "filename": "win.iso", "size_bytes": 1048580})
        self.assertFalse(os.path.exists(os.path.join(self.isos, ".win.iso.part")))
        self.assertEqual(os.path.getsize(os.path.join(self.isos, "win.iso")), 1048580)
        self.assertEqual(self.call("GET", status), {"status": True, "received": 0})
        for body, error in [({"filename": "other.iso"}, "No upload in progress for other.iso"),
                            ({}, "Invalid filename (must be a plain .iso/.img name)"),
                            ({"filename": 3}, "Invalid request: "), (b"[]", "Invalid request: ")]:
            with self.subTest(body=body):
                self.assert_error(self.call("POST", complete, body), error)
        for query in ("", "?filename=a/b.iso"):
            self.assertEqual(self.call("GET", "/api/vms/isos/upload/status" + query), {"status": True, "received": 0})

    def test_large_uploads_reach_their_files_in_pieces(self):
        """A 64 MiB image in one request and a 32 MiB chunk land whole while
        the host holds far less of them than either."""
        image = os.urandom(1 << 20) * 64
        kind = "multipart/form-data; boundary=XyZ"
        body = multipart(b"XyZ", [(b'Content-Disposition: form-data; name="note"', b"hello"),
                                  (b'Content-Disposition: form-data; name="file"; filename="big.iso"', image)])
        piece = image[: 32 << 20]
        with RssProbe(self.host.process.process.pid) as probe:
            answer = self.upload(body, kind)
            chunked = self.chunk("?filename=pieces.iso&offset=0", piece)
        self.assertEqual(answer, {"status": True, "filename": "big.iso", "size_bytes": len(image)})
        self.assertEqual(chunked, {"status": True, "received": len(piece)})
        assert_growth_below(self, probe, 48 << 20)
        for name, data in (("big.iso", image), (".pieces.iso.part", piece)):
            with open(os.path.join(self.isos, name), "rb") as stored:
                self.assertTrue(stored.read() == data, name)
        # Nothing is left beside the image of the upload that made it.
        self.assertEqual([name for name in os.listdir(self.isos) if ".upload-" in name], [])

    def test_delete_stays_in_the_library(self):
        os.makedirs(self.isos, exist_ok=True)
        with open(os.path.join(self.isos, "my disc.iso"), "wb") as out:
            out.write(b"x")
        outside = os.path.join(self.images, "keep.iso")
        with open(outside, "wb") as out:
            out.write(b"x")
        self.assertEqual(self.call("DELETE", "/api/vms/isos/my%20disc.iso"), {"status": True})
        self.assertFalse(os.path.exists(os.path.join(self.isos, "my disc.iso")))
        self.assertEqual(self.call("DELETE", "/api/vms/isos/x.iso"), {"status": True})
        for name in ("../keep.iso", "%2e%2e%2fkeep.iso", "..%2fkeep.iso", "nul%00.iso", "../../etc/passwd"):
            with self.subTest(name=name):
                self.assert_error(self.call("DELETE", "/api/vms/isos/" + name), "Invalid ISO path")
        self.assertTrue(os.path.exists(outside))


# Bodies a page of another origin can make a browser send without asking the
# server first (a form, or a fetch in no-cors mode), whatever the text inside.
FORM_TYPES = ("text/plain", "multipart/form-data; boundary=XyZ", "application/x-www-form-urlencoded")
CROSS_SITE_ISO = multipart(b"XyZ", [(b'Content-Disposition: form-data; name="file"; filename="crosssite.iso"', b"ISO")])


class CrossSite(VmHost):
    """The administrator's browser holds the login and a page of another
    origin makes it send requests: the running domain "test" of the test
    driver must keep running, and nothing may be created, stored or started."""

    def setUp(self):
        self.vm_id = self.vms()["test"]["vm_id"]
        self.assertEqual(self.vms()["test"]["status"], "running")

    def state(self):
        """What a refused request must leave as it was."""
        isos = sorted(os.listdir(self.isos)) if os.path.isdir(self.isos) else []
        return {"vms": {name: vm["status"] for name, vm in self.vms().items()},
                "snapshots": self.call("GET", "/api/vms/%d/snapshots" % self.vm_id)["snapshots"], "isos": isos,
                "viewer started": os.path.exists(self.viewer_record)}

    def state_changing_routes(self):
        """(method, path, body type, body) of every route that changes state,
        the host's own and the VM routes, each with a body it would act on."""
        vm = "/api/vms/%d" % self.vm_id
        json_routes = [
            ("/api/pin", {"pin": "1234", "name": "crosssite"}), ("/api/apps", {"name": "crosssite"}),
            ("/api/config", {"locale": "fr"}), ("/api/sonobus/open-ui", {}), ("/api/sonobus/test-mic/start", {}),
            ("/api/sonobus/test-mic/stop", {}), ("/api/reset-display-device-persistence", {}),
            # The same login again: a host without the origin rule still keeps the one the test uses.
            ("/api/password", {"currentUsername": LOGIN[0], "currentPassword": LOGIN[1], "newUsername": LOGIN[0],
                               "newPassword": LOGIN[1], "confirmNewPassword": LOGIN[1]}),
            ("/api/auth/users", {"username": "crosssite", "password": "cross site"}), ("/api/clients/unpair-all", {}),
            ("/api/clients/unpair", {"uuid": "x"}), ("/api/apps/close", {}), ("/api/covers/upload", {"key": "x"}),
            ("/api/vm/register", {"vm_id": self.vm_id, "token": "x"}), ("/api/vm/heartbeat", {"vm_id": self.vm_id}),
            ("/api/vm/deregister", {"vm_id": self.vm_id}), ("/api/vms", {"name": "crosssite", "disk_size_gb": 0}),
            (vm + "/start?gpu=false", {}), (vm + "/stop", {}), (vm + "/force-stop", {}), ("/api/vms/recover-gpu", {}),
            ("/api/vms/bind-vfio", {}), ("/api/vms/bind-host", {}), ("/api/vms/transition", {}),
            (vm + "/console", {}), (vm + "/snapshots", {"name": "crosssite"}), (vm + "/snapshots/restore/x", {}),
            ("/api/vms/isos/upload/complete", {"filename": "crosssite.iso"}),
            ("/api/system/shutdown", {}), ("/api/restart", {}),
        ]
        return ([("POST", path, "application/json", body) for path, body in json_routes] + [
            ("POST", "/api/vms/isos/upload", "multipart/form-data; boundary=XyZ", CROSS_SITE_ISO),
            ("POST", "/api/vms/isos/upload/chunk?filename=crosssite.iso&offset=0", "application/octet-stream", b"ISO"),
            ("DELETE", "/api/auth/users/" + LOGIN[0], None, None), ("DELETE", "/api/apps/0", None, None),
            ("DELETE", "/api/vms/isos/x.iso", None, None), ("DELETE", vm + "/snapshots/x", None, None),
            ("DELETE", vm, None, None)])

    def test_form_bodies_never_reach_the_vm_routes(self):
        before = self.state()
        vm = "/api/vms/%d" % self.vm_id
        created = json.dumps({"name": "crosssite", "disk_size_gb": 0, "bridge": "default"}).encode()
        routes = [(vm + "/force-stop", b""), (vm + "/stop", b""), (vm + "/start?gpu=false", b""), ("/api/vms", created),
                  (vm + "/snapshots", b'{"name": "crosssite"}'), (vm + "/snapshots/restore/x", b""),
                  (vm + "/console", b""), ("/api/vms/recover-gpu", b"{}"), ("/api/vms/bind-vfio", b"{}"),
                  ("/api/vms/bind-host", b"{}"), ("/api/vms/transition", b"{}"),
                  ("/api/vms/isos/upload/chunk?filename=crosssite.iso&offset=0", b"ISO"),
                  ("/api/vms/isos/upload/complete", b'{"filename": "crosssite.iso"}')]
        refusals = [(path, body, kind, "Content type mismatch") for path, body in routes for kind in FORM_TYPES]
        refusals += [(path, body, None, "Content type not provided") for path, body in routes]
        # The upload's own type is a form's: a form body of another type, with a boundary, is refused.
        refusals += [("/api/vms/isos/upload", CROSS_SITE_ISO, kind, "Content type mismatch")
                     for kind in ("text/plain; boundary=XyZ", "application/x-www-form-urlencoded; boundary=XyZ")]
        for path, body, kind, error in refusals:
            with self.subTest(path=path, content_type=kind):
                reply = self.web.request("POST", path, body=body, content_type=kind)
                self.assertEqual((reply.status, reply.json()), (400, {"error": error, "status": False, "status_code": 400}))
        self.assertEqual(self.state(), before)
        self.assertFalse(os.path.exists(os.path.join(self.isos, ".crosssite.iso.part")))

    def test_a_foreign_origin_is_refused_on_every_route_that_changes_state(self):
        with open(self.host.config_file, encoding="utf-8") as source:
            settings = source.read()
        with open(self.host.apps_file, encoding="utf-8") as source:
            apps = source.read()
        before = self.state()
        own = "https://127.0.0.1:%d" % self.host.web_port
        foreign = [{"Origin": "https://evil.example"}, {"Origin": "null"},
                   {"Origin": "http://127.0.0.1:%d" % self.host.web_port},
                   {"Origin": "https://127.0.0.1:%d" % (self.host.web_port + 1)},
                   {"Origin": own + ".evil.example"}, {"Origin": own, "Sec-Fetch-Site": "cross-site"},
                   {"Sec-Fetch-Site": "same-site"}]
        refused = {"error": "Cross-origin request refused", "status": False, "status_code": 403}
        for method, path, kind, body in self.state_changing_routes():
            for headers in foreign:
                with self.subTest(method=method, path=path, headers=headers):
                    reply = self.web.request(method, path, body=body, content_type=kind, headers=headers)
                    self.assertEqual((reply.status, reply.json()), (403, refused))
        self.assertEqual(self.state(), before)
        with open(self.host.config_file, encoding="utf-8") as source:
            self.assertEqual(source.read(), settings)
        with open(self.host.apps_file, encoding="utf-8") as source:
            self.assertEqual(source.read(), apps)
        self.assertEqual(self.web.get("/api/auth/users").status, 200, "the login still works")

        # The web UI's own pages name their origin, and a JSON request from them acts; host names
        # compare without case.
        named = "localhost:%d" % self.host.web_port
        for name, headers in [("own", {"Origin": own, "Sec-Fetch-Site": "same-origin"}),
                              ("named", {"Origin": "https://" + named, "Host": named.upper()})]:
            with self.subTest(headers=headers):
                snapshot = self.web.request("POST", "/api/vms/%d/snapshots" % self.vm_id, body={"name": name},
                                            headers=headers)
                self.assertEqual(snapshot.json(), {"name": name, "status": True, "vm_id": self.vm_id})
        stopped = self.web.request("POST", "/api/vms/%d/force-stop" % self.vm_id, body={}, headers={"Origin": own})
        self.assertIs(stopped.json()["status"], True, stopped)
        self.wait_state("test", "stopped")
        started = self.web.request("POST", "/api/vms/%d/start?gpu=false" % self.vm_id, body=b"", headers={"Origin": own})
        self.assertIs(started.json()["status"], True, started)
        self.wait_state("test", "running")


if __name__ == "__main__":
    unittest.main()
