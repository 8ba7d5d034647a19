"""README.md's manual browser-streaming steps, run as written: its openssl
commands make the CA and the gateway's certificate, its veltrane.conf lines
configure the host, its certutil commands make Chromium trust the CA, and
Chromium, with nothing bypassing its certificate checks, streams the
desktop's colour into the web client over WebTransport. Without the
developer mode the README names, Chromium refuses WebTransport to that
certificate, and the page says so and where the README tells what to do.

Only what a user fills in differs: the address clients reach the host by
(127.0.0.1, by the README's own words for an address), the folder the files
are in and the port."""

import os
import re
import shutil
import signal
import ssl
import subprocess
import unittest

# First: it puts the tree's other e2e modules on the path.
from web_client_host import GATEWAY, HERE, TESTS, WebClientHost
from bridge_test import PASSWORD  # noqa: E402

README = os.path.join(os.path.dirname(os.path.dirname(TESTS)), "README.md")
ADDRESS = "127.0.0.1"
CA_NAME = "Veltrane local CA"


def readme_section(title):
    with open(README, encoding="utf-8") as readme:
        text = readme.read()
    start = text.index("\n## %s\n" % title)
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def code_blocks(section):
    """The section's indented code blocks, each as its lines without the indent."""
    blocks, current = [], []
    for line in section.splitlines():
        if line.startswith("    "):
            current.append(line[4:])
        elif line.strip() or not current:
            if current:
                blocks.append(current)
            current = []
    if current:
        blocks.append(current)
    return blocks


def the_block(blocks, text):
    found = [block for block in blocks if any(text in line for line in block)]
    if len(found) != 1:
        raise AssertionError("README: %d code blocks with %r" % (len(found), text))
    return found[0]


def certificate_commands(section):
    """The README's openssl commands with NAME and SAN set for ADDRESS, as the
    README says for an address."""
    lines = the_block(code_blocks(section), "openssl x509 -req")
    name, san = re.match(r"NAME=(\S+)$", lines[0]), re.match(r"SAN=\S+$", lines[1])
    if not (name and san):
        raise AssertionError("README: the certificate commands do not begin with NAME= and SAN=: %r" % lines[:2])
    for_address = re.search(r"`(SAN=IP:\$NAME)`", section)
    if not for_address:
        raise AssertionError("README: no SAN for an address")
    return name.group(1), "\n".join(["NAME=" + ADDRESS, for_address.group(1), *lines[2:]]) + "\n"


def manual_settings(section, readme_name, origin, directory):
    """The README's veltrane.conf lines for manual mode, with this test's
    origin and the files in `directory`."""
    settings = {}
    for line in the_block(code_blocks(section), "browser_tls_mode = manual"):
        key, value = (part.strip() for part in line.split("=", 1))
        settings[key] = value
    readme_origin = "https://%s:8443" % readme_name
    if settings.get("browser_origin") != readme_origin:
        raise AssertionError("README: browser_origin is not %s: %r" % (readme_origin, settings))
    settings["browser_origin"] = origin
    for key in ("browser_tls_cert", "browser_tls_key"):
        if not os.path.isabs(settings[key]):
            raise AssertionError("README: %s is not an absolute path" % key)
        settings[key] = os.path.join(directory, os.path.basename(settings[key]))
    return settings


def chromium_switches(section):
    """The switches the README starts Chromium with for WebTransport; none of
    them may turn a certificate check off."""
    switches = re.findall(r"Chromium is started with\s+`(--[^`]+)`", section)
    for switch in switches:
        if re.search(r"ignore-certificate|force-quic|allow-insecure", switch):
            raise AssertionError("README: %s skips Chromium's certificate checks" % switch)
    return switches


def run_bash(script, directory, environment=None):
    """(status, output) of `script`; a command still waiting (on a password
    prompt, say) after two minutes fails the test and leaves nothing behind."""
    with subprocess.Popen(["/bin/bash", "-c", script], cwd=directory, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, start_new_session=True,
                          env=dict(os.environ, **(environment or {}))) as shell:
        try:
            output, _ = shell.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(shell.pid, signal.SIGKILL)
            output, _ = shell.communicate()
            raise AssertionError("still waiting after two minutes:\n%s\n%s" % (script, output))
    return shell.returncode, output


