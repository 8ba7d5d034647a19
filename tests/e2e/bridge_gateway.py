#!/usr/bin/python3
"""Stands in for the browser gateway program. The host starts it as its
child, with the gateway's command line and environment; it writes both, and
its process id, to gateway.json in BRIDGE_E2E_DIR (inherited from the host's
environment) and then waits until it is ended. The test plays the gateway
over the bridge itself."""

import json
import os
import signal
import sys

directory = os.environ["BRIDGE_E2E_DIR"]
facts = {"argv": sys.argv[1:], "token": os.environ.get("QUILLMERE_BROWSER_STATUS_TOKEN"), "pid": os.getpid(),
         "uid": os.getuid()}
part = os.path.join(directory, "gateway.json.part")
with open(part, "w", encoding="utf-8") as out:
    json.dump(facts, out)
os.replace(part, os.path.join(directory, "gateway.json"))
while True:
    signal.pause()
