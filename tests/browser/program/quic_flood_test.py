"""Strangers' QUIC Initials against the gateway's UDP listener: past a few
handshakes in progress a client must first prove its address with a Retry,
one address gets only its share of handshakes, handshakes that never finish
give their place back, and a flood of valid Initials from one socket neither
grows the gateway nor keeps Chromium from loading the page over HTTP/3."""

import os
import shutil
import threading
import unittest

from gateway_harness import (BridgeStandIn, Gateway, Workspace, certificate_pem, free_port, key_pem, make_certificate,
                             manual_arguments, wait_until)
from http3_chromium_test import assert_page_over_http3, load_page
from quic_initials import INITIAL, RETRY, InitialClient, InitialFlood

# The gateway's own limits (browser/quic/handshake_admission.h).
HANDSHAKES_BEFORE_RETRY = 16
HANDSHAKES_PER_ADDRESS = 32
CRYPTO, CONNECTION_CLOSE = 0x06, 0x1C
INVALID_TOKEN = 0x0B

# The sanitiser's quarantine holds freed memory back up to its size; a small
# one keeps the memory probes about what the gateway itself holds.
SMALL_QUARANTINE = os.environ.get("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1") + ":quarantine_size_mb=16"

# Long enough for an answer from a sanitised gateway on a loaded machine, and
# well inside the handshake time-out (10 s) of the handshakes being counted.
ANSWER_WAIT = 3


class RunningGateway:
    """A gateway in manual mode on a fresh port, with a stand-in bridge."""

    def __init__(self, env=None):
        self.workspace = Workspace()
        self.bridge = BridgeStandIn()
        self.certificate, key = make_certificate()
        cert = self.workspace.write("cert.pem", certificate_pem(self.certificate))
        keyfile = self.workspace.write("key.pem", key_pem(key))
        self.port = free_port()
        self.gateway = Gateway(manual_arguments(self.port, self.bridge, cert, keyfile), env=env)
        if not self.gateway.wait_for_line("(HTTPS + HTTP/3)"):
            self.close()
            raise AssertionError("\n".join(self.gateway.log()))

    @property
    def server(self):
        return ("127.0.0.1", self.port)

    def close(self):
        self.gateway.stop()
        self.bridge.close()
        self.workspace.close()


def began_handshake(answer, client_dcid):
    """Whether the server's answer is its first flight (a ServerHello)."""
    return answer is not None and answer.kind == INITIAL and CRYPTO in answer.initial_frames(client_dcid)


