"""Starts and stops a host program for end-to-end tests and watches its output."""

import functools
import os
import random
import signal
import socket
import ssl
import subprocess
import threading
import time

# The host binds TCP base - 5 (pairing HTTPS), base (pairing HTTP), base + 1
# (web UI) and base + 21 (RTSP), and UDP base + 9, 10 and 11 (video, control
# and audio), some of them only once a stream starts.
HOST_TCP_OFFSETS = (-5, 0, 1, 21)
HOST_UDP_OFFSETS = (9, 10, 11)
# How long a started host may take to report itself ready.
READY_TIMEOUT = 300
# Bases 10005 .. 32715 in steps of 30, so that two bases never share a port,
# and below the ephemeral range clients take their ports from. The C++ tests
# pick from the same bases and claim them under the same names.
BASES = range(10005, 32716, 30)
# What the host says when another program holds one of its ports.
PORT_TAKEN_TEXTS = ("Address already in use", "Cannot acquire host singleton")
# Started through this, a host is killed by the kernel when the thread that
# started it ends: also when the test is killed outright (a ctest time-out).
ENDS_WITH_ITS_STARTER = ["setpriv", "--pdeathsig", "KILL", "--"]


def running(pid):
    """Whether the process is there and not a zombie waiting to be reaped."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def ending_with_its_starter(command, environment=None):
    """The command through ENDS_WITH_ITS_STARTER and the environment to start
    it in: a library the command preloads reaches it through env, since the
    preload of a sanitizer build crashes setpriv itself."""
    environment = dict(os.environ if environment is None else environment)
    preload = environment.pop("LD_PRELOAD", None)
    if preload is None:
        return ENDS_WITH_ITS_STARTER + command, environment
    return ENDS_WITH_ITS_STARTER + ["env", "LD_PRELOAD=" + preload] + command, environment

_claims = []


def port_free(port, kind=socket.SOCK_STREAM):
    """Whether a socket of the kind binds the port of 0.0.0.0 as the host's would."""
    with socket.socket(socket.AF_INET, kind) as probe:
        if kind == socket.SOCK_STREAM:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", port))
            if kind == socket.SOCK_STREAM:
                probe.listen(1)
            return True
        except OSError:
            return False


def udp_port_free(port):
    return port_free(port, socket.SOCK_DGRAM)


def _claim(base):
    """A socket that holds the base while it is open, so that a test running
    beside it skips the base even before a host binds its ports; None when
    another test holds it."""
    claim = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        claim.bind("\0veltrane-test-base-port:%d" % base)
    except OSError:
        claim.close()
        return None
    return claim


def free_base_port():
    """A base port whose every host port is free and that no other test holds;
    held for the rest of this process."""
    start = random.randrange(len(BASES))
    for index in range(len(BASES)):
        base = BASES[(start + index) % len(BASES)]
        # Claimed before the probe: a probe holds the ports for a moment and
        # would keep the host of the test that holds the base off them.
        claim = _claim(base)
        if claim is None:
            continue
        if (all(port_free(base + offset) for offset in HOST_TCP_OFFSETS)
                and all(udp_port_free(base + offset) for offset in HOST_UDP_OFFSETS)):
            _claims.append(claim)
            return base
        claim.close()
    raise RuntimeError("no free base port")


def listening(port, pid="self"):
    """Whether a TCP socket listens on the port in the network namespace of
    process `pid`. Looked up in the kernel's tables, not connected to: a
    probe connection still waiting to be accepted by the RTSP server when a
    test raises its launch would take the launch."""
    for table in ("/proc/%s/net/tcp" % pid, "/proc/%s/net/tcp6" % pid):
        try:
            with open(table) as rows:
                for row in rows.readlines()[1:]:
                    fields = row.split()
                    if fields[1].endswith(":%04X" % port) and fields[3] == "0A":
                        return True
        except OSError:
            pass  # no IPv6 table, or a process that has just ended
    return False


