"""Starts and stops a host program for end-to-end tests and watches its output."""

import random
import signal
import socket
import subprocess
import threading
import time


def port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def free_base_port():
    """A base port whose pairing HTTPS (base - 5) and HTTP ports are both free."""
    for _ in range(200):
        base = random.randint(20000, 60000)
        if port_free(base) and port_free(base - 5):
            return base
    raise RuntimeError("no free port pair found")


class HostProcess:
    def __init__(self, command, ports, start_timeout=60, environment=None):
        self.command = command
        self.environment = environment
        self.ports = ports
        self.start_timeout = start_timeout
        self.output = ""
        self._changed = threading.Condition()
        self.process = None

    def start(self):
        self.output = ""
        self.process = subprocess.Popen(
            self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, bufsize=0,
            env=self.environment
        )
        self._reader = threading.Thread(target=self._read_output, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + self.start_timeout
        for port in self.ports:
            while not self._accepts(port):
                if self.process.poll() is not None:
                    raise RuntimeError("host exited with %d:\n%s" % (self.process.returncode, self.output))
                if time.monotonic() > deadline:
                    raise RuntimeError("host did not listen on %d:\n%s" % (port, self.output))
                time.sleep(0.05)
        return self

    def _read_output(self):
        while True:
            chunk = self.process.stdout.read(4096)
            if not chunk:
                break
            with self._changed:
                self.output += chunk.decode(errors="replace")
                self._changed.notify_all()

    @staticmethod
    def _accepts(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    def wait_for(self, text, timeout=60, after=0):
        """Waits until `text` appears in the output past position `after`;
        returns the position just past it."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                found = self.output.find(text, after)
                if found >= 0:
                    return found + len(text)
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError("%r not seen in host output:\n%s" % (text, self.output))
                self._changed.wait(remaining)

    def send_line(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def stop(self, timeout=30):
        if self.process is None:
            return None
        try:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
                self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        finally:
            self.process.stdin.close()
            self._reader.join(timeout)
            self.process.stdout.close()
        return self.process.returncode

    def __enter__(self):
        return self.start()

    def __exit__(self, *exception):
        self.stop()
