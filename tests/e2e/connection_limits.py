"""The connection limits of a listener, from many loopback addresses (each
another machine to the host): connections are held open with a request
whose body is still to come, and one past a limit must be closed at once."""

import socket
import ssl
import time


def open_connection(port, source, tls):
    """A connection from `source` to the host's loopback address of the same
    family, with its TLS handshake (no client certificate) when `tls`; None
    when the host closed it before that."""
    sock = socket.create_connection(("::1" if ":" in source else "127.0.0.1", port), 60, source_address=(source, 0))
    if not tls:
        return sock
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        return context.wrap_socket(sock)
    except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
        sock.close()
        return None


def refused_at_once(sock, request):
    """Whether the host ends a connection it accepted without answering
    `request` on it."""
    try:
        sock.sendall(request)
        return sock.recv(65536) == b""
    except (ConnectionResetError, BrokenPipeError, ssl.SSLError, OSError):
        return True


def read_until_closed(sock):
    """Everything the host sends on `sock` until it closes it."""
    received = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return received
        received += chunk


class ConnectionLimitChecks:
    """A mixin for a test case. `held_request` is a request head whose body
    never comes; `served_request` gets a reply that starts `served_reply`."""

    held_request = b""
    served_request = b""
    served_reply = b"HTTP/1.1 "

    def hold(self, port, source, tls):
        sock = open_connection(port, source, tls)
        self.assertIsNotNone(sock, "refused a connection from %s" % source)
        self.addCleanup(sock.close)
        sock.sendall(self.held_request)
        return sock

    def refused(self, port, source, tls):
        sock = open_connection(port, source, tls)
        if sock is None:
            return True
        with sock:
            return refused_at_once(sock, self.served_request)

    def assert_served(self, port, source, tls):
        sock = open_connection(port, source, tls)
        self.assertIsNotNone(sock, "refused a connection from %s" % source)
        with sock:
            sock.sendall(self.served_request)
            reply = sock.recv(65536)
            self.assertTrue(reply.startswith(self.served_reply), reply[:200])

    def assert_connection_limits(self, port, tls, subnet, per_address, total):
        """Addresses 127.<subnet>.0.x hold connections, 127.<subnet>.1.1 is
        the other machine."""
        first, other = "127.%d.0.1" % subnet, "127.%d.1.1" % subnet
        held = [self.hold(port, first, tls) for _ in range(per_address)]
        self.assertTrue(self.refused(port, first, tls), "a connection past the limit of its address was served")
        self.assert_served(port, other, tls)
        for address in range(2, total // per_address + 1):
            for _ in range(per_address):
                self.hold(port, "127.%d.0.%d" % (subnet, address), tls)
        self.assertTrue(self.refused(port, other, tls), "a connection past the total was served")
        # A connection that ends makes room again.
        held.pop().close()
        deadline = time.monotonic() + 60
        while self.refused(port, other, tls):
            self.assertLess(time.monotonic(), deadline, "the ended connection still counts")
        self.doCleanups()
