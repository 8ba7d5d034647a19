"""A client's end of the reliable-UDP control stream, written from the wire format.

Datagram: a big-endian 16-bit peer field (bits 0-11 the receiver's peer id,
0xFFF before the host assigned one; bits 12-13 the session; bit 15: a
16-bit sent time follows), then commands. Every command starts with its
number and flags (0x80 acknowledge requested, 0x40 unsequenced), its channel
and a big-endian reliable sequence number; the host's control messages
travel as reliable sends on channel 0.
"""

import socket
import struct
import time

ACKNOWLEDGE, CONNECT, VERIFY_CONNECT, DISCONNECT, PING = 1, 2, 3, 4, 5
SEND_RELIABLE, SEND_UNRELIABLE, SEND_FRAGMENT, SEND_UNSEQUENCED = 6, 7, 8, 9
FLAG_ACK = 0x80
CONNECTION_CHANNEL = 0xFF

# Command sizes including the 4-byte command header, by command number.
COMMAND_SIZES = {1: 8, 2: 48, 3: 44, 4: 8, 5: 4, 6: 6, 7: 8, 8: 24, 9: 8, 10: 12, 11: 16, 12: 24}
# Offset of the data length field of the commands that carry data.
DATA_LENGTH_AT = {SEND_RELIABLE: 4, SEND_UNRELIABLE: 6, SEND_FRAGMENT: 6, SEND_UNSEQUENCED: 6, 12: 6}


class Command:
    def __init__(self, fixed, data):
        self.fixed = fixed
        self.data = data
        self.number = fixed[0] & 0x0F
        self.wants_ack = bool(fixed[0] & FLAG_ACK)
        self.channel = fixed[1]
        self.reliable = struct.unpack_from(">H", fixed, 2)[0]


def parse(datagram):
    """(sent time or None, commands); a command that does not fit ends the list."""
    if len(datagram) < 2:
        return None, []
    field = struct.unpack_from(">H", datagram)[0]
    at, sent_time = 2, None
    if field & 0x8000:
        sent_time = struct.unpack_from(">H", datagram, 2)[0]
        at = 4
    commands = []
    while at + 4 <= len(datagram):
        number = datagram[at] & 0x0F
        size = COMMAND_SIZES.get(number)
        if size is None or at + size > len(datagram):
            break
        fixed = datagram[at:at + size]
        at += size
        length = struct.unpack_from(">H", fixed, DATA_LENGTH_AT[number])[0] if number in DATA_LENGTH_AT else 0
        if at + length > len(datagram):
            break
        commands.append(Command(fixed, datagram[at:at + length]))
        at += length
    return sent_time, commands


def _head(byte, channel, reliable):
    return struct.pack(">BBH", byte, channel, reliable)


def datagram(peer_id, session, commands, sent_time=None):
    """A datagram for a peer id and session, as any sender may forge one."""
    field = peer_id | session << 12 | (0x8000 if sent_time is not None else 0)
    header = struct.pack(">H", field) + (struct.pack(">H", sent_time & 0xFFFF) if sent_time is not None else b"")
    return header + b"".join(commands)


def disconnect_command(acknowledged):
    return _head(DISCONNECT | (FLAG_ACK if acknowledged else 0x40), CONNECTION_CHANNEL, 1) + struct.pack(">I", 0)


def connect_command(connect_id, connect_data):
    return _head(CONNECT | FLAG_ACK, CONNECTION_CHANNEL, 1) + struct.pack(
        ">HBBIIIIIIIIII", 1, 0xFF, 0xFF, 1400, 32768, 1, 0, 0, 5000, 2, 2, connect_id, connect_data)


class ControlClient:
    def __init__(self, port, host="127.0.0.1", local="127.0.0.1"):
        """`local` is the client's own address: any loopback address is another machine to the host."""
        self.address = (host, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((local, 0))
        self.peer_id = 0x0FFF
        self.session = 0
        self.next_reliable = 1
        self.last_delivered = 0
        self.acknowledged = set()
        self.inbox = []
        self.disconnected = False

    def close(self):
        self.sock.close()

    def _send(self, commands, sent_time=None):
        field = self.peer_id
        if self.peer_id != 0x0FFF:
            field |= self.session << 12
        header = struct.pack(">H", field | (0x8000 if sent_time is not None else 0))
        if sent_time is not None:
            header += struct.pack(">H", sent_time & 0xFFFF)
        self.sock.sendto(header + b"".join(commands), self.address)

    @staticmethod
    def _acknowledge(command, sent_time):
        return _head(ACKNOWLEDGE, command.channel, command.reliable) + struct.pack(">HH", command.reliable, sent_time or 0)

    def connect(self, connect_data, attempts=20):
        """True once the host verified the connection; the client acknowledges the verification."""
        connect = connect_command(0x5EED, connect_data)
        for _ in range(attempts):
            self._send([connect], sent_time=1)
            for sent_time, command in self._receive(0.25):
                if command.number == VERIFY_CONNECT:
                    self.peer_id = struct.unpack_from(">H", command.fixed, 4)[0]
                    self.session = command.fixed[7]
                    self._send([self._acknowledge(command, sent_time)])
                    return True
                if command.number == DISCONNECT:
                    self.disconnected = True
                    return False
        return False

    def send(self, message, attempts=20):
        """One message reliably on channel 0, repeated until the host acknowledges it."""
        number = self.next_reliable
        self.next_reliable += 1
        command = _head(SEND_RELIABLE | FLAG_ACK, 0, number) + struct.pack(">H", len(message)) + message
        for attempt in range(attempts):
            if self.disconnected:
                break
            self._send([command], sent_time=attempt + 2)
            self._pump(0.1)
            if number in self.acknowledged:
                return True
        return False

    def receive(self, wait):
        """Messages on channel 0 that arrived within `wait` seconds."""
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and not self.disconnected:
            self._pump(max(deadline - time.monotonic(), 0.001))
        messages, self.inbox = self.inbox, []
        return messages

    def _receive(self, wait):
        """(sent time, command) of every datagram that arrives within `wait` seconds of the first."""
        self.sock.settimeout(wait)
        received = []
        try:
            while True:
                datagram = self.sock.recv(65536)
                sent_time, commands = parse(datagram)
                received.extend((sent_time, command) for command in commands)
                self.sock.settimeout(0.001)
        except (socket.timeout, BlockingIOError):
            pass
        return received

    def _pump(self, wait):
        acks = []
        for sent_time, command in self._receive(wait):
            if command.number == DISCONNECT:
                self.disconnected = True
            elif command.number == ACKNOWLEDGE and command.channel == 0:
                self.acknowledged.add(struct.unpack_from(">H", command.fixed, 4)[0])
            elif command.number == SEND_RELIABLE and command.channel == 0:
                # A retransmission of a message already taken is acknowledged again, not delivered twice.
                if (command.reliable - self.last_delivered) & 0xFFFF == 1:
                    self.last_delivered = command.reliable
                    self.inbox.append(command.data)
            if command.wants_ack:
                acks.append(self._acknowledge(command, sent_time))
        if acks:
            self._send(acks)
