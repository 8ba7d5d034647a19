"""Network namespaces with a global test address, pebble inside them, and
sockets opened inside a namespace from this process."""

import ctypes
import os
import random
import shutil
import socket
import subprocess
import threading
import time

from gateway_harness import Workspace, certificate_pem, key_pem, make_authority, make_certificate, wait_until

PUBLIC_IP = "203.0.113.10"
CLONE_NEWNET = 0x40000000


class Namespace:
    """A network namespace of its own name with the public test address on its loopback."""

    def __init__(self, prefix="gwacme"):
        self.name = f"{prefix}{os.getpid()}{random.randrange(1 << 30):x}"
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "-n", self.name, "addr", "add", f"{PUBLIC_IP}/32", "dev", "lo"], check=True)

    def run(self, command, **options):
        return subprocess.run(["ip", "netns", "exec", self.name] + command, **options)

    def socket(self, family=socket.AF_INET, kind=socket.SOCK_STREAM):
        """A socket that lives in the namespace; any thread may use it afterwards."""
        made = {}

        def inside():
            libc = ctypes.CDLL(None, use_errno=True)
            with open(f"/run/netns/{self.name}") as handle:
                if libc.setns(handle.fileno(), CLONE_NEWNET) != 0:
                    made["error"] = OSError(ctypes.get_errno(), "setns")
                    return
            made["socket"] = socket.socket(family, kind)

        thread = threading.Thread(target=inside)
        thread.start()
        thread.join()
        if "error" in made:
            raise made["error"]
        return made["socket"]

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], check=False)


class Pebble:
    """One pebble server in the namespace, with its own TLS pair and ports."""

    def __init__(self, namespace, workspace, validity_seconds, port_offset=0):
        self.namespace = namespace
        authority = make_authority("pebble listener authority")
        leaf, leaf_key = make_certificate(ip="127.0.0.1", issuer=authority)
        tag = f"pebble{port_offset}"
        self.listener_authority = workspace.write(f"{tag}-ca.pem", certificate_pem(authority[0]))
        cert = workspace.write(f"{tag}.pem", certificate_pem(leaf))
        key = workspace.write(f"{tag}.key", key_pem(leaf_key))
        self.port = 14000 + port_offset
        self.management = 15000 + port_offset
        config = workspace.write(f"{tag}.json", (
            '{"pebble": {"listenAddress": "127.0.0.1:%d", "managementListenAddress": "127.0.0.1:%d", '
            '"certificate": "%s", "privateKey": "%s", "httpPort": 80, "tlsPort": 443, "ocspResponderURL": "", '
            '"externalAccountBindingRequired": false, "certificateValidityPeriod": %d}}'
        ) % (self.port, self.management, cert, key, validity_seconds))
        self.log_path = os.path.join(workspace.path, f"{tag}.log")
        environment = dict(os.environ, PEBBLE_VA_NOSLEEP="1")
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen(["ip", "netns", "exec", namespace.name, "pebble", "-config", config],
                                        stdout=self.log_file, stderr=subprocess.STDOUT, env=environment)
        if not wait_until(lambda: "Listening on" in self.log(), timeout=30):
            raise RuntimeError("pebble did not start: " + self.log())
        self.directory = f"https://127.0.0.1:{self.port}/dir"
        root = namespace.run(["curl", "-sf", "--cacert", self.listener_authority, f"https://127.0.0.1:{self.management}/roots/0"],
                             capture_output=True, text=True, timeout=30)
        if root.returncode != 0:
            raise RuntimeError("pebble root unavailable")
        self.root = workspace.write(f"{tag}-root.pem", root.stdout)

    def log(self):
        with open(self.log_path) as log:
            return log.read()

    def handled_requests(self):
        return self.log().count("-> calling handler()")

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log_file.close()


def pebble_available():
    return shutil.which("pebble") is not None and os.geteuid() == 0