@unittest.skipUnless(shutil.which("chromium") and shutil.which("certutil") and GATEWAY,
                     "needs Chromium, certutil (libnss3-tools) and the built gateway")
class ReadmeManualHttps(WebClientHost):
    def start_the_readme_host(self):
        """The host configured and its CA trusted by the README's steps: the
        README's section, and the home whose NSS database trusts the CA."""
        section = readme_section("Browser streaming")
        files = os.path.join(self.root, "you")
        os.makedirs(files)
        readme_name, commands = certificate_commands(section)
        status, output = run_bash("set -eo pipefail\n" + commands, files)
        self.assertEqual(status, 0, output)

        # The host's veltrane.conf holds the README's lines; the harness adds
        # the accounts and the free port.
        settings = manual_settings(section, readme_name, self.origin, files)
        for key in ("browser_tls_cert", "browser_tls_key"):
            self.assertTrue(os.path.isfile(settings[key]), (key, os.listdir(files)))
        with open(os.path.join(self.root, "config", "veltrane", "veltrane.conf"), "w", encoding="utf-8") as conf:
            conf.writelines("%s = %s\n" % item for item in settings.items())
        self.start_host_with_gateway("auth_method=both", "auth_db_path=" + self.database)
        # Served with a certificate that chains to the README's CA and names the address.
        self.wait_for_the_page(ssl.create_default_context(cafile=os.path.join(files, "ca.pem")))
        self.assertNotIn("Unrecognized configurable option", self.host.output)

        # Chromium's NSS database under a home of its own, by the README's
        # commands; a second run, where the database is there already,
        # finishes too and keeps the CA trusted.
        home = os.path.join(self.root, "browser-home")
        os.makedirs(home)
        trust = "\n".join(the_block(code_blocks(section), ".pki/nssdb")) + "\n"
        for _ in range(2):
            status, output = run_bash(trust, files, {"HOME": home})
            self.assertEqual(status, 0, output)
        listed = subprocess.run(["certutil", "-d", "sql:" + os.path.join(home, ".pki", "nssdb"), "-L"],
                                capture_output=True, text=True, timeout=60).stdout
        self.assertRegex(listed, r"%s\s+C,," % CA_NAME)
        return section, home

    def stream(self, home, switches):
        """What the page showed when Chromium, trusting the CA under `home`
        and started with `switches`, loaded it and started a stream."""
        seen = self.run_session(["node", os.path.join(HERE, "trusted_stream_session.cjs"), self.origin + "/", "alice",
                                 PASSWORD, *switches], {"HOME": home})
        self.assertEqual(seen["steps"]["loaded"], {"status": 200, "security": CA_NAME}, seen["console"])
        return seen

    def test_the_readme_steps_stream_the_desktop_to_a_browser_trusting_the_readme_ca(self):
        section, home = self.start_the_readme_host()
        seen = self.stream(home, chromium_switches(section))
        steps = seen["steps"]
        self.assertEqual(steps["started"]["status"], "Streaming · WebTransport",
                         (steps, seen["console"], self.host.output[-3000:]))
        self.assert_desktop_colour(steps["picture"])

    def test_without_the_developer_mode_the_page_names_the_certificate_and_the_readme_note(self):
        # Chromium refuses WebTransport to a certificate of a private CA, the
        # page itself it loads; the page says so, not that the video failed.
        section, home = self.start_the_readme_host()
        started = self.stream(home, [])["steps"]["started"]
        self.assertEqual((started["view"], started["status"]), ("recovery", "Connection failed"), started)
        self.assertEqual(started["context"], "Startup stopped at Opening the stream connection. "
                                             "Your application and stream settings are unchanged.", started)
        explanation = started["explanation"]
        self.assertIn("HTTPS certificate", explanation, started)
        self.assertNotIn("video", explanation, started)
        # The README section the page names is the one with the developer mode.
        heading = re.search(r"“([^”]+)” in the Host’s README", explanation)
        self.assertTrue(heading, explanation)
        self.assertIn("--webtransport-developer-mode", readme_section(heading.group(1)))
        self.assertIn("Code: transport-unavailable", started["recovery"], started)

if __name__ == "__main__":
    unittest.main()