def whole_host_ports(base):
    """The TCP ports the host program listens on from its start: a host that
    listens on them all will not exit later for want of one."""
    return [base + offset for offset in HOST_TCP_OFFSETS]


class PortTaken(RuntimeError):
    """The host could not bind one of its ports."""


def start_on_free_ports(make_host, base=None, attempts=5):
    """Starts the HostProcess that make_host(base) builds on `base` (one this
    process claimed before) or else a free base port; returns (base, host). A
    program that claims nothing may still take a port between the probe and
    the host's bind: a host that reports a port in use is started again on
    another base. Any other failure, or a port in use in every attempt, is
    raised."""
    for attempt in range(attempts):
        if base is None or attempt > 0:
            base = free_base_port()
        try:
            return base, make_host(base).start()
        except PortTaken:
            if attempt == attempts - 1:
                raise
    raise AssertionError("unreachable")


class HostProcess:
    """One host program; start it from a thread that outlives it, such as the
    test's main thread (ENDS_WITH_ITS_STARTER)."""

    def __init__(self, command, ports, start_timeout=120, environment=None, read_rate=None, read_limit=None,
                 output_path=None, session_of_its_own=False):
        self.command = command
        self.environment = environment
        self.ports = ports
        self.start_timeout = start_timeout
        # Bytes a second the host's output is read at, as a slow console
        # would: None reads it as it comes, 0 stops reading until the host
        # has ended. May change while the host runs.
        self.read_rate = read_rate
        # Bytes read before the reader closes its end of the pipe, as a
        # pager that is quit or `head -c` would; None reads to the end.
        self.read_limit = read_limit
        # A file the host's standard output and error are appended to, as
        # with `>>`, instead of a pipe; `output` is what it added.
        self.output_path = output_path
        # The host leads a session of its own with no terminal, as a service does.
        self.session_of_its_own = session_of_its_own
        self.output = ""
        self._changed = threading.Condition()
        self.process = None

    def start(self):
        self.output = ""
        command, environment = ending_with_its_starter(self.command, self.environment)
        output = open(self.output_path, "ab") if self.output_path else None
        held = output.tell() if output else 0  # what the file held before the host
        try:
            self.process = subprocess.Popen(
                command, stdin=subprocess.PIPE, stdout=output or subprocess.PIPE, stderr=subprocess.STDOUT, bufsize=0,
                env=environment, start_new_session=self.session_of_its_own)
        finally:
            if output:
                output.close()
        reading = self._read_output if output is None else functools.partial(self._read_output_file, held)
        self._reader = threading.Thread(target=reading, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + self.start_timeout
        for port in self.ports:
            # The host's own tables: it may run in a network namespace of its own.
            while not listening(port, self.process.pid):
                if self.process.poll() is not None:
                    self._exited()
                if time.monotonic() > deadline:
                    self._abandon()
                    raise RuntimeError("host did not listen on %d within %d s:\n%s" %
                                       (port, self.start_timeout, self.output))
                time.sleep(0.05)
        if self.process.poll() is not None:
            self._exited()  # another program answered on a port the host could not bind
        return self

    def _exited(self):
        self._abandon()  # collects the output up to the exit
        taken = any(text in self.output for text in PORT_TAKEN_TEXTS)
        raise (PortTaken if taken else RuntimeError)("host exited with %d:\n%s" % (self.process.returncode, self.output))

    def _abandon(self):
        """Ends a host whose start failed; the caller never gets to stop it."""
        try:
            self.stop()
        except subprocess.TimeoutExpired:
            pass

    def _read_output(self):
        while True:
            rate = self.read_rate
            if rate is not None and self.process.poll() is None:
                if rate == 0:
                    time.sleep(0.05)
                    continue
                started = time.monotonic()
                chunk = self.process.stdout.read(max(1, min(4096, rate // 20)))
                time.sleep(max(0.0, len(chunk) / rate - (time.monotonic() - started)))
            else:
                chunk = self.process.stdout.read(4096)
            if self.read_limit is not None:
                chunk = chunk[:max(0, self.read_limit - len(self.output))]
            if not chunk:
                break
            with self._changed:
                self.output += chunk.decode(errors="replace")
                self._changed.notify_all()
            if self.read_limit is not None and len(self.output) >= self.read_limit:
                self.process.stdout.close()
                break

    def _read_output_file(self, offset):
        with open(self.output_path, "rb") as output:
            output.seek(offset)
            while True:
                ended = self.process.poll() is not None
                chunk = output.read(65536)
                if chunk:
                    with self._changed:
                        self.output += chunk.decode(errors="replace")
                        self._changed.notify_all()
                elif ended:
                    return
                else:
                    time.sleep(0.02)

    def wait_until_ready(self, client, timeout=READY_TIMEOUT):
        """Waits until the host answers `client`'s "/serverinfo" with anything
        but 503: the listeners come up before the host reports itself ready,
        and its encoder probe alone can take a minute in a sanitised build on
        a busy machine."""
        deadline = time.monotonic() + timeout
        while client.get("/serverinfo").status == 503:
            if self.process.poll() is not None:
                self._exited()
            if time.monotonic() > deadline:
                raise TimeoutError("host never became ready within %d s:\n%s" % (timeout, self.output))
            time.sleep(0.1)

    def wait_for(self, text, timeout=120, after=0):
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
            if self.process.stdout:
                self.process.stdout.close()
        return self.process.returncode

    def __enter__(self):
        return self.start()

    def __exit__(self, *exception):
        self.stop()


def rss_bytes(pid):
    """The resident set of a process, from /proc."""
    with open("/proc/%d/status" % pid, encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS for %d" % pid)


def thread_sanitised(pid):
    """Whether the process runs under ThreadSanitizer, which is too slow for a
    flood to outrun anything and whose allocator keeps what it freed."""
    with open("/proc/%d/maps" % pid) as maps:
        return "libtsan" in maps.read()


class RssProbe:
    """The largest resident set a process reaches while the `with` block
    runs, sampled every few milliseconds; `growth` is that peak less the
    resident set at the start."""

    def __init__(self, pid):
        self.pid = pid
        self.thread_sanitised = thread_sanitised(pid)
        self.start = self.peak = rss_bytes(pid)
        self._done = threading.Event()
        self._sampler = threading.Thread(target=self._sample, daemon=True)

    def _sample(self):
        while not self._done.wait(0.005):
            try:
                self.peak = max(self.peak, rss_bytes(self.pid))
            except (OSError, RuntimeError):
                return  # the process is gone: the test sees that itself

    @property
    def growth(self):
        return self.peak - self.start

    def __enter__(self):
        self._sampler.start()
        return self

    def __exit__(self, *exception):
        self._done.set()
        self._sampler.join()
        try:
            self.peak = max(self.peak, rss_bytes(self.pid))
        except (OSError, RuntimeError):
            pass


def assert_growth_below(test, probe, limit, context=""):
    """`test` checks, as a subtest of its own, that the process of `probe`
    grew by less than `limit` bytes; `context` ends the failure message. Not
    under ThreadSanitizer: its allocator keeps what the host freed, and the
    first time its runtime symbolizes a stack, for any race it sees,
    suppressed ones too (a suppression is matched against the symbolized
    stack), it reads the program's debug information into memory, over a
    hundred MiB for this tree's programs, at whatever moment the race came."""
    with test.subTest("memory stays bounded"):
        if probe.thread_sanitised:
            test.skipTest("ThreadSanitizer's allocator and symbolizer hold memory the host does not")
        test.assertLess(probe.growth, limit, "the host grew by %d MiB%s" % (probe.growth >> 20, context))


def small_quarantine():
    """The environment a host gets whose memory a test measures:
    AddressSanitizer keeps freed memory resident in its quarantine (256 MiB
    by default), which is memory the program no longer holds."""
    options = os.environ.get("ASAN_OPTIONS", "")
    return {"ASAN_OPTIONS": (options + ":" if options else "") + "quarantine_size_mb=4"}
