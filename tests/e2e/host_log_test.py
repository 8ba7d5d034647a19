"""The host's log against strangers: unauthenticated pairing starts and
asset requests carrying long texts leave clipped lines in a log that stays
within its bound on disk (the crash handler and the web UI's log page still
working on it), a log the disk refused (a small full tmpfs) is written
again once the disk has room, and a console that reads slowly or not at all
neither starves the log file nor makes the host grow or ignore SIGTERM.

Runs the host named by VELTRANE_HOST.
"""

import collections
import contextlib
import errno
import functools
import http.client
import os
import re
import select
import signal
import socket
import ssl
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from host_process import RssProbe, assert_growth_below, small_quarantine  # noqa: E402
from web_host import NOBODY, WebHost, run_as_nobody  # noqa: E402

# The log file's bound for these hosts, small so that a flood passes it
# many times over; the host's own is 8 MiB.
LIMIT = 64 * 1024
LONG = 60000
LOGIN = ("dana", "pass word")
LINE_START = re.compile(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]: ")


def uniqueid(number):
    return "%06d" % number + "P" * (LONG - 6)


def long_asset_path(number):
    """Outside the asset directory, as long as a path on disk may be, in
    components a file system takes."""
    return "/assets/../%06d/" % number + "/".join(["a" * 200] * 15)


def pairing_start(port, unique_id):
    """An unauthenticated PIN pairing start, left waiting for its PIN."""
    query = "uniqueid=%s&devicename=flood&updateState=1&phrase=getservercert&salt=%s&clientcert=%s" % (
        unique_id, "00" * 16, "00" * 8)
    connection = socket.create_connection(("127.0.0.1", port), timeout=30)
    connection.sendall(("GET /pair?%s HTTP/1.1\r\nHost: veltrane\r\n\r\n" % query).encode())
    return connection


def wait_until_released(connections, left_waiting, timeout=120):
    """Waits until the host has ended all but `left_waiting` of these pairing
    starts' connections. It ends a start's connection unanswered once a newer
    start from the same address has taken its place, right after logging
    that."""
    waiting = list(connections)
    deadline = time.monotonic() + timeout
    while len(waiting) > left_waiting:
        remaining = deadline - time.monotonic()
        ready = select.select(waiting, [], [], max(remaining, 0))[0]
        if not ready:
            raise AssertionError("%d pairing starts still waiting after %d s, not %d" % (len(waiting), timeout, left_waiting))
        for connection in ready:
            try:
                ended = not connection.recv(65536)
            except ConnectionError:
                ended = True
            if ended:
                waiting.remove(connection)


class AssetCaller:
    """GET requests to the web UI's assets over one kept-alive connection."""

    def __init__(self, port):
        self.port = port
        self.connection = None

    def get(self, path):
        for attempt in range(2):
            if self.connection is None:
                context = ssl.create_default_context()
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                self.connection = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=60, context=context)
            try:
                self.connection.request("GET", path)
                reply = self.connection.getresponse()
                reply.read()
                if reply.will_close:
                    self.close()
                return reply.status
            except (http.client.HTTPException, OSError):
                self.close()
                if attempt == 1:
                    raise
        raise AssertionError("unreachable")

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None


class UnauthorizedFlood:
    """Threads that each send batches of requests without credentials over
    one kept-alive connection to the web UI, pipelined so that the host's
    line per request ("not authorized") comes as fast as it answers."""

    REQUEST = b"GET /api/apps HTTP/1.1\r\nHost: veltrane\r\n\r\n"
    BATCH, THREADS = 32, 4

    def __init__(self, port):
        self.port = port
        self.answered = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = []

    def start(self):
        self._stop.clear()
        self._threads = [threading.Thread(target=self._send, daemon=True) for _ in range(self.THREADS)]
        for thread in self._threads:
            thread.start()
        return self

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(120)

    def _send(self):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        while not self._stop.is_set():
            try:
                with context.wrap_socket(socket.create_connection(("127.0.0.1", self.port), timeout=60)) as tls:
                    while not self._stop.is_set():
                        tls.sendall(self.REQUEST * self.BATCH)
                        replies = b""
                        while replies.count(b"HTTP/1.1 401 ") < self.BATCH:
                            data = tls.recv(65536)
                            if not data:
                                raise ConnectionError("closed by the host")
                            replies += data
                        with self._lock:
                            self.answered += self.BATCH
            except OSError:
                pass  # the host closed a connection it held long enough: open another


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as source:
            return source.read()
    except FileNotFoundError:
        return ""


