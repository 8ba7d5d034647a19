"""Strangers at the real browser gateway (QUILLMERE_BROWSER, the host's
child): requests that never finish, made-up sign-in tokens, wrong passwords
by the thousand and one account signing in over and over must leave the
gateway to everyone else.

Callers come from loopback addresses of their own (127.0.0.x and 127.0.1.x
all reach the gateway, which listens on every address), so that the gateway
tells the stranger from the account's owner by address.
"""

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

STRANGER = "127.0.0.2"
OWNER = "127.0.0.3"
MADE_UP_TOKEN = "a" * 64
LOCKED_OUT = (429, "Too many failed sign-ins; try again in a minute\n")
# Accounts as the web UI makes them (bcrypt cost 12), whose checks take the
# host a good part of a second.
COSTLY_ACCOUNTS = ("carol", "dave", "erin", "frank")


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


def fresh_addresses():
    """127.0.1.1 to 127.0.4.254 in turn: no address sees ten failures a minute."""
    while True:
        for third in range(1, 5):
            for fourth in range(1, 255):
                yield "127.0.%d.%d" % (third, fourth)


@unittest.skipUnless(GATEWAY, "QUILLMERE_BROWSER names the gateway program")
class StrangersAtTheGateway(GatewayHost):
    def start(self, *settings):
        uploads = os.path.join(self.root, "uploads")
        os.makedirs(uploads)
        return self.start_gateway_host("file_transfer_enable=true", "file_transfer_dir=" + uploads, *settings)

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


if __name__ == "__main__":
    unittest.main()
