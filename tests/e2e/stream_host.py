"""The host program of the end-to-end tests, driven over its standard input.

The program (named by VELTRANE_RTSP_HOST) runs the RTSP listener on base
port + 21 and, once a session is announced, the stream transport on base
port + 9 (video), 10 (control) and 11 (audio). Each command line gets one
JSON line back.
"""

import json
import os
import subprocess
import time

from host_process import free_base_port, listening

KEY_HEX = "0F1E2D3C4B5A69788796A5B4C3D2E1F0"
KEY = bytes.fromhex(KEY_HEX)
KEY_ID = 7


class RtspHost:
    def __init__(self, ping_timeout_ms=10000, encryption_required=False, log=None, environment=None):
        """`log` names a file for the host's log."""
        self.base_port = free_base_port()
        self.rtsp_port = self.base_port + 21
        arguments = [os.environ["VELTRANE_RTSP_HOST"], str(self.base_port), str(ping_timeout_ms)]
        if encryption_required:
            arguments.append("required")
        log = log or os.environ.get("VELTRANE_E2E_HOST_LOG")
        self._log = open(log, "a") if log else subprocess.DEVNULL
        self.process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self._log, text=True, env=environment)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if listening(self.rtsp_port):
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the RTSP listener did not come up")

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def launch(self, **arguments):
        query = {"rikey": KEY_HEX, "rikeyid": str(KEY_ID), "uniqueid": "e2e", **arguments}
        return self.command("launch " + "&".join(f"{name}={value}" for name, value in query.items()))

    def wait_for(self, line, predicate, limit=60):
        """The command's answer once it satisfies the predicate, or the last one after the limit."""
        deadline = time.monotonic() + limit
        while True:
            answer = self.command(line)
            if predicate(answer) or time.monotonic() > deadline:
                return answer
            time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
                self.process.wait(30)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            stream.close()
        if self._log is not subprocess.DEVNULL:
            self._log.close()
