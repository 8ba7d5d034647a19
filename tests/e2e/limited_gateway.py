#!/usr/bin/python3
"""Runs the gateway program (QUILLMERE_BROWSER, inherited from the host's
environment) with the limits on open files that GATEWAY_NOFILE gives as
"soft:hard", as a service manager would set them. The host starts this in
the gateway's place, and it becomes the gateway: same process, same
arguments."""

import os
import resource
import sys

soft, hard = (int(value) for value in os.environ["GATEWAY_NOFILE"].split(":"))
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
program = os.environ["QUILLMERE_BROWSER"]
os.execv(program, [program] + sys.argv[1:])
