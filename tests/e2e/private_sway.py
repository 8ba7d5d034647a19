"""Headless sway for one end-to-end test, so that the host captures a wlroots
desktop of its own: two outputs, HEADLESS-1 at 1920x1080 and HEADLESS-2 at
1280x720 right of it. Sway refuses to run as root, so it runs as nobody in a
runtime directory nobody owns; it is stopped by its process id.
`environment` points a host process at its socket.
"""

import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

NOBODY = 65534
CONFIG = """xwayland disable
output HEADLESS-1 mode 1920x1080 position 0 0
output HEADLESS-2 mode 1280x720 position 1920 0
"""


class PrivateSway:
    def __init__(self, directory):
        # Beside, not inside, the test's own directory: nobody must reach it.
        self.directory = tempfile.mkdtemp(prefix="veltrane-sway-")
        self.process = None
        self.environment = {}
        config = os.path.join(self.directory, "sway.cfg")
        with open(config, "w", encoding="utf-8") as out:
            out.write(CONFIG)
        os.chmod(config, 0o644)
        os.chown(self.directory, NOBODY, NOBODY)
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("WAYLAND_DISPLAY", "DISPLAY", "SWAYSOCK") and not name.startswith("WLR_")}
        environment.update(XDG_RUNTIME_DIR=self.directory, WLR_BACKENDS="headless", WLR_HEADLESS_OUTPUTS="2",
                           WLR_RENDERER="pixman", WLR_LIBINPUT_NO_DEVICES="1")
        self.log_path = os.path.join(directory, "sway.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "sway", "-c", config],
                env=environment, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            self._wait_until_configured()
        except Exception:
            self.stop()
            raise

    def _wait_until_configured(self):
        deadline = time.monotonic() + 30
        while True:
            sockets = [path for path in glob.glob(os.path.join(self.directory, "wayland-*"))
                       if not path.endswith(".lock")]
            ipc = glob.glob(os.path.join(self.directory, "sway-ipc.*.sock"))
            if sockets and ipc and self._outputs_ready(ipc[0]):
                self.environment = {"WAYLAND_DISPLAY": sockets[0]}
                self.ipc_socket = ipc[0]
                return
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("sway did not come up; see " + self.log_path)
            time.sleep(0.05)

    @staticmethod
    def _outputs_ready(ipc):
        answer = subprocess.run(["swaymsg", "-r", "-t", "get_outputs"], env=dict(os.environ, SWAYSOCK=ipc),
                                capture_output=True, text=True)
        if answer.returncode != 0:
            return False
        places = {(o.get("name"), o["rect"]["x"], o["rect"]["width"]) for o in json.loads(answer.stdout)}
        return {("HEADLESS-1", 0, 1920), ("HEADLESS-2", 1920, 1280)} <= places

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.directory, True)
