"""Chromium loads the web client from the gateway over HTTP/3 and gets every
reply with its security headers."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from gateway_harness import BridgeStandIn, Workspace, manual_gateway, spki_hash


def chromium_flags(port, spki, user_data, net_log):
    flags = ["--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync",
             "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1, EXCLUDE localhost",
             f"--origin-to-force-quic-on=127.0.0.1:{port}", f"--ignore-certificate-errors-spki-list={spki}",
             f"--user-data-dir={user_data}", f"--log-net-log={net_log}"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    return flags


def quic_exchanges(net_log):
    """(request path, response status, response headers) of every HTTP/3 stream."""
    with open(net_log) as log:
        document = json.load(log)
    names = {value: key for key, value in document["constants"]["logEventTypes"].items()}
    requests, responses = {}, {}
    for event in document["events"]:
        name = names.get(event["type"])
        source = event.get("source", {}).get("id")
        headers = event.get("params", {}).get("headers", [])
        if name == "HTTP_TRANSACTION_QUIC_SEND_REQUEST_HEADERS":
            requests[source] = dict(header.split(": ", 1) for header in headers)
        elif name == "QUIC_CHROMIUM_CLIENT_STREAM_READ_RESPONSE_HEADERS":
            responses.setdefault(source, dict(header.split(": ", 1) for header in headers))
    return requests, responses


def load_page(port, certificate, workspace, prefix, timeout=180):
    """Chromium's --dump-dom of the gateway's page, forced onto HTTP/3, and the path of its net log."""
    user_data = tempfile.mkdtemp(prefix=prefix, dir=workspace.path)
    net_log = os.path.join(workspace.path, "net-log.json")
    page = subprocess.run(["chromium"] + chromium_flags(port, spki_hash(certificate), user_data, net_log) +
                          ["--dump-dom", f"https://127.0.0.1:{port}/"],
                          capture_output=True, text=True, timeout=timeout)
    return page, net_log


def assert_page_over_http3(test, page, net_log):
    """The page loaded, "/" came over HTTP/3 and got a 200; the exchanges for further checks."""
    test.assertIn(" · Quillmere Browser</title>", page.stdout, page.stderr[-2000:])
    requests, responses = quic_exchanges(net_log)
    test.assertIn("/", [request[":path"] for request in requests.values()], "the page came over HTTP/3")
    test.assertIn("200", [response[":status"] for response in responses.values()])
    return requests, responses


@unittest.skipUnless(shutil.which("chromium"), "Chromium is not installed")
class Http3WithChromium(unittest.TestCase):
    def test_the_page_arrives_over_http3(self):
        workspace = Workspace()
        bridge = BridgeStandIn()
        gateway, port, certificate = manual_gateway(workspace, bridge)
        try:
            self.assertTrue(gateway.wait_for_line("(HTTPS + HTTP/3)"), gateway.log())
            requests, responses = assert_page_over_http3(self, *load_page(port, certificate, workspace, "gateway-chromium-", timeout=120))
            self.assertIn("/style.css", [request[":path"] for request in requests.values()])
            for response in responses.values():
                self.assertEqual(response["cache-control"], "no-store")
                self.assertEqual(response["x-content-type-options"], "nosniff")
                self.assertEqual(response["referrer-policy"], "no-referrer")
        finally:
            gateway.stop()
            bridge.close()
            workspace.close()


if __name__ == "__main__":
    unittest.main()
