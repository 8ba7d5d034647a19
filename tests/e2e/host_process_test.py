"""A host that an end-to-end test starts through host_process ends with the
test's process, however that process ends: leaving without stopping it (a
failed setUpClass skips tearDownClass) or killed outright (a ctest time-out).
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

E2E_DIRECTORY = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, E2E_DIRECTORY)

from host_process import running  # noqa: E402

HOST_PROGRAM = os.environ.get("VELTRANE_HOST")

STARTER = """
import os, signal, sys
sys.path.insert(0, %(directory)r)
from host_process import HostProcess, start_on_free_ports, whole_host_ports
base, host = start_on_free_ports(lambda base: HostProcess(
    [%(program)r, "-0", "port=%%d" %% base, "system_tray=false", "vm_enabled=false", "auth_method=pin"],
    whole_host_ports(base)))
print(host.process.pid, flush=True)
%(ending)s
"""


class HostsEndWithTheirTest(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="host-process-e2e-")
        self.addCleanup(shutil.rmtree, root, True)
        os.makedirs(os.path.join(root, "config", "veltrane"))
        self.environment = dict(os.environ, CONFIGURATION_DIRECTORY=os.path.join(root, "config"), HOME=root)
        for name in ("XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY", "QUILLMERE_SUPERVISOR_FD"):
            self.environment.pop(name, None)

    def test_the_host_ends_when_its_test_process_does(self):
        endings = {
            "leaves without stopping it": "sys.exit(1)",
            "is killed outright": "os.kill(os.getpid(), signal.SIGKILL)",
        }
        for name, ending in endings.items():
            with self.subTest(ending=name):
                script = STARTER % {"directory": E2E_DIRECTORY, "program": HOST_PROGRAM, "ending": ending}
                with subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                                      env=self.environment) as starter:
                    host = int(starter.stdout.readline())
                    self.addCleanup(lambda pid=host: running(pid) and os.kill(pid, signal.SIGKILL))
                    starter.wait(60)
                deadline = time.monotonic() + 30
                while running(host) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertFalse(running(host), "the host outlived the test process that started it")


if __name__ == "__main__":
    unittest.main()
