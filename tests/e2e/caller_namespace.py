"""Callers from other address classes: a network namespace joined to the
test's by a veth pair, reaching the host as a LAN peer (192.168.x) and as a
WAN peer (203.0.113.x). The test itself runs in a network namespace of its
own (enter_private_network), so neither the link nor the addresses ever show
in the machine's namespace: a device or address coming or going there makes
Chromium fail the requests it has under way, in whatever browser test runs
beside. Everything is removed again by close()."""

import os
import random
import subprocess

import network_namespaces


def _run(*command):
    subprocess.run(command, check=True, capture_output=True)


_private_network = False


def enter_private_network():
    """This process into a network namespace of its own with its loopback
    up. Called before it starts threads or a host, which then live there."""
    global _private_network
    network_namespaces.enter_new()
    _run("ip", "link", "set", "lo", "up")
    _private_network = True


def addresses_of_one_64(network, count):
    """`count` addresses of the IPv6 /64 fd5e:0:0:<network>::/64, put on the
    private network's loopback, for callers that each come from an address
    of their own."""
    return _on_loopback(["fd5e:0:0:%x::%x" % (network, host) for host in range(1, count + 1)])


def one_address_in_each_64(first_network, count):
    """An address in each of the `count` /64s from fd5e:0:0:<first_network>::/64
    on, put there as addresses_of_one_64 does: callers of a wider prefix,
    each /64 of which counts as a caller of its own."""
    return _on_loopback(["fd5e:0:0:%x::1" % network for network in range(first_network, first_network + count)])


def a_network_address_of_the_host():
    """192.168.100.1 put on the private network's loopback: the host's own
    address on a LAN, as a browser on the host itself may open it."""
    return _on_loopback(["192.168.100.1"])[0]


def _on_loopback(addresses):
    if not _private_network:
        raise RuntimeError("addresses go only into a network namespace of the test's own (enter_private_network)")
    # Without duplicate address detection: until its check has run, which a
    # loaded machine may put off, an address is tentative and cannot be bound.
    commands = "".join("addr replace %s dev lo%s\n" % (address, " nodad" if ":" in address else "")
                       for address in addresses)
    subprocess.run(["ip", "-batch", "-"], input=commands.encode(), check=True, capture_output=True)
    return addresses


class CallerNamespace:
    def __init__(self):
        if not _private_network:
            raise RuntimeError("callers need the test in a network namespace of its own (enter_private_network)")
        suffix = "%x%04x" % (os.getpid() & 0xffff, random.getrandbits(16))
        self.namespace = "webui-%s" % suffix
        self.host_end = "vwh%s" % suffix[:8]
        self.caller_end = "vwc%s" % suffix[:8]
        self.lan_host, self.lan_caller = "192.168.100.1", "192.168.100.2"
        self.wan_host, self.wan_caller = "203.0.113.2", "203.0.113.3"
        try:
            self._set_up()
        except subprocess.CalledProcessError:
            self.close()
            raise

    def _set_up(self):
        _run("ip", "netns", "add", self.namespace)
        _run("ip", "link", "add", self.host_end, "type", "veth", "peer", "name", self.caller_end)
        _run("ip", "link", "set", self.caller_end, "netns", self.namespace)
        for here, there in ((self.lan_host, self.lan_caller), (self.wan_host, self.wan_caller)):
            _run("ip", "addr", "add", here + "/32", "peer", there + "/32", "dev", self.host_end)
            self.inside("ip", "addr", "add", there + "/32", "peer", here + "/32", "dev", self.caller_end)
        _run("ip", "link", "set", self.host_end, "up")
        self.inside("ip", "link", "set", "lo", "up")
        self.inside("ip", "link", "set", self.caller_end, "up")

    def inside(self, *command):
        _run("ip", "netns", "exec", self.namespace, *command)

    def curl(self, target, port, path, headers=(), method="GET", body=None):
        """One HTTPS request from inside the namespace to the host's address
        `target` (self.lan_host or self.wan_host): (status, headers text, body)."""
        command = ["ip", "netns", "exec", self.namespace, "curl", "-k", "-s", "-S", "--max-time", "30",
                   "-X", method, "-D", "-", "-o", "/dev/stdout", "https://%s:%d%s" % (target, port, path)]
        for header in headers:
            command += ["-H", header]
        if body is not None:
            command += ["--data-binary", body]
        done = subprocess.run(command, capture_output=True, check=True)
        head, _, rest = done.stdout.partition(b"\r\n\r\n")
        status = int(head.split(b" ")[1])
        return status, head.decode(), rest

    def stream_body(self, target, port, path, length, headers=()):
        """A POST of `length` zero bytes from inside the namespace, streamed
        by the web client without holding them (WebClient.stream): runs in
        the background; `wait()` on the result gives the status text."""
        client = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web_client.py")
        return subprocess.Popen(["ip", "netns", "exec", self.namespace, "/usr/bin/python3", client, "stream", target,
                                 str(port), path, str(length)] + list(headers), stdout=subprocess.PIPE, text=True)

    def close(self):
        subprocess.run(["ip", "link", "del", self.host_end], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.namespace], capture_output=True)
