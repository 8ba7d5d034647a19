"""The host's own start-up tests while a host runs on the default ports, the
order README gives (scripts/run-host, then scripts/test): none of them may
lean on the default base port being free. The running host and the tests
share a network namespace of this test's own, so the default ports and the
host singleton's abstract socket name are taken there whatever else runs on
this machine.

Runs the host named by VELTRANE_HOST and the test program named by
VELTRANE_LIFECYCLE_TESTS.
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import network_namespaces  # noqa: E402
from host_process import HostProcess, listening, whole_host_ports  # noqa: E402
from web_host import HOST_PROGRAM, WebHost  # noqa: E402

LIFECYCLE_TESTS = os.environ.get("VELTRANE_LIFECYCLE_TESTS")
DEFAULT_BASE_PORT = 47989
# Generous: the whole program under the sanitizers on a busy machine.
TESTS_TIMEOUT = 800


@unittest.skipUnless(os.geteuid() == 0, "a network namespace of the test's own needs root")
class LifecycleBesideAHostOnTheDefaultPorts(unittest.TestCase):
    def setUp(self):
        back = open("/proc/thread-self/ns/net")
        self.addCleanup(back.close)
        network_namespaces.enter_new()
        self.addCleanup(network_namespaces.enter, back)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, capture_output=True)

        # As scripts/run-host starts it: no port setting.
        self.host = WebHost()
        self.addCleanup(self.host.cleanup)
        command = [HOST_PROGRAM, "system_tray=false", "vm_enabled=false", "auth_method=pin"]
        self.host.process = HostProcess(command, whole_host_ports(DEFAULT_BASE_PORT),
                                        environment=self.host.environment).start()
        self.host.wait_ready()

    def test_the_lifecycle_tests_pass_beside_it(self):
        # Brief: only the failures and the summary are printed.
        run = subprocess.run([LIFECYCLE_TESTS, "--gtest_brief=1"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             timeout=TESTS_TIMEOUT, errors="replace")
        self.assertEqual(run.returncode, 0, run.stdout[-30000:])
        # It held the default ports all along.
        self.assertIsNone(self.host.process.process.poll(), self.host.process.output)
        self.assertTrue(listening(DEFAULT_BASE_PORT, self.host.process.process.pid))


if __name__ == "__main__":
    unittest.main()
