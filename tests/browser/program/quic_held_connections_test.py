"""Established QUIC connections held open by clients without an account: one
address gets only its share of them and all addresses together the
gateway's total, the rest are refused at their first Initial; a connection
that has had no request under way for a while is closed, whatever else it
sends; the memory comes back when they go; a returning client skips the
Retry; and meanwhile everyone else is served, Chromium included."""

import json
import os
import shutil
import subprocess
import threading
import unittest

from gateway_harness import wait_until
from host_process import thread_sanitised
from http3_chromium_test import assert_page_over_http3, load_page
from quic_flood_test import HANDSHAKES_BEFORE_RETRY, SMALL_QUARANTINE, RunningGateway, ResidentMemory, resident_mib
from quic_initials import InitialClient

# The gateway's own limits (browser/quic/handshake_admission.h, quic_server.h).
CONNECTIONS_PER_ADDRESS = 16
CONNECTIONS = 256
REQUEST_WAIT = 5  # s after the handshake or the last request for the next one
IDLE_TIMEOUT = 10
# Transport error codes of the gateway's CONNECTION_CLOSE, as the holder counts them.
NO_ERROR, CONNECTION_REFUSED = "0", "2"

# Room for a sanitised gateway's answers on a loaded machine.
SETTLE = 120


class Holder:
    """h3_hold_connections in one mode, count connections from each source
    address, and its latest counts. It ends when the test does."""

    def __init__(self, test, port, mode, count, sources, token=None):
        command = [os.environ["H3_HOLD_CONNECTIONS"], str(port), mode, str(count)] + list(sources)
        if token:
            command.append(f"--token={token}")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.latest = {}
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        test.addCleanup(self.close)

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.latest = json.loads(line)

    def counts(self):
        with self.lock:
            return dict(self.latest)

    def wait_for(self, predicate, timeout=SETTLE):
        return wait_until(lambda: predicate(self.counts()), timeout=timeout, interval=0.1)

    def settles_at(self, established, turned_away):
        """Whether the counts come to rest with these many connections held and
        the others refused, at their first Initial or (when handshakes from
        the address completed side by side) right after their handshake."""
        def resting(counts):
            refused = counts.get("refused", {}).get(CONNECTION_REFUSED, 0) + counts.get("closed", {}).get(CONNECTION_REFUSED, 0)
            return counts.get("established") == established and refused == turned_away
        return self.wait_for(resting)

    def close(self):
        """Closes its connections; its last counts."""
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=5)
        self.process.stdout.close()
        return self.counts()


def fetch_page(port):
    """(returncode, reply fields or stderr) of one HTTP/3 GET / from 127.0.0.1."""
    done = subprocess.run([os.environ["H3_CONNECT_PROBE"], str(port), "GET", "/"], capture_output=True, text=True, timeout=60)
    return done.returncode, json.loads(done.stdout) if done.returncode == 0 else done.stderr


class GatewayTest(unittest.TestCase):
    def setUp(self):
        self.running = RunningGateway(env={"ASAN_OPTIONS": SMALL_QUARANTINE})
        self.addCleanup(self.running.close)
        self.pid = self.running.gateway.process.pid
        self.started_mib = resident_mib(self.pid)

    def hold(self, mode, count, sources, token=None):
        return Holder(self, self.running.port, mode, count, sources, token)

    def log(self):
        return "\n".join(self.running.gateway.log())


@unittest.skipUnless(shutil.which("chromium"), "Chromium is not installed")
class HeldFromOneAddress(GatewayTest):
    # Unbounded, these connections took the sanitised gateway past 100 MiB more.
    TRIED = 400
    GROWTH_CEILING_MIB = 40

    def test_one_address_gets_its_share_while_others_and_chromium_are_served(self):
        memory = ResidentMemory(self.pid, self.started_mib + self.GROWTH_CEILING_MIB, lambda: None)
        try:
            holder = self.hold("busy", self.TRIED, ["127.0.0.2"])
            self.assertTrue(holder.settles_at(CONNECTIONS_PER_ADDRESS, self.TRIED - CONNECTIONS_PER_ADDRESS), holder.counts())

            status, reply = fetch_page(self.running.port)
            self.assertEqual(status, 0, reply)
            self.assertEqual(reply[":status"], "200")
            assert_page_over_http3(self, *load_page(self.running.port, self.running.certificate, self.running.workspace, "held-chromium-"))

            # Connections in use keep their places: the held ones are all still there.
            self.assertEqual(holder.counts()["established"], CONNECTIONS_PER_ADDRESS, holder.counts())
        finally:
            memory.stop()
        self.assertLessEqual(memory.peak, self.started_mib + self.GROWTH_CEILING_MIB, "MiB resident while held")
        self.assertIsNone(self.running.gateway.process.poll(), self.log())


