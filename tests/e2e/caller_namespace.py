"""Callers from other address classes: a network namespace joined to this one
by a veth pair, reaching the host as a LAN peer (192.168.x) and as a WAN peer
(203.0.113.x). Names and addresses are chosen to be unique on this machine;
everything is removed again by close()."""

import os
import random
import subprocess


def _run(*command):
    subprocess.run(command, check=True, capture_output=True)


def _used_addresses():
    shown = subprocess.run(["ip", "-o", "addr"], capture_output=True, text=True, check=True).stdout
    shown += subprocess.run(["ip", "-o", "route"], capture_output=True, text=True, check=True).stdout
    return shown


class CallerNamespace:
    def __init__(self):
        # Another test may take the same addresses between the look and the
        # set-up: then the set-up fails and is tried again with others.
        for attempt in range(5):
            suffix = "%x%04x" % (os.getpid() & 0xffff, random.getrandbits(16))
            self.namespace = "webui-%s" % suffix
            self.host_end = "vwh%s" % suffix[:8]
            self.caller_end = "vwc%s" % suffix[:8]
            self._choose_addresses()
            try:
                self._set_up()
                return
            except subprocess.CalledProcessError:
                self.close()
                if attempt == 4:
                    raise

    def _choose_addresses(self):
        used = _used_addresses()
        while True:
            lan = random.randint(100, 250)
            wan = random.randrange(2, 250, 2)
            self.lan_host, self.lan_caller = "192.168.%d.1" % lan, "192.168.%d.2" % lan
            self.wan_host, self.wan_caller = "203.0.113.%d" % wan, "203.0.113.%d" % (wan + 1)
            if not any(address + "/" in used or address + " " in used
                       for address in (self.lan_host, self.lan_caller, self.wan_host, self.wan_caller)):
                return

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