class StrangersFloodTheLog(unittest.TestCase):
    ROUNDS, STARTS = 16, 50

    def setUp(self):
        self.host = WebHost(environment={"VELTRANE_TEST_LOG_FILE_LIMIT": str(LIMIT)})
        self.addCleanup(self.host.cleanup)
        self.host.start()
        self.log = os.path.join(self.host.config, "veltrane.log")

    def log_files(self):
        return sorted(name for name in os.listdir(self.host.config) if name.startswith("veltrane.log"))

    def assert_bounded(self, after):
        sizes = {name: os.path.getsize(os.path.join(self.host.config, name)) for name in self.log_files()}
        self.assertTrue(all(size <= LIMIT for size in sizes.values()), "log files %r after %s" % (sizes, after))

    def settle(self, assets):
        """Waits until the line of a request made last is in the log file:
        the host writes in order, so every line logged before it is there
        too. The caller sees first that nothing else is still to be logged."""
        marker = "settled-%s" % os.urandom(4).hex()
        self.assertEqual(assets.get("/assets/../" + marker), 400)
        # The file takes each line before standard output shows it. No line
        # more: one after the marker could start the file anew, and the page
        # would rightly no longer show the marker.
        self.host.process.wait_for(marker + '"')
        return marker

    def test_long_texts_of_strangers_leave_clipped_lines_in_a_bounded_log(self):
        self.host.create_login(*LOGIN)
        assets = AssetCaller(self.host.web_port)
        self.addCleanup(assets.close)
        waiting = collections.deque()
        self.addCleanup(lambda: [connection.close() for connection in waiting])
        # Each start from this address takes the place of the one before;
        # the bounded probe ends the flood at the first size past the bound.
        # The pairing server takes its starts more slowly than the web UI its
        # requests: left alone it falls hundreds of starts behind and logs on
        # long after the flood. Waiting for the host to release the oldest
        # start keeps it a few starts behind at most.
        for flood_round in range(self.ROUNDS):
            for index in range(self.STARTS):
                number = flood_round * self.STARTS + index
                waiting.append(pairing_start(self.host.base_port, uniqueid(number)))
                if len(waiting) > 4:
                    wait_until_released([waiting[0]], 0)
                    waiting.popleft().close()
                self.assertEqual(assets.get(long_asset_path(number)), 400)
            self.assert_bounded("%d pairing starts and asset requests" % ((flood_round + 1) * self.STARTS))
        # Once the host has taken every start, all but the one it took last
        # are released, each right after the line of the start that replaced
        # it: then no line of the flood is still to come, and the marker is
        # the latest line.
        wait_until_released(waiting, 1)
        marker = self.settle(assets)
        self.assert_bounded("the flood")
        self.assertEqual(self.log_files(), ["veltrane.log", "veltrane.log.1"])

        text = read(self.log + ".1") + read(self.log)
        replaced = re.findall(r"Info: Pairing of \[(.*)\] replaced by a newer one from the same address\n", text)
        asked = re.findall(r'Warning: Someone requested a path "(.*)" that is outside the assets folder\n', text)
        self.assertGreater(len(replaced), 20)
        self.assertGreater(len(asked), 20)
        for clipped in replaced:
            self.assertRegex(clipped, r"^\d{6}P{122}\.\.\. \(cut from 60000 bytes\)$")
        for clipped in asked:
            if "settled-" not in clipped:
                self.assertRegex(clipped, r"^/.{122,128}\.\.\. \(cut from \d{4} bytes\)$")

        # The log page shows the file as it is now.
        page = self.host.client(login=LOGIN).get("/api/logs")
        self.assertEqual(page.status, 200)
        self.assertTrue(marker.encode() in page.body, "the log page does not show the latest lines")
        self.assertLessEqual(len(page.body), LIMIT)

        # The crash handler writes into the file that the log goes on in.
        self.host.process.process.send_signal(signal.SIGSEGV)
        self.host.process.process.wait(60)
        self.assertTrue("Error: SIGSEGV caught" in read(self.log), "the crash handler's lines are not in the log")


