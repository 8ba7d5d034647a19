"""Browser users of a TransferHost.

`enable` turns browser hosting on before the host starts, with a users
database and bridge_gateway.py as the gateway program; the test then plays
the gateway over the bridge itself: it signs accounts in and relays "files"
records to the host's transfer service, as the gateway does for a browser.
A host started again needs `forget_gateway` first.
"""

import json
import os
import time

import bridge_client as bridge
from users_database import write_users_database

GATEWAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bridge_gateway.py")
PASSWORD = "browser transfers"


class BrowserUsers:
    def __init__(self, host, *names):
        self.host = host
        self.database = os.path.join(host.root, "users.db")
        write_users_database(self.database, names, PASSWORD)
        self.gateway_dir = os.path.join(host.root, "gateway")
        os.makedirs(self.gateway_dir)
        self.facts = os.path.join(self.gateway_dir, "gateway.json")
        host.environment["BRIDGE_E2E_DIR"] = self.gateway_dir
        host.settings.update({
            "auth_method": "both", "auth_db_path": self.database, "browser_enable": "true", "browser_executable": GATEWAY,
            "browser_port": str(40000 + os.getpid() % 20000), "browser_tls_mode": "manual",
            "browser_origin": "https://browser.test:8443", "browser_tls_cert": os.path.join(host.root, "browser.pem"),
            "browser_tls_key": os.path.join(host.root, "browser.key")})

    def forget_gateway(self):
        """Before the host starts again: its earlier gateway's facts name a bridge that is gone."""
        if os.path.exists(self.facts):
            os.remove(self.facts)

    def bridge_port(self, timeout=30):
        """The bridge the host started its gateway with (call once the host runs)."""
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.facts):
            if time.monotonic() > deadline:
                raise TimeoutError("the host never started its gateway:\n" + self.host.log())
            time.sleep(0.05)
        with open(self.facts, encoding="utf-8") as data:
            return int(json.load(data)["argv"][0].rsplit(":", 1)[1])

    def sign_in(self, name, password=PASSWORD):
        port = self.bridge_port()
        reply = bridge.sign_in(port, name, password)
        assert reply.get("ok"), reply
        return BrowserUser(port, reply["token"])


class BrowserUser:
    def __init__(self, port, token):
        self.port, self.token = port, token

    def files(self, action, offset=0, timeout=120, **fields):
        """One "files" record; the bridge's answer ({"ok", "code", "result" or "error"})."""
        return bridge.exchange(self.port, dict({"op": "files", "token": self.token, "action": action, "offset": offset}, **fields),
                               timeout=timeout)