class HeldByEveryone(GatewayTest):
    SOURCES = [f"127.0.1.{host}" for host in range(1, CONNECTIONS // CONNECTIONS_PER_ADDRESS + 2)]
    # Of what the held connections added. The C library alone kept all of it
    # (and the sanitiser's allocator keeps about half of it in any case).
    KEPT_AT_MOST = 2 / 3

    def test_the_total_is_shared_by_every_address_and_its_memory_comes_back(self):
        tried = CONNECTIONS_PER_ADDRESS * len(self.SOURCES)
        memory = ResidentMemory(self.pid, float("inf"), lambda: None)
        try:
            holder = self.hold("busy", CONNECTIONS_PER_ADDRESS, self.SOURCES)
            self.assertTrue(holder.settles_at(CONNECTIONS, tried - CONNECTIONS), holder.counts())
            status, reply = fetch_page(self.running.port)
            self.assertNotEqual(status, 0, "a newcomer is refused while the total is held")
            self.assertIn("peer's code 2 ", reply)
        finally:
            memory.stop()

        holder.close()
        # The holder closed them (any whose close was lost idle out); then the
        # gateway gives their memory back.
        self.assertTrue(wait_until(lambda: fetch_page(self.running.port)[0] == 0, timeout=IDLE_TIMEOUT + 30, interval=0.5), self.log())
        if thread_sanitised(self.pid):
            self.skipTest("ThreadSanitizer's allocator keeps freed memory whatever the gateway gives back")
        kept = self.started_mib + (memory.peak - self.started_mib) * self.KEPT_AT_MOST
        self.assertTrue(wait_until(lambda: resident_mib(self.pid) <= kept, timeout=30),
                        f"{resident_mib(self.pid)} MiB resident after the connections went, {self.started_mib} at the start, {memory.peak} held")


class ConnectionUse(GatewayTest):
    # mode of the holder, its connections, the replies they get
    UNUSED = [("idle", 4, 0), ("stalled", 1, 0), ("get", 2, 2), ("pinging", 2, 2)]

    def test_a_connection_without_a_request_under_way_is_closed_whatever_it_sends(self):
        holders = [(mode, count, replies, self.hold(mode, count, [f"127.0.0.{4 + row}"])) for row, (mode, count, replies) in enumerate(self.UNUSED)]
        busy = self.hold("busy", 1, ["127.0.0.3"])
        for mode, count, replies, holder in holders:
            with self.subTest(mode=mode):
                # Closed by the gateway, before the client's own idle time-out.
                self.assertTrue(holder.wait_for(lambda counts: counts.get("closed") == {NO_ERROR: count}, timeout=REQUEST_WAIT + 20),
                                holder.counts())
                self.assertEqual(holder.counts()["replies"], {"200": replies} if replies else {})
        # One that asks again within the wait keeps its place for many times the wait.
        self.assertTrue(busy.wait_for(lambda counts: counts.get("replies", {}).get("200", 0) >= 3 * REQUEST_WAIT), busy.counts())
        counts = busy.counts()
        self.assertEqual((counts["established"], counts["closed"], counts["idled"]), (1, {}, 0), "a connection in use is kept")

    def test_a_returning_client_skips_the_retry(self):
        first = self.hold("get", 1, ["127.0.0.7"])
        self.assertTrue(first.wait_for(lambda counts: counts.get("replies") == {"200": 1} and counts.get("tokens", 0) >= 1),
                        first.counts())
        token = first.close()["token"]

        for source, given, retries, crowd in [("127.0.0.7", None, 1, "127.0.0.10"), ("127.0.0.7", token, 0, "127.0.0.11"),
                                              ("127.0.0.9", token, 1, "127.0.0.12")]:
            with self.subTest(source=source, token=bool(given)):
                # Fresh handshakes in progress past the threshold (for their
                # 10 s), answering a Retry where one comes: newcomers must
                # prove their address.
                pressure = InitialClient(self.running.server, source=crowd)
                self.addCleanup(pressure.close)
                for _ in range(HANDSHAKES_BEFORE_RETRY):
                    self.assertIsNotNone(pressure.start_validated(timeout=3)[0])
                client = self.hold("get", 1, [source], given)
                self.assertTrue(client.wait_for(lambda counts: counts.get("replies") == {"200": 1}, timeout=30), client.counts())
                self.assertEqual(client.close()["retries"], retries)


if __name__ == "__main__":
    unittest.main()
