"""A private X server (Xvfb, or Xorg with the dummy driver where modes must
really switch) and sound server (pulseaudio) for one end-to-end test, so
that the host captures a screen and a sink of its own. They are stopped by
their process id; `environment` points a host process at them.
"""

import os
import signal
import subprocess
import time

from host_process import ENDS_WITH_ITS_STARTER


def start_x_server(command):
    """Starts an X server that picks a free display number itself
    (-displayfd); (process, DISPLAY value) once it accepts connections."""
    read_end, write_end = os.pipe()
    try:
        process = subprocess.Popen(
            ENDS_WITH_ITS_STARTER + [command[0], "-displayfd", str(write_end)] + command[1:],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        write_end = None
        # The server writes its display number once it accepts connections.
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RuntimeError("%s ended before it named its display" % command[0])
            number += chunk
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)
    return process, ":" + number.decode().strip()


def stop_process(process):
    if process is not None and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# Shared with the C++ tests' dummy server.
DUMMY_XORG_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "dummy_xorg.conf")


class PrivateXorg:
    """Xorg with the dummy video driver, whose XRandR modes really switch
    (needs root). `environment` points clients at it."""

    def __init__(self, directory):
        self.process, display = start_x_server(
            ["Xorg", "-config", os.path.realpath(DUMMY_XORG_CONFIG), "-noreset", "-nolisten", "tcp", "-novtswitch", "-sharevts",
             "-logfile", os.path.join(directory, "Xorg.log")])
        self.environment = {"DISPLAY": display}

    def stop(self):
        stop_process(self.process)


class PrivateDesktop:
    def __init__(self, directory, screen="1280x720x24"):
        self.directory = directory
        self.xvfb = None
        self.pulse = None
        self.environment = {}
        try:
            self._start_xvfb(screen)
            self._start_pulse()
        except Exception:
            self.stop()
            raise

    def _start_xvfb(self, screen):
        self.xvfb, self.environment["DISPLAY"] = start_x_server(
            ["Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"])

    def _start_pulse(self):
        runtime = os.path.join(self.directory, "run")
        home = os.path.join(self.directory, "home")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        os.makedirs(home, exist_ok=True)
        client_config = os.path.join(self.directory, "pulse-client.conf")
        with open(client_config, "w", encoding="utf-8") as out:
            out.write("autospawn = no\n")
        socket_path = os.path.join(runtime, "pulse", "native")
        self.environment.update(XDG_RUNTIME_DIR=runtime, HOME=home, PULSE_SERVER="unix:" + socket_path,
                                PULSE_CLIENTCONFIG=client_config)
        log = open(os.path.join(self.directory, "pulseaudio.log"), "wb")
        with log:
            self.pulse = subprocess.Popen(
                ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--no-cpu-limit", "--realtime=no",
                 "--high-priority=no", "--log-target=stderr", "-L", "module-native-protocol-unix"],
                env=dict(os.environ, **self.environment), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + 60
        while subprocess.run(["pactl", "info"], env=dict(os.environ, **self.environment),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            if self.pulse.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("pulseaudio did not come up; see " + log.name)
            time.sleep(0.1)

    def stop(self):
        for process in (self.pulse, self.xvfb):
            stop_process(process)