class ALogThatTurnsOverOften(unittest.TestCase):
    """A bound so small that a flood of strangers turns the log over many
    times a second, while its owner looks at the file and the web UI's log
    page is read: the file is there at every moment, never empty, and the
    page always shows lines."""

    SMALL_LIMIT = 4096
    SECONDS = 8

    def test_the_log_is_there_at_every_moment_of_a_turnover(self):
        host = WebHost(environment={"VELTRANE_TEST_LOG_FILE_LIMIT": str(self.SMALL_LIMIT)})
        self.addCleanup(host.cleanup)
        host.start()
        host.create_login(*LOGIN)
        log = os.path.join(host.config, "veltrane.log")
        pages = []

        def read_pages(until):
            web = host.client(login=LOGIN)
            while time.monotonic() < until:
                page = web.get("/api/logs")
                pages.append((page.status, len(page.body)))

        flood = UnauthorizedFlood(host.web_port).start()
        self.addCleanup(flood.stop)
        until = time.monotonic() + self.SECONDS
        reader = threading.Thread(target=read_pages, args=(until,))
        reader.start()
        looks, missing, empty = 0, 0, 0
        while time.monotonic() < until:
            looks += 1
            try:
                empty += os.stat(log).st_size == 0
            except FileNotFoundError:
                missing += 1
        reader.join(60)
        flood.stop()

        self.assertGreater(flood.answered * 40, 20 * self.SMALL_LIMIT, "too few lines to turn the log over often")
        self.assertEqual((missing, empty), (0, 0), "veltrane.log missing or empty at some of %d looks" % looks)
        self.assertTrue(pages)
        self.assertEqual([page for page in pages if page[0] != 200 or page[1] == 0], [],
                         "log pages not 200 or empty, of %d" % len(pages))


class NumberedLines(unittest.TestCase):
    """A host whose log turns over at `limit`, and numbered lines to fill it
    with: requests for assets outside their folder, about 130 bytes a line."""

    limit = LIMIT

    def setUp(self):
        self.new_host()

    def new_host(self):
        self.host = WebHost(environment={"VELTRANE_TEST_LOG_FILE_LIMIT": str(self.limit)})
        self.addCleanup(self.host.cleanup)
        self.log = os.path.join(self.host.config, "veltrane.log")

    def start(self):
        self.host.start()
        self.host.create_login(*LOGIN)
        self.assets = AssetCaller(self.host.web_port)
        self.addCleanup(self.assets.close)

    def logged(self, name, timeout=120):
        """A line of the web UI's; once standard output shows it, a log file has it."""
        self.assertEqual(self.assets.get("/assets/../" + name), 400)
        self.host.process.wait_for(name + '"', timeout=timeout)

    def fill(self, bounds, prefix="line", timeout=120):
        """Some `bounds` bounds' worth of numbered lines, the last one seen
        logged; its number."""
        last = bounds * self.limit // 130 - 1
        for number in range(last):
            self.assertEqual(self.assets.get("/assets/../%s-%06d" % (prefix, number)), 400)
        self.logged("%s-%06d" % (prefix, last), timeout)
        return last


