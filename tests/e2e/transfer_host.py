"""The host program with file transfers on, paired once by the console PIN.

Its configuration directory, home, upload and download directories are
private; it can be restarted with other settings or environment (a crash
point of the test-hook build) and keeps its pairing across restarts.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import weakref

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from host_process import HostProcess, start_on_free_ports, whole_host_ports  # noqa: E402
from pairing_client import PairingClient  # noqa: E402
from pairing_test import console_pin_pairing  # noqa: E402
from transfer_client import TransferClient  # noqa: E402

HOST_PROGRAM = os.environ.get("VELTRANE_HOST")


class TransferHost:
    def __init__(self, prefix="transfer-e2e-"):
        self.root = tempfile.mkdtemp(prefix=prefix)
        weakref.finalize(self, shutil.rmtree, self.root, True)
        self.config = os.path.join(self.root, "config", "veltrane")
        os.makedirs(self.config)
        os.makedirs(os.path.join(self.root, "home"))
        with open(os.path.join(self.config, "apps.json"), "w", encoding="utf-8") as out:
            json.dump({"env": {}, "apps": [{"name": "Desktop"}]}, out)
        self.uploads = os.path.join(self.root, "uploads")
        self.downloads = os.path.join(self.root, "downloads")
        os.makedirs(self.uploads)
        os.makedirs(self.downloads)
        self.environment = dict(os.environ, CONFIGURATION_DIRECTORY=os.path.join(self.root, "config"),
                                HOME=os.path.join(self.root, "home"))
        for name in ("XDG_CONFIG_HOME", "QUILLMERE_SUPERVISOR_FD", "VELTRANE_TEST_CRASH_AT"):
            self.environment.pop(name, None)
        self.base_port = None  # taken at the first start
        self.process = None
        self.settings = {"file_transfer_enable": "true", "file_download_enable": "true", "file_transfer_max_mb": "0"}
        self.pairing = None
        self.other_pairings = []

    @property
    def download_state(self):
        return os.path.join(self.config, ".quillmere-download-state")

    def start(self, crash_at=None, **settings):
        # A host that a failed test left running goes before the next one starts.
        self.stop()
        self.settings.update(settings)
        environment = dict(self.environment)
        if crash_at:
            environment["VELTRANE_TEST_CRASH_AT"] = crash_at
        arguments = dict({"file_transfer_dir": self.uploads, "file_download_dir": self.downloads}, **self.settings)
        # Another program may take one of the host's ports between the probe
        # and the bind (more so while this host is down between restarts):
        # the host then starts on other ports, its pairing goes with it.
        self.base_port, self.process = start_on_free_ports(
            lambda base: HostProcess(self.command(base, arguments), whole_host_ports(base), environment=environment),
            self.base_port)
        if self.pairing is None:
            self.pairing = PairingClient(self.base_port, uniqueid="TRANSFER-CLIENT")
        for pairing in [self.pairing] + self.other_pairings:
            pairing.http_port, pairing.https_port = self.base_port, self.base_port - 5
        try:
            self.process.wait_until_ready(self.pairing)
        except BaseException:
            self.stop()
            raise
        return self

    def command(self, base_port, arguments):
        return [HOST_PROGRAM, "-0", "port=%d" % base_port, "system_tray=false", "vm_enabled=false",
                "auth_method=pin"] + ["%s=%s" % item for item in arguments.items()]

    def pair(self, uniqueid=None, timeout=60):
        """Pairs the first client, or with `uniqueid` another one with a certificate of its own."""
        pairing = self.pairing
        if uniqueid is not None:
            pairing = PairingClient(self.base_port, uniqueid=uniqueid)
            self.other_pairings.append(pairing)
        reply = console_pin_pairing(self.process, pairing, "7070")
        assert reply.findtext("paired") == "1", reply.attrib
        return TransferClient(pairing, timeout)

    def client(self):
        return TransferClient(self.pairing)

    def stop(self):
        if self.process is not None:
            self.process.stop()

    def kill(self):
        """SIGKILL, as a crash would stop it."""
        process = self.process.process
        if process.poll() is None:
            process.send_signal(signal.SIGKILL)
        self.wait_for_exit()

    def wait_for_exit(self, timeout=60):
        """Waits for a host that is going away by itself (a crash point)."""
        try:
            self.process.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.process.kill()
            self.process.process.wait()
            raise
        self.process.stop()
        return self.process.process.returncode

    def log(self):
        return self.process.output if self.process else ""
