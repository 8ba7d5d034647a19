"""Strangers at the real browser gateway (QUILLMERE_BROWSER, the host's
child): requests that never finish, made-up sign-in tokens, wrong or empty
passwords by the thousand, bare connects by the thousand and one account
signing in over and over must leave the gateway to everyone else.

Callers come from loopback addresses of their own (127.0.0.x and 127.0.1.x
all reach the gateway, which listens on every address, and the IPv6
addresses of a few /64s), so that the gateway tells the stranger from the
account's owner by address. The test, its hosts and their gateways run in
a network namespace of their own, whose loopback carries those addresses.
"""

import collections
import itertools
import os
import socket
import sqlite3
import ssl
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bcrypt  # noqa: E402

from browser_gateway_test import GATEWAY, GatewayHost  # noqa: E402
from bridge_test import PASSWORD  # noqa: E402
from caller_namespace import addresses_of_one_64, enter_private_network  # noqa: E402

STRANGER = "127.0.0.2"
OWNER = "127.0.0.3"
MADE_UP_TOKEN = "a" * 64
LOCKED_OUT = (429, "Too many failed sign-ins; try again in a minute\n")
# Accounts as the web UI makes them (bcrypt cost 12), whose checks take the
# host a good part of a second.
COSTLY_ACCOUNTS = ("carol", "dave", "erin", "frank")
# Runs the gateway with the limits on open files that GATEWAY_NOFILE gives.
LIMITED_GATEWAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "limited_gateway.py")

# This test, its hosts and their gateways in a network namespace of their
# own, entered before any host or thread starts.
enter_private_network()


class UnfinishedRequests:
    """Keeps `count` requests to `path` open whose bodies never complete: each
    announces 4000 bytes, and a trickled one sends one more byte a second.
    One the gateway answers or closes is opened again; `answers` counts the
    statuses it answered with."""

    def __init__(self, browser, path, count, source, token=None, trickle=False):
        self.browser, self.path, self.source, self.token, self.trickle = browser, path, source, token, trickle
        self.answers = {}
        self.opened = 0
        self.stop = threading.Event()
        self.connections = [None] * count
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self):
        self.opened += 1
        return self.browser.unfinished(self.path, 4000, self.source, token=self.token, sent=b"{")

    def run(self):
        while not self.stop.is_set():
            for index, connection in enumerate(self.connections):
                if connection is not None and not self.still_waiting(connection):
                    connection.close()
                    connection = None
                if connection is None:
                    self.connections[index] = self.open()
            self.stop.wait(1 if self.trickle else 0.1)
        for connection in self.connections:
            connection.close()

    def still_waiting(self, connection):
        """False once the gateway answered (its status is counted) or closed."""
        connection.settimeout(0)
        try:
            head = connection.recv(64)
        except ssl.SSLWantReadError:
            # Nothing but session tickets, if anything, has come.
            connection.settimeout(30)
            try:
                if self.trickle:
                    connection.sendall(b" ")
                return True
            except OSError:
                return False
        except OSError:
            head = b""
        status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else None
        self.answers[status] = self.answers.get(status, 0) + 1
        return False

    def all_open(self):
        return self.opened >= len(self.connections)

    def close(self):
        self.stop.set()
        self.thread.join(30)


class BareConnects:
    """Connects to the gateway's port `rate` times a second, each time from
    the next address `sources` gives, and sends nothing; each connection is
    left open for `hold` seconds unless the gateway ends it first."""

    def __init__(self, port, sources, rate, hold=8):
        self.port, self.sources, self.rate, self.hold = port, sources, rate, hold
        self.made = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        opened = collections.deque()
        began = time.monotonic()
        try:
            while not self.stop.wait(0.01):
                now = time.monotonic()
                while opened and opened[0][0] < now - self.hold:
                    opened.popleft()[1].close()
                while self.made < (now - began) * self.rate:
                    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    sock.setblocking(False)
                    # The connect picks the port, so that thousands share one source address.
                    sock.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT
                    sock.bind((next(self.sources), 0))
                    sock.connect_ex(("127.0.0.1", self.port))
                    opened.append((now, sock))
                    self.made += 1
        finally:
            for _, sock in opened:
                sock.close()

    def close(self):
        self.stop.set()
        self.thread.join(30)