class ALogWhereNoHardLinkIsMade(NumberedLines):
    """Where the log's full file cannot get a second name, as on exFAT or FAT
    (an SD card or a USB stick as log_path), a turnover moves it to
    veltrane.log.1 by name instead; the same holds for a log removed by hand
    while the host runs, which the next turnover puts back."""

    def test_the_full_file_keeps_its_lines_when_the_hidden_name_is_a_directory(self):
        # Left by hand, say: the start's clean-up does not remove a directory.
        taken = os.path.join(self.host.config, ".veltrane.log.old")
        os.makedirs(taken)
        self.start()
        last = self.fill(10)

        self.assertTrue(os.path.isdir(taken))
        self.assertTrue(os.path.exists(self.log + ".1"), "no veltrane.log.1 after some ten turnovers")
        older = read(self.log + ".1")
        self.assertGreater(len(older), LIMIT - 1024, "veltrane.log.1 is not a full file")
        kept = [int(number) for number in re.findall(r'line-(\d{6})"', older + read(self.log))]
        self.assertEqual(kept[-1], last)
        self.assertEqual(kept, list(range(kept[0], last + 1)), "lines missing from the last ones")

    def test_a_log_removed_by_hand_is_back_after_the_next_turnover(self):
        self.start()
        os.remove(self.log)
        for number in range(3 * LIMIT // 130):
            self.assertEqual(self.assets.get("/assets/../after-removal-%06d" % number), 400)
            if os.path.exists(self.log):
                break
        self.logged("marker-after-removal")
        self.assertTrue(os.path.exists(self.log), "veltrane.log not back after two turnovers' worth of lines")
        page = self.host.client(login=LOGIN).get("/api/logs")
        self.assertEqual(page.status, 200)
        self.assertIn(b"marker-after-removal", page.body)


class FifoReader(threading.Thread):
    """Reads a FIFO, opened before the host opens it, until close(). A
    writer of its own keeps it from reading the end before the host writes."""

    def __init__(self, path):
        super().__init__(daemon=True)
        os.mkfifo(path)
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(self.fd, True)
        self.own_writer = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        self.text = b""
        self._changed = threading.Condition()
        self.start()

    def close(self):
        """Once the host has ended, the reader reads the end."""
        os.close(self.own_writer)
        self.join(30)
        os.close(self.fd)

    def run(self):
        while data := os.read(self.fd, 65536):
            with self._changed:
                self.text += data
                self._changed.notify_all()

    def wait_for(self, text, timeout=60):
        with self._changed:
            if not self._changed.wait_for(lambda: text.encode() in self.text, timeout):
                raise AssertionError("%r never came through the FIFO" % text)


def what_stands_at(path, status=None):
    """The kind of the entry at `path` itself (a link is not followed), its
    device numbers and its inode."""
    status = status or os.lstat(path)
    kinds = {stat.S_IFREG: "a regular file", stat.S_IFCHR: "a character device", stat.S_IFIFO: "a FIFO",
             stat.S_IFLNK: "a symbolic link", stat.S_IFDIR: "a directory"}
    kind = kinds.get(stat.S_IFMT(status.st_mode), "something else")
    if stat.S_ISCHR(status.st_mode):
        kind += " %d:%d" % (os.major(status.st_rdev), os.minor(status.st_rdev))
    return "%s, inode %d" % (kind, status.st_ino)


class ALogPathThatIsNoRegularFile(NumberedLines):
    """log_path naming what is not a file of the host's own, with some seven
    bounds' worth of lines, the host as root: a device as /dev/null is, a
    FIFO a log collector reads, a link to /dev/stdout's /proc/self/fd/1, a
    link to a log kept elsewhere. Each stays what it was and nothing is made
    beside it; the lines reach what it names, to the last, and a linked
    file is bounded beside itself."""

    limit = 16 * 1024

    def test_each_kind_stays_what_it_was(self):
        def device(path):
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
            return lambda marker: None

        def fifo(path):
            reader = FifoReader(path)

            def got_the_last_line(marker):
                reader.wait_for(marker)
                self.host.stop()
                reader.close()
            return got_the_last_line

        def link_to_stdout(path):
            os.symlink("/proc/self/fd/1", path)
            return lambda marker: None

        def link_elsewhere(path):
            elsewhere = os.path.join(self.host.root, "var-log")
            os.makedirs(elsewhere)
            os.symlink(os.path.join(elsewhere, "kept.log"), path)

            def bounded_beside_its_file(marker):
                self.assertEqual(sorted(os.listdir(elsewhere)), ["kept.log", "kept.log.1"])
                self.assertIn(marker, read(os.path.join(elsewhere, "kept.log")))
                for name in os.listdir(elsewhere):
                    self.assertLessEqual(os.path.getsize(os.path.join(elsewhere, name)), self.limit)
            return bounded_beside_its_file

        cases = {"a device 1:3": device, "a FIFO with a reader": fifo, "a link to /proc/self/fd/1": link_to_stdout,
                 "a link to a file elsewhere": link_elsewhere}
        for case, make in cases.items():
            with self.subTest(case):
                self.new_host()
                folder = os.path.join(self.host.root, "log-folder")
                os.makedirs(folder)
                path = self.host.settings["log_path"] = os.path.join(folder, "veltrane.log")
                check_what_it_names = make(path)
                before = os.lstat(path)
                self.start()
                marker = "line-%06d" % self.fill(7)
                self.assertEqual(what_stands_at(path), what_stands_at(path, before))
                self.assertEqual(os.listdir(folder), ["veltrane.log"], "made beside the log")
                check_what_it_names(marker)
                self.host.cleanup()


class AFifoAtAHiddenName(NumberedLines):
    """A FIFO nobody reads made at the hidden name of a turnover's new file
    while the host runs: the log is written on, and SIGTERM ends the host."""

    def test_the_log_goes_on_and_the_host_stops(self):
        self.start()
        os.mkfifo(os.path.join(self.host.config, ".veltrane.log.new"))
        last = self.fill(3, timeout=60)
        self.assertTrue(what_stands_at(self.log).startswith("a regular file"))
        self.assertIn("line-%06d" % last, read(self.log + ".1") + read(self.log))
        process = self.host.process.process
        process.send_signal(signal.SIGTERM)
        try:
            self.assertEqual(process.wait(15), 0)
        except subprocess.TimeoutExpired:
            process.kill()
            self.fail("the host was still running 15 s after SIGTERM")


class ALogThatCannotKeepItsFullFile(NumberedLines):
    """Set-ups where no full file can become veltrane.log.1: the log is
    emptied in place, keeping its bound, and says why once."""

    limit = 16 * 1024
    LOST = re.compile(r"Warning: The log could not keep its full file as \[([^]]*)\]: (.*)\. Until it can, the lines "
                      r"of each full log are lost\n")

    def assert_told_once(self, older, reason, log):
        last = self.fill(7)
        self.assertEqual(self.LOST.findall(self.host.process.output), [(older, reason)])
        self.assertLessEqual(os.path.getsize(log), self.limit)
        text = read(log)
        self.assertIn("line-%06d" % last, text)
        # The file, emptied many times over, says why its earlier lines are gone.
        self.assertEqual(self.LOST.findall(text), [(older, reason)])

    def test_veltrane_log_1_a_directory(self):
        os.makedirs(self.log + ".1")
        self.start()
        self.assert_told_once(self.log + ".1", "Is a directory", self.log)
        self.assertTrue(os.path.isdir(self.log + ".1"))

    def test_a_folder_the_host_cannot_write(self):
        # As an admin-made /var/log/veltrane.log given to the host's user.
        run_as_nobody(self.host)
        folder = os.path.join(self.host.root, "var-log")
        os.makedirs(folder)
        log = os.path.join(folder, "veltrane.log")
        with open(log, "w"):
            pass
        os.chown(log, NOBODY, NOBODY)
        self.host.settings["log_path"] = log
        self.start()
        self.assert_told_once(log + ".1", "the folder [%s]: Permission denied" % folder, log)
        self.assertEqual(os.listdir(folder), ["veltrane.log"])


def controlling_terminal(pid):
    """The device number of the process's controlling terminal, 0 for none."""
    with open("/proc/%d/stat" % pid) as status:
        return int(status.read().rsplit(")", 1)[1].split()[4])


def drain(fd):
    """Reads the descriptor until it is closed or fails."""
    try:
        while os.read(fd, 65536):
            pass
    except OSError:
        pass


class WhatALogPathNames(NumberedLines):
    """log_path naming what a user may name, with some bounds' worth of
    lines: a FIFO whose collector is paused, a terminal, standard output as
    a pipe and as a file appended to, and what cannot be opened. The log
    never holds up the console or the stop, never becomes the host's
    terminal, writes standard output's own file once and leaves it whole,
    and says why it cannot be opened."""

    limit = 16 * 1024
    EXIT_LIMIT = 15
    FORCED_EXIT = 10

    def test_each_gets_what_a_user_expects(self):
        cases = {
            "a FIFO whose reader is stopped": self.a_fifo_whose_reader_stops,
            "a FIFO whose reader is stopped, and a shutdown that hangs":
                functools.partial(self.a_fifo_whose_reader_stops, hung_shutdown=True),
            "a terminal, the host a service with none": self.a_terminal,
            "/dev/stdout, a pipe": self.standard_output_a_pipe,
            "/dev/stdout, a file appended to": self.standard_output_a_file,
            "a directory": functools.partial(self.cannot_be_opened, lambda folder: folder, "Is a directory"),
            # A missing folder of log_path itself is made as the settings are read.
            "a link into a missing folder": functools.partial(self.cannot_be_opened, self.link_into_a_missing_folder,
                                                              "No such file or directory"),
        }
        for case, check in cases.items():
            with self.subTest(case):
                self.new_host()
                self.folder = os.path.join(self.host.root, "log-folder")
                os.makedirs(self.folder)
                check()
                self.host.cleanup()

    def a_fifo_whose_reader_stops(self, hung_shutdown=False):
        path = self.host.settings["log_path"] = os.path.join(self.folder, "veltrane.log")
        os.mkfifo(path)
        collector = subprocess.Popen(["cat", path], stdout=subprocess.DEVNULL)
        self.addCleanup(collector.wait, 30)
        self.addCleanup(collector.kill)
        if hung_shutdown:
            self.host.environment["VELTRANE_TEST_BLOCK_SHUTDOWN_MS"] = "60000"
        self.start()
        # Paused, as a hung log collector is: more lines follow than a FIFO
        # holds, the last of them on the console.
        collector.send_signal(signal.SIGSTOP)
        self.fill(7)
        process = self.host.process.process
        process.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        try:
            code = process.wait(self.EXIT_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail("the host was still running %d s after SIGTERM" % self.EXIT_LIMIT)
        if hung_shutdown:
            self.assertEqual(code, -signal.SIGTRAP)
            self.assertGreaterEqual(time.monotonic() - signalled, self.FORCED_EXIT)
            self.host.process.wait_for("Forcing shutdown", timeout=10)
        else:
            self.assertEqual(code, 0)

    def a_terminal(self):
        master, terminal = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, terminal)
        threading.Thread(target=drain, args=(master,), daemon=True).start()
        self.host.settings["log_path"] = os.ttyname(terminal)
        self.host.session_of_its_own = True
        self.start()
        self.logged("before-the-log-page")
        self.assertEqual(self.host.client(login=LOGIN).get("/api/logs").status, 200)
        self.assertEqual(controlling_terminal(self.host.process.process.pid), 0,
                         "the log page made the terminal the host's own")

    def standard_output_a_pipe(self):
        self.host.settings["log_path"] = "/dev/stdout"
        self.start()
        self.logged("once-on-the-console")
        self.logged("after-it")
        self.assertEqual(self.host.process.output.count('once-on-the-console"'), 1)

    def standard_output_a_file(self):
        output = os.path.join(self.folder, "host-output.log")
        with open(output, "w", encoding="utf-8") as earlier:
            earlier.write("line from before the host\n")
        self.host.output_path = output
        self.host.settings["log_path"] = "/dev/stdout"
        self.start()
        last = self.fill(7)
        self.logged("after-the-lines")
        descriptors = "/proc/%d/fd" % self.host.process.process.pid
        deleted = []
        for name in os.listdir(descriptors):
            with contextlib.suppress(OSError):
                target = os.readlink(os.path.join(descriptors, name))
                if target.startswith(self.folder) and target.endswith(" (deleted)"):
                    deleted.append(target)
        self.assertEqual(deleted, [], "the host writes files it removed")
        text = read(output)
        self.assertTrue(text.startswith("line from before the host\n"), text[:300])
        self.assertEqual(text.count('line-%06d"' % last), 1)
        self.assertEqual(os.listdir(self.folder), ["host-output.log"], "made beside the output")

    @staticmethod
    def link_into_a_missing_folder(folder):
        """As a log kept on a mount that is not there."""
        link = os.path.join(folder, "veltrane.log")
        os.symlink(os.path.join(folder, "unmounted", "veltrane.log"), link)
        return link

    def cannot_be_opened(self, path_in, reason):
        path = self.host.settings["log_path"] = path_in(self.folder)
        self.start()
        self.host.process.wait_for("Warning: Couldn't open the log file [%s]: %s. The log goes to standard output only\n"
                                   % (path, reason), timeout=30)
        self.logged("on-the-console-alone")


class LogOnAFullDisk(unittest.TestCase):
    def test_the_log_is_written_again_once_the_disk_has_room(self):
        host = WebHost()
        self.addCleanup(host.cleanup)
        disk = os.path.join(host.root, "log-disk")
        os.makedirs(disk)
        host.settings["log_path"] = os.path.join(disk, "veltrane.log")
        # A small tmpfs for the log, in a mount namespace of the host's own.
        host.command_prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                               'mount -t tmpfs -o size=256k tmpfs "$0" && exec "$@"', disk]
        host.start()
        # The host's own view of its disk, from outside its mount namespace.
        view = "/proc/%d/root%s" % (host.process.process.pid, disk)
        log = os.path.join(view, "veltrane.log")
        self.assertTrue("Starting main loop" in read(log), "no log on the small disk")

        filler = os.path.join(view, "filler")
        with open(filler, "wb", buffering=0) as out:
            with self.assertRaises(OSError) as full:
                while True:
                    out.write(bytes(4096))
        self.assertEqual(full.exception.errno, errno.ENOSPC)

        assets = AssetCaller(host.web_port)
        self.addCleanup(assets.close)

        def logged(name):
            """A line of the web UI's, seen on standard output; the one after
            it there means it went to the file as well, if the disk took it."""
            self.assertEqual(assets.get("/assets/../" + name), 400)
            host.process.wait_for(name + '"')

        for number in range(100):
            logged("refused-%03d" % number)
        logged("refused-end")
        text = read(log)
        self.assertFalse("refused-099" in text, "the full disk took every line")

        os.remove(filler)
        logged("resumed-000")
        logged("resumed-001")
        text = read(log)
        self.assertTrue('resumed-000"' in text, "the log stayed silent after the disk had room again")
        for line in text.splitlines():
            self.assertLessEqual(len(LINE_START.findall(line)), 1, "lines run together: %r" % line)


