"""The network of a VM host and its guest, built from two network
namespaces joined by a veth pair: the host at 192.168.122.1/24 (the
address of libvirt's default network on a host), the guest at the lease
address the test driver reports for its running domain, and a second
address in the host's namespace for another machine that sends to the
host, and a third there for a machine of another network altogether. The namespaces are the test's own, so the addresses clash with no
one; names carry the pid and a random suffix, and close() removes all.

A thread may step into one of the namespaces for a while (`inside`):
every socket it opens meanwhile, and every thread it starts, lives there.
"""

import contextlib
import os
import random
import shutil
import subprocess

import network_namespaces

HOST_ADDRESS = "192.168.122.1"
# What libvirt's test driver reports as the lease of its domain "test".
GUEST_ADDRESS = "192.168.122.3"
OTHER_SENDER_ADDRESS = "192.168.122.9"
# A public address (a documentation range): a class the web UI may refuse.
FOREIGN_SENDER_ADDRESS = "203.0.113.7"


def can_build_namespaces():
    return os.geteuid() == 0 and shutil.which("ip") is not None


def _run(*command):
    subprocess.run(command, check=True, capture_output=True)


class GuestNetwork:
    def __init__(self):
        suffix = "%x%04x" % (os.getpid() & 0xffff, random.getrandbits(16))
        self.host = "vmhost-" + suffix
        self.guest = "vmguest-" + suffix
        self.host_end = "vgh" + suffix[:8]
        self.guest_end = "vgg" + suffix[:8]
        try:
            self._set_up()
        except subprocess.CalledProcessError:
            self.close()
            raise

    def _set_up(self):
        for namespace in (self.host, self.guest):
            _run("ip", "netns", "add", namespace)
            _run("ip", "-n", namespace, "link", "set", "lo", "up")
        # Made inside the host's namespace, so no end ever shows in this one.
        _run("ip", "-n", self.host, "link", "add", self.host_end, "type", "veth", "peer", "name", self.guest_end)
        _run("ip", "-n", self.host, "link", "set", self.guest_end, "netns", self.guest)
        for namespace, end, address in ((self.host, self.host_end, HOST_ADDRESS),
                                        (self.guest, self.guest_end, GUEST_ADDRESS)):
            _run("ip", "-n", namespace, "addr", "add", address + "/24", "dev", end)
            _run("ip", "-n", namespace, "link", "set", end, "up")
        for address in (OTHER_SENDER_ADDRESS, FOREIGN_SENDER_ADDRESS):
            _run("ip", "-n", self.host, "addr", "add", address + "/32", "dev", "lo")

    def command(self, namespace, command):
        """`command` to run in one of the namespaces."""
        return ["ip", "netns", "exec", namespace] + list(command)

    @contextlib.contextmanager
    def inside(self, namespace):
        """The calling thread in the namespace until the block ends."""
        with open("/proc/thread-self/ns/net") as back, open("/run/netns/" + namespace) as there:
            network_namespaces.enter(there)
            try:
                yield
            finally:
                network_namespaces.enter(back)

    def close(self):
        # Deleting a namespace takes the veth end inside it, and with it the pair.
        for namespace in (self.guest, self.host):
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True)