class Hammer:
    """`threads` callers that send the requests `next_request` makes to "/api"
    again and again, each from the next address `sources` gives; the outcomes are counted as
    "401" (a wrong password the host checked), "locked" (the gateway's
    lock-out refusal), "wait" (a sign-in spacing) and "other"."""

    def __init__(self, browser, next_request, threads, sources):
        self.browser, self.next_request, self.sources = browser, next_request, sources
        self.counts = {"401": 0, "locked": 0, "wait": 0, "other": 0}
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(threads)]
        for thread in self.threads:
            thread.start()

    def run(self):
        while not self.stop.is_set():
            with self.lock:
                source, request = next(self.sources), self.next_request()
            try:
                status, reply = self.browser.post("/api", request, source=source)
            except OSError:
                outcome = "other"
            else:
                if (status, reply) == LOCKED_OUT:
                    outcome = "locked"
                elif status == 200 and reply.get("code") in (401, 429):
                    outcome = "401" if reply["code"] == 401 else "wait"
                else:
                    outcome = "other"
            with self.lock:
                self.counts[outcome] += 1

    def count(self, outcome):
        with self.lock:
            return self.counts[outcome]

    def close(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(60)


def one_address(address):
    while True:
        yield address


def descriptor_limits(pid):
    """The soft and hard limits on open files of process `pid`."""
    with open("/proc/%d/limits" % pid, encoding="ascii") as limits:
        for line in limits:
            if line.startswith("Max open files"):
                return tuple(int(value) for value in line.split()[3:5])
    raise RuntimeError("no open-file limit for %d" % pid)


def fresh_addresses():
    """127.0.1.1 to 127.0.4.254 in turn: no address sees ten failures a minute."""
    while True:
        for third in range(1, 5):
            for fourth in range(1, 255):
                yield "127.0.%d.%d" % (third, fourth)


@unittest.skipUnless(GATEWAY, "QUILLMERE_BROWSER names the gateway program")
class StrangersAtTheGateway(GatewayHost):
    def start(self, *settings, **options):
        uploads = os.path.join(self.root, "uploads")
        os.makedirs(uploads)
        return self.start_gateway_host("file_transfer_enable=true", "file_transfer_dir=" + uploads, *settings,
                                       **options)

    def assert_gateway_lives(self, pid):
        """The gateway `pid` still runs, has always had descriptors and has
        answered every health check."""
        self.assertTrue(os.path.exists("/proc/%d" % pid), self.host.output)
        for text in ("Owning Host is unavailable", "Browser transport helper exited", "too many open files",
                     "Too many open files"):
            self.assertNotIn(text, self.host.output)

    def assert_serving(self, browser, signed_in):
        """The gateway serves its page, and the host still answers a signed-in
        browser (once one of the eight "/api" slots is free)."""
        self.assertEqual(browser.get("/", source=OWNER), 200)
        deadline = time.monotonic() + 10
        while (answer := browser.post("/api", {"op": "cancel", "token": signed_in, "ticket": "0" * 64},
                                      source=OWNER)) == (429, "Busy\n"):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.assertEqual(answer, (200, {"ok": True, "released": True}))
        self.assertNotIn("Owning Host is unavailable", self.host.output)

    def test_requests_still_arriving_hold_no_slots(self):
        browser = self.start()
        # Eight "/api" requests whose bodies never end, half of them
        # trickling, and two "/files" requests with a made-up sign-in.
        held = [UnfinishedRequests(browser, "/api", 4, STRANGER), UnfinishedRequests(browser, "/api", 4, STRANGER, trickle=True),
                UnfinishedRequests(browser, "/files?action=capabilities", 2, STRANGER, token=MADE_UP_TOKEN)]
        for holder in held:
            self.addCleanup(holder.close)
        deadline = time.monotonic() + 30
        while not all(holder.all_open() for holder in held):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)

        # Every sign-in gets through, from another address and from the stranger's own.
        for source in [OWNER] * 5 + [STRANGER] * 5:
            reply = browser.sign_in("alice", source=source)
            self.assertTrue(reply.get("ok"), (source, reply))
            for _ in range(3):
                self.assertEqual(browser.post("/files?action=capabilities", {}, token=reply["token"], source=source)[0],
                                 200, source)
        # The made-up token was refused before its body was read.
        self.assertEqual(set(held[2].answers), {401}, held[2].answers)

    def test_wrong_passwords_lock_the_address_not_the_account(self):
        browser = self.start()
        attacker = Hammer(browser, lambda: {"op": "login", "username": "alice", "password": "wrong"}, 2,
                          one_address(STRANGER))
        self.addCleanup(attacker.close)
        deadline = time.monotonic() + 40
        while attacker.count("locked") == 0:
            self.assertLess(time.monotonic(), deadline, "never locked out after %s" % attacker.counts)
            time.sleep(0.1)
        checked = attacker.count("401")
        self.assertLessEqual(checked, 10 + 2, attacker.counts)

        # The account's owner, at another address, signs in every time while
        # the attacker goes on, once alice's spacing after the attacker's
        # last checked password has passed.
        time.sleep(0.6)
        for _ in range(10):
            reply = browser.api({"op": "login", "username": "alice", "password": PASSWORD}, source=OWNER)
            self.assertTrue(reply.get("ok"), (reply, attacker.counts))
            time.sleep(0.6)  # past alice's own spacing
        self.assertEqual(attacker.count("401"), checked, "the host checked passwords of a locked address")
        # The locked address is refused even with the right password.
        self.assertEqual(browser.post("/api", {"op": "login", "username": "alice", "password": PASSWORD}, source=STRANGER),
                         LOCKED_OUT)

    def test_one_account_signing_in_again_and_again_leaves_room_for_others(self):
        browser = self.start()
        tokens = []
        for _ in range(64):
            reply = browser.sign_in("bob")
            self.assertTrue(reply.get("ok"), reply)
            tokens.append(reply["token"])
        other = browser.sign_in("alice", source=OWNER)
        self.assertTrue(other.get("ok"), other)

        # bob keeps his newest sign-ins; his next ones replaced his oldest.
        def cancel_with(token):
            return browser.api({"op": "cancel", "token": token, "ticket": "0" * 64})
        self.assertEqual(cancel_with(tokens[-1]), {"ok": True, "released": True})
        self.assertEqual(cancel_with(tokens[0])["code"], 401)
        self.assertEqual(browser.post("/files?action=capabilities", {}, token=tokens[-1])[0], 200)
        self.assertEqual(browser.post("/files?action=capabilities", {}, token=tokens[0]), (401, "Sign in again\n"))

    def test_a_flood_of_wrong_passwords_leaves_the_gateway_serving(self):
        with sqlite3.connect(self.database) as db:
            costly = bcrypt.hashpw(PASSWORD.encode(), bcrypt.gensalt(rounds=12)).decode()
            for name in COSTLY_ACCOUNTS:
                db.execute("INSERT INTO users (username, password_hash) VALUES (?, ?)", (name, costly))
        browser = self.start()
        signed_in = browser.sign_in("alice", source=OWNER)["token"]

        # Eight callers, each request from an address of its own, so that no
        # lock-out stands between the flood and the host's password checks.
        names = itertools.cycle(COSTLY_ACCOUNTS)
        flood = Hammer(browser, lambda: {"op": "login", "username": next(names), "password": "wrong"}, 8,
                       fresh_addresses())
        self.addCleanup(flood.close)
        ends = time.monotonic() + 60
        while time.monotonic() < ends:
            self.assert_serving(browser, signed_in)
            time.sleep(2)
        flood.close()
        self.assertGreater(flood.count("401"), 20, flood.counts)
        self.assert_serving(browser, signed_in)
        self.assertTrue(browser.sign_in("alice", source=OWNER).get("ok"))


    def test_bare_connects_leave_the_gateway_serving(self):
        """With a service's usual 1024 descriptors (the soft limit lower
        still), bare connects from one address and then from two hundred
        leave the gateway its own descriptors: it answers every health
        check, and serves another address throughout the first."""
        browser = self.start(executable=LIMITED_GATEWAY, environment={"GATEWAY_NOFILE": "256:1024"})
        gateway = self.gateway_pid()
        self.assertEqual(descriptor_limits(gateway), (1024, 1024), "the soft limit was not raised to the hard one")

        # A connection without its TLS handshake, or without a request after it, is closed soon.
        for handshake in (False, True):
            sock = socket.create_connection(("127.0.0.1", browser.port), 30, source_address=("127.0.0.4", 0))
            if handshake:
                sock = browser.context.wrap_socket(sock, server_hostname="127.0.0.1")
            with sock:
                sock.settimeout(20)
                self.assertEqual(sock.recv(1), b"", "handshake=%s" % handshake)

        stranger = BareConnects(browser.port, one_address(STRANGER), 400)
        self.addCleanup(stranger.close)
        ends = time.monotonic() + 20
        while time.monotonic() < ends:
            self.assertEqual(browser.get("/", source=OWNER), 200)
            self.assert_gateway_lives(gateway)
            time.sleep(0.5)
        self.assertTrue(browser.sign_in("alice", source=OWNER).get("ok"))
        stranger.close()

        many = BareConnects(browser.port, itertools.cycle(["127.0.5.%d" % host for host in range(1, 201)]), 400)
        self.addCleanup(many.close)
        ends = time.monotonic() + 20
        while time.monotonic() < ends:
            self.assert_gateway_lives(gateway)
            time.sleep(0.5)
        many.close()
        # Their connections end within the handshake time-out; then the owner is served again.
        deadline = time.monotonic() + 30
        while True:
            try:
                if browser.get("/", source=OWNER) == 200:
                    break
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline, "the owner was not served after the connects stopped")
            time.sleep(0.5)
        self.assertTrue(browser.sign_in("alice", source=OWNER).get("ok"))
        self.assert_gateway_lives(gateway)

    def test_malformed_sign_ins_are_failed_sign_ins(self):
        """Sign-ins with an empty password neither take the host's password
        checks from another address nor escape the lock-out."""
        browser = self.start()
        attacker = Hammer(browser, lambda: {"op": "login", "username": "alice", "password": ""}, 2,
                          one_address(STRANGER))
        self.addCleanup(attacker.close)
        # One attempt every 0.6 s: past bob's own spacing, and never a third check within a second.
        replies = []
        for _ in range(20):
            replies.append(browser.api({"op": "login", "username": "bob", "password": PASSWORD}, source=OWNER))
            time.sleep(0.6)
        self.assertEqual([reply.get("ok") for reply in replies], [True] * 20, (replies, attacker.counts))
        self.assertGreater(attacker.count("locked"), 0, attacker.counts)
        self.assertEqual(browser.post("/api", {"op": "login", "username": "alice", "password": PASSWORD},
                                      source=STRANGER), LOCKED_OUT)

    def test_addresses_of_one_ipv6_64_are_one_caller(self):
        """Wrong passwords from ten addresses of one /64 lock all of it out
        of signing in, and its addresses share the connections of one."""
        browser = self.start().over("::1")
        guessers, neighbour = addresses_of_one_64(1, 11), addresses_of_one_64(2, 1)[0]
        for source in guessers[:10]:
            self.assertEqual(browser.sign_in("alice", password="wrong", source=source).get("code"), 401, source)
        self.assertEqual(browser.post("/api", {"op": "login", "username": "alice", "password": PASSWORD},
                                      source=guessers[10]), LOCKED_OUT)
        time.sleep(0.6)  # past alice's own spacing
        self.assertTrue(browser.sign_in("alice", source=neighbour).get("ok"), "the next /64 is not affected")

        # 32 requests still arriving from eight addresses of another /64: a
        # ninth address of it is closed at once, the next /64 is served.
        holders = addresses_of_one_64(3, 9)
        for index in range(32):
            self.addCleanup(browser.unfinished("/api", 4000, holders[index % 8]).close)
        with socket.create_connection(("::1", browser.port), 30, source_address=(holders[8], 0)) as refused:
            refused.settimeout(20)
            try:
                with browser.context.wrap_socket(refused, server_hostname="127.0.0.1") as tls:
                    self.assertEqual(tls.recv(1), b"", "a connection past the /64's limit was served")
            except (ssl.SSLError, ConnectionResetError):
                pass  # closed before its handshake
        self.assertEqual(browser.get("/", source=neighbour), 200)


if __name__ == "__main__":
    unittest.main()
