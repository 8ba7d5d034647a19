"""The host program with its whole start-up, for the web administration
tests: a private configuration directory and home, the four core ports free,
no desktop session (so the capture probe fails fast), and a web client."""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

from host_process import HostProcess, start_on_free_ports, whole_host_ports
from other_user import arguments_for_another_user, as_user, environment_for_another_user
from web_client import WebClient

HOST_PROGRAM = os.environ.get("VELTRANE_HOST")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


NOBODY = 65534


def run_as_nobody(host):
    """The host runs as an unprivileged user who owns everything in its root."""
    host.run_as(NOBODY)
    for directory, _, files in os.walk(host.root):
        os.chown(directory, NOBODY, NOBODY)
        for name in files:
            os.chown(os.path.join(directory, name), NOBODY, NOBODY)


def deadline_loop(seconds, what):
    deadline = time.monotonic() + seconds
    while True:
        yield
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.05)


class WebHost:
    """One host. `settings` are extra name=value arguments; `environment`
    is added to the host's environment."""

    def __init__(self, settings=None, environment=None, root=None):
        self.root = root or tempfile.mkdtemp(prefix="web-ui-e2e-")
        self.config = os.path.join(self.root, "config", "veltrane")
        os.makedirs(self.config, exist_ok=True)
        os.makedirs(os.path.join(self.root, "home"), exist_ok=True)
        self.apps_file = os.path.join(self.config, "apps.json")
        if not os.path.exists(self.apps_file):
            with open(self.apps_file, "w", encoding="utf-8") as out:
                json.dump({"env": {}, "apps": [{"name": "Desktop"}]}, out)
        self.config_file = os.path.join(self.config, "veltrane.conf")
        self.settings = dict(settings or {})
        self.environment = dict(os.environ, CONFIGURATION_DIRECTORY=os.path.join(self.root, "config"),
                                HOME=os.path.join(self.root, "home"), DISPLAY="", WAYLAND_DISPLAY="",
                                DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(self.root, "no-system-bus"))
        for name in ("XDG_CONFIG_HOME", "QUILLMERE_SUPERVISOR_FD"):
            self.environment.pop(name, None)
        self.environment.update(environment or {})
        self.base_port = None
        self.process = None
        self.command_prefix = []  # e.g. a mount namespace to run the host in
        self.other_user = None  # the user the host runs as, when not the test's
        self.read_rate = None  # how fast its output is read (HostProcess)
        self.read_limit = None  # how much of it is read before the pipe is closed (HostProcess)
        self.output_path = None  # a file its output is appended to instead (HostProcess)
        self.session_of_its_own = False  # started as a service is, with no terminal (HostProcess)

    def run_as(self, uid):
        """Runs the host as user and group `uid` from its next start on,
        with what it reads of the checkout (its web pages, a stand-in
        gateway a setting names) copied where that user can read it."""
        self.other_user = uid
        self.command_prefix = as_user(uid, [])

    def program_environment(self):
        if self.other_user is None:
            return self.environment
        # The web pages of the host's build lie in the checkout.
        return environment_for_another_user(
            dict({"VELTRANE_TEST_WEB_DIR": os.path.join(SOURCE_DIR, "share", "web")}, **self.environment))

    def program_arguments(self, arguments):
        return arguments if self.other_user is None else arguments_for_another_user(arguments)

    @property
    def web_port(self):
        return self.base_port + 1

    def command(self, base_port):
        arguments = {"system_tray": "false", "vm_enabled": "false", "auth_method": "pin", "port": str(base_port)}
        arguments.update(self.settings)
        return self.command_prefix + [HOST_PROGRAM] + self.program_arguments(["%s=%s" % item for item in arguments.items()])

    def start(self, wait_ready=True):
        # A restart keeps the ports unless another program took one meanwhile.
        self.base_port, self.process = start_on_free_ports(
            lambda base: HostProcess(self.command(base), whole_host_ports(base), environment=self.program_environment(),
                                     read_rate=self.read_rate, read_limit=self.read_limit, output_path=self.output_path,
                                     session_of_its_own=self.session_of_its_own),
            self.base_port)
        if wait_ready:
            self.wait_ready()
        return self

    def run_once(self, *arguments):
        """The host program run for one command (such as "--creds"), as from
        a shell: (exit status, output)."""
        done = subprocess.run(self.command_prefix + [HOST_PROGRAM] + self.program_arguments(list(arguments)),
                              env=self.program_environment(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        return done.returncode, done.stdout.decode(errors="replace")

    def wait_ready(self, after=0):
        return self.process.wait_for("Info: Starting main loop", timeout=120, after=after)

    def stop(self):
        if self.process:
            code = self.process.stop()
            self.process = None
            return code
        return None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, True)

    def client(self, **options):
        return WebClient(self.web_port, **options)

    def log(self):
        with open(os.path.join(self.config, "veltrane.log"), encoding="utf-8", errors="replace") as log:
            return log.read()

    def log_once_it_has(self, text, timeout=60):
        """The log file once `text` is in it. A reply can come before the
        lines logged while making it are written; standard output shows a
        line only after the file has it."""
        self.process.wait_for(text, timeout=timeout)
        return self.log()

    def create_login(self, user, password):
        """The first login, set through the welcome flow's API call."""
        reply = self.client().post("/api/password", {"newUsername": user, "newPassword": password,
                                                     "confirmNewPassword": password})
        if reply.status != 200 or reply.json() != {"status": True}:
            raise RuntimeError("login not created: %r" % reply)

    def pair_client(self, login, uniqueid, pin="4321", name="Web-paired device", address="127.0.0.1", identity=None):
        """A native client paired by its PIN typed into the web UI's API;
        it reaches the host at `address` and has `identity` (default a new one)."""
        client, last = self.try_pairing(login, uniqueid, pin, name, address, identity)
        if last.findtext("paired") != "1":
            raise RuntimeError("the client did not pair")
        return client

    def pair_by_account(self, user_name, password, uniqueid):
        """A native client paired through a streaming account (the host's
        built-in account-pairing PIN is 0000), with the bearer token it was
        given as `token`."""
        from pairing_client import PairingClient
        native = PairingClient(self.base_port, uniqueid=uniqueid)
        salt = os.urandom(16)
        last = native.finish_pairing(native.start_account_pairing(salt, user_name, password), salt, "0000")
        if last.findtext("paired") != "1":
            raise RuntimeError("the client did not pair with the account %r: %r" % (user_name, last.attrib))
        native.token = last.findtext("pairingtoken")
        return native

    def try_pairing(self, login, uniqueid, pin="4321", name="Web-paired device", address="127.0.0.1", identity=None):
        """The same pairing, whatever its outcome: the client and the host's last reply."""
        from pairing_client import PairingClient
        client = PairingClient(self.base_port, identity=identity, uniqueid=uniqueid, address=address)
        salt = os.urandom(16)
        first = {}
        waiting = threading.Thread(target=lambda: first.update(reply=client.start_pin_pairing(salt)))
        waiting.start()
        web = self.client(login=login)
        try:
            for _ in deadline_loop(60, "no pairing request waited for its PIN"):
                if web.post("/api/pin", {"pin": pin, "name": name}).json().get("status"):
                    break
        finally:
            waiting.join(60)
        return client, client.finish_pairing(first["reply"], salt, pin)


def with_test_driver_vms(host):
    """VM hosting over libvirt's test driver, its directories in the host's
    root: (image directory, ISO directory)."""
    images = os.path.join(host.root, "images")
    isos = os.path.join(images, "isos")
    host.settings.update({"vm_enabled": "true", "vm_libvirt_uri": "test:///default",
                          "vm_state_dir": os.path.join(host.root, "vm-state"), "vm_image_dir": images,
                          "vm_iso_dir": isos})
    return images, isos