class ASlowConsole(unittest.TestCase):
    """The host's standard output read at 20 KB/s, then not at all, while
    strangers make it log about 2000 lines a second: before, every line
    waited in memory for the console (the host grew without end), the log
    file got only what the console had taken, and SIGTERM left the host
    running for minutes."""

    READ_RATE = 20 * 1024
    SLOW_SECONDS, STOPPED_SECONDS = 40, 5
    # Well above what the host needs under this flood (about 10 MiB), well
    # below what lines kept for the console took (1 to 2 MiB a second).
    GROWTH_LIMIT = 48 * 1024 * 1024
    EXIT_LIMIT = 15
    NOT_SHOWN = re.compile(r"Warning: \[(\d+)\] log lines were not shown here: standard output fell behind; "
                           r"the log file \[.*veltrane\.log\] has them\n")

    def setUp(self):
        # A bound the flood does not reach: the file must hold every line.
        environment = dict(small_quarantine(), VELTRANE_TEST_LOG_FILE_LIMIT=str(1 << 30))
        self.host = WebHost(environment=environment)
        self.host.read_rate = self.READ_RATE
        self.addCleanup(self.host.cleanup)
        self.host.start()
        self.host.create_login(*LOGIN)
        self.log = os.path.join(self.host.config, "veltrane.log")
        self.flood = UnauthorizedFlood(self.host.web_port)
        self.addCleanup(self.flood.stop)

    def flood_for(self, seconds, probe):
        """Floods the host for `seconds`, or until its growth has passed the limit."""
        self.flood.start()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and probe.growth <= self.GROWTH_LIMIT:
            time.sleep(0.2)
        self.flood.stop()

    def lines_in_file(self):
        return read(self.log).count("] -- not authorized\n")

    def test_a_slow_console_holds_up_neither_the_log_file_nor_the_host(self):
        process = self.host.process
        with RssProbe(process.process.pid) as probe:
            self.flood_for(self.SLOW_SECONDS, probe)
            answered = self.flood.answered
            with self.subTest("the log file keeps up"):
                deadline = time.monotonic() + 30
                while self.lines_in_file() < answered and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertGreaterEqual(self.lines_in_file(), answered,
                                        "the log file lags %d requests answered" % answered)

            with self.subTest("the console says what it left out"):
                if probe.thread_sanitised:
                    self.skipTest("under ThreadSanitizer the host logs too slowly to outrun its console")
                try:
                    shown = process.wait_for("log lines were not shown here", timeout=90) > 0
                except TimeoutError:
                    shown = False
                self.assertTrue(shown, "no line on the console told of the lines it left out")
                left_out = [int(count) for count in self.NOT_SHOWN.findall(process.output)]
                self.assertTrue(left_out and all(count > 0 for count in left_out), process.output[-2000:])

            # A console that takes nothing more, such as a terminal paused with Ctrl-S.
            process.read_rate = 0
            self.flood_for(self.STOPPED_SECONDS, probe)
        assert_growth_below(self, probe, self.GROWTH_LIMIT, " over %d requests" % self.flood.answered)

        with self.subTest("SIGTERM ends the host"):
            process.process.send_signal(signal.SIGTERM)
            started = time.monotonic()
            try:
                code = process.process.wait(self.EXIT_LIMIT)
            except subprocess.TimeoutExpired:
                process.process.kill()
                self.fail("the host was still running %d s after SIGTERM" % self.EXIT_LIMIT)
            self.assertEqual(code, 0, "ended after %.1f s, not by its own shutdown" % (time.monotonic() - started))


class AConsoleThatGoes(unittest.TestCase):
    """The host's standard output a pipe whose reader goes after a few
    bytes, as when a pager it was piped into is quit: the host runs on,
    logging to its file, and ends by its own shutdown."""

    def test_the_host_outlives_its_console(self):
        host = WebHost()
        host.read_limit = 200
        self.addCleanup(host.cleanup)
        host.start(wait_ready=False)
        process = host.process.process
        log = os.path.join(host.config, "veltrane.log")
        deadline = time.monotonic() + 120
        while "Info: Starting main loop" not in read(log):
            self.assertIsNone(process.poll(), "the host ended as its console went")
            self.assertLess(time.monotonic(), deadline, "the host never got to its main loop")
            time.sleep(0.1)
        # Before a login exists, a request is sent to the welcome page with a line in the log.
        self.assertEqual(host.client(login=("nobody", "wrong")).get("/api/config").status, 307)
        time.sleep(3)
        self.assertIsNone(process.poll(), "the host ended on a line for its console")
        self.assertIn("-- not authorized", read(log))
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(30), 0)
        self.assertIn("Terminate handler called", read(log))


if __name__ == "__main__":
    unittest.main()