class AddressValidation(unittest.TestCase):
    """Loopback carries all of 127/8: each source address below is a client of
    its own (the gateway's readiness probe was 127.0.0.1)."""

    def setUp(self):
        self.running = RunningGateway()
        self.addCleanup(self.running.close)

    def client(self, source):
        client = InitialClient(self.running.server, source=source)
        self.addCleanup(client.close)
        return client

    def test_past_the_threshold_a_client_proves_its_address_and_one_address_gets_its_share(self):
        first = self.client("127.0.0.2")
        # Handshakes begin at once until the threshold is reached, then every
        # new Initial without a token gets a Retry and costs the server nothing.
        served = 0
        for _ in range(HANDSHAKES_PER_ADDRESS):
            answer, dcid, scid = first.start(timeout=ANSWER_WAIT)
            if answer is not None and answer.kind == RETRY:
                break
            self.assertTrue(began_handshake(answer, dcid))
            served += 1
        self.assertEqual(served, HANDSHAKES_BEFORE_RETRY, "no Retry before the threshold, and one right at it")
        token = answer.retry_token(dcid)  # its integrity tag answers this very Initial
        for _ in range(3):
            again, _, _ = first.start(timeout=ANSWER_WAIT)
            self.assertEqual(again and again.kind, RETRY)

        # The token works only from the address it was given to, unchanged.
        stranger = self.client("127.0.0.3")
        stolen, _, _ = stranger.start(dcid=answer.scid, scid=scid, token=token, timeout=ANSWER_WAIT)
        self.assertEqual(stolen.initial_frames(answer.scid), {CONNECTION_CLOSE: INVALID_TOKEN})
        forged = token[:-1] + bytes([token[-1] ^ 1])
        refused, _, _ = first.start(dcid=answer.scid, scid=scid, token=forged, timeout=ANSWER_WAIT)
        self.assertEqual(refused.initial_frames(answer.scid), {CONNECTION_CLOSE: INVALID_TOKEN})
        accepted, _, _ = first.start(dcid=answer.scid, scid=scid, token=token, timeout=ANSWER_WAIT)
        self.assertTrue(began_handshake(accepted, answer.scid))
        served += 1

        # Proven or not, one address has at most its share in progress; the
        # next Initial is dropped without an answer, while another address
        # still gets in.
        while served < HANDSHAKES_PER_ADDRESS:
            answer, dcid, retried = first.start_validated(timeout=ANSWER_WAIT)
            self.assertTrue(retried)
            self.assertTrue(began_handshake(answer, dcid))
            served += 1
        beyond, _, _ = first.start(timeout=ANSWER_WAIT)
        self.assertIsNone(beyond, "past the address's share: not even a Retry")
        other, dcid, retried = stranger.start_validated(timeout=ANSWER_WAIT)
        self.assertTrue(retried)
        self.assertTrue(began_handshake(other, dcid))
        self.assertTrue(self.running.gateway.wait_for_line("Browser QUIC handshakes at their limit [", timeout=5),
                        self.running.gateway.log())

        # None of these handshakes ever finishes: their time-out gives the
        # address its share back.
        self.assertTrue(wait_until(lambda: began_handshake(*first.start_validated(timeout=1)[:2]), timeout=60))


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0


class ResidentMemory:
    """The highest resident size of a process, sampled until stop()."""

    def __init__(self, pid, ceiling_mib, on_exceeded):
        self.pid = pid
        self.ceiling = ceiling_mib
        self.on_exceeded = on_exceeded
        self.peak = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.wait(0.1):
            self.peak = max(self.peak, resident_mib(self.pid))
            if self.peak > self.ceiling:
                self.on_exceeded()
                return

    def stop(self):
        self.stopping.set()
        self.thread.join()


@unittest.skipUnless(shutil.which("chromium"), "Chromium is not installed")
class InitialFloodWithChromium(unittest.TestCase):
    # Unchecked, the flood below took the gateway past a gigabyte in seconds.
    RSS_CEILING_MIB = 256
    FLOOD_COUNT = 30000
    FLOOD_RATE = 3000  # per second

    def test_a_flood_of_initials_from_one_socket(self):
        running = RunningGateway(env={"ASAN_OPTIONS": SMALL_QUARANTINE})
        self.addCleanup(running.close)
        flood = InitialFlood(running.server, self.FLOOD_RATE)
        # Past the ceiling the flood has made its point: it stops there.
        memory = ResidentMemory(running.gateway.process.pid, self.RSS_CEILING_MIB, flood.stopping.set)
        flood.start()
        try:
            page, net_log = load_page(running.port, running.certificate, running.workspace, "flood-chromium-")
            flooding = flood.running()
            wait_until(lambda: flood.sent >= self.FLOOD_COUNT or not flood.running(), timeout=120)
        finally:
            flood.stop()
            memory.stop()
        self.assertLessEqual(memory.peak, self.RSS_CEILING_MIB, "MiB resident during the flood")
        self.assertGreaterEqual(flood.sent, self.FLOOD_COUNT)
        self.assertTrue(flooding, "the flood went on while Chromium loaded the page")
        assert_page_over_http3(self, page, net_log)
        self.assertIsNone(running.gateway.process.poll(), running.gateway.log())


if __name__ == "__main__":
    unittest.main()
