"""A client's input, written from the wire formats: the input packets (an
8-byte header with the big-endian size of what follows and the kind's
little-endian magic, then the kind's record), their legacy form on a plain
control stream (AES-GCM under the launch key, with the input IV), the
gamepad feedback messages the host sends back, and the two stand-ins the
host's test hooks talk to: the recorded uinput devices and a uhid kernel.
"""

import os
import socket
import struct
import threading
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

IDX_INPUT_DATA = 0x0206
IDX_RUMBLE_DATA = 0x010B
IDX_SET_MOTION_EVENT = 0x5501
RUMBLE_MAGIC = 0x00C0FFEE


def _packet(magic, record):
    return struct.pack(">I", 4 + len(record)) + struct.pack("<I", magic) + record


def key_down(virtual_key, modifiers=0):
    return _packet(3, struct.pack("<BHBH", 0, virtual_key, modifiers, 0))


def key_up(virtual_key, modifiers=0):
    return _packet(4, struct.pack("<BHBH", 0, virtual_key, modifiers, 0))


def relative_move(dx, dy):
    return _packet(7, struct.pack(">hh", dx, dy))


def absolute_position(x, y, width, height):
    return _packet(5, struct.pack(">hhhhh", x, y, 0, width, height))


def pad_state(number, active_mask, buttons=0, left_trigger=0, right_trigger=0, sticks=(0, 0, 0, 0)):
    return _packet(0x0C, struct.pack("<HhhHHBBhhhhHHH", 0, number, active_mask, 0, buttons & 0xFFFF, left_trigger,
                                     right_trigger, *sticks, 0, buttons >> 16, 0))


class LegacyInput:
    """Input on a plain control stream: each packet sealed with AES-GCM under
    the launch key. The IV starts as the key id (big-endian) and zeros; a
    sealed message of at least 32 bytes hands its last 16 on as the next IV."""

    def __init__(self, key, key_id):
        self.aes = AESGCM(key)
        self.iv = struct.pack(">I", key_id) + bytes(12)

    def seal(self, packet):
        sealed = self.aes.encrypt(self.iv, packet, None)
        tagged = sealed[-16:] + sealed[:-16]
        if len(tagged) >= 32:
            self.iv = tagged[-16:]
        return struct.pack(">I", len(tagged)) + tagged


def feedback(messages):
    """(type, fields) of the host's gamepad feedback among control messages."""
    found = []
    for message in messages:
        message_type, length = struct.unpack_from("<HH", message)
        payload = message[4:4 + length]
        if message_type == IDX_RUMBLE_DATA:
            magic, pad, low, high = struct.unpack_from("<IHHH", payload)
            if magic == RUMBLE_MAGIC:
                found.append(("rumble", pad, low, high))
        elif message_type == IDX_SET_MOTION_EVENT:
            found.append(("motion",) + struct.unpack_from("<HHB", payload))
    return found


class DeviceRecord:
    """The host's recorded uinput devices: "create<TAB>name",
    "name<TAB>type<TAB>code<TAB>value" per event, "destroy<TAB>name"."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        try:
            with open(self.path, encoding="utf-8") as record:
                return [line.rstrip("\n").split("\t") for line in record if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def events(self, device):
        return [(kind, code, int(value)) for name, kind, code, value in
                (line for line in self.lines() if len(line) == 4) if name == device]

    def key_changes(self, device, codes):
        """(code, value) each time one of `codes` goes down or up. The keyboard
        sends the press of every held key again at a fixed interval, so a
        press of a key already down is its repeat, not a change."""
        held = set()
        changes = []
        for kind, code, value in self.events(device):
            if kind != "EV_KEY" or code not in codes or (value != 0) == (code in held):
                continue
            if value:
                held.add(code)
            else:
                held.discard(code)
            changes.append((code, value))
        return changes

    def wait_for(self, condition, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition(self):
                return True
            time.sleep(0.05)
        return condition(self)


UHID_DESTROY, UHID_OUTPUT, UHID_CREATE2 = 1, 6, 11
UHID_EVENT_SIZE = 4380
UHID_OUTPUT_REPORT = 1


class UhidKernel:
    """Plays /dev/uhid for the host: every device the host makes connects a
    SOCK_SEQPACKET socket here and writes its uhid_event records."""

    def __init__(self, path):
        self.path = path
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.server.bind(path)
        self.server.listen(8)
        self.server.settimeout(0.2)
        self.devices = []  # [connection, records]
        self.lock = threading.Condition()
        self.running = True
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while self.running:
            try:
                connection, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            device = [connection, []]
            with self.lock:
                self.devices.append(device)
            reader = threading.Thread(target=self._read, args=(device,), daemon=True)
            self.threads.append(reader)
            reader.start()

    def _read(self, device):
        connection, records = device
        connection.settimeout(0.2)
        while self.running:
            try:
                record = connection.recv(UHID_EVENT_SIZE)
            except socket.timeout:
                continue
            except OSError:
                return
            if not record:
                return
            with self.lock:
                records.append(record)
                self.lock.notify_all()

    def device_named(self, name, timeout=60):
        """The connection of the live device created with that name."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for connection, records in self.devices:
                    types = [struct.unpack_from("<I", r)[0] for r in records]
                    created = [r for r in records if struct.unpack_from("<I", r)[0] == UHID_CREATE2]
                    if created and UHID_DESTROY not in types and created[0][4:4 + 128].split(b"\0")[0] == name:
                        return connection
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self.lock.wait(remaining)

    @staticmethod
    def send_output_report(connection, report):
        event = struct.pack("<I", UHID_OUTPUT) + report.ljust(4096, b"\0") + struct.pack("<HB", len(report),
                                                                                          UHID_OUTPUT_REPORT)
        connection.send(event.ljust(UHID_EVENT_SIZE, b"\0"))

    def close(self):
        self.running = False
        self.server.close()
        for thread in self.threads:
            thread.join(2)
        for connection, _ in self.devices:
            connection.close()
        if os.path.exists(self.path):
            os.unlink(self.path)
