"""An HTTPS client for the host's web administration server: one request a
connection, Basic credentials, a chosen loopback source address, and the
reply's status, headers and body as received."""

import base64
import http.client
import json
import socket
import ssl


class Reply:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) as sent
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Reply(%d, %r, %r)" % (self.status, self.headers, self.body[:300])


def basic(user, password, scheme="Basic"):
    token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    return "%s %s" % (scheme, token)


class WebClient:
    """Requests to https://<address>:<port>. `source` binds the client's end
    to that address (for example 127.0.0.2, another address of this host)."""

    def __init__(self, port, address="127.0.0.1", source=None, login=None):
        self.port = port
        self.address = address
        self.source = source
        self.login = login  # (user, password) sent with every request

    def connection(self, timeout=120):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        source = (self.source, 0) if self.source else None
        return http.client.HTTPSConnection(self.address, self.port, timeout=timeout, context=context,
                                           source_address=source)

    def request(self, method, path, body=None, headers=None, content_type="application/json", login=True,
                timeout=120):
        """`body`: a dict/list (sent as JSON), bytes or text; `login` False
        sends no credentials, a tuple sends those instead."""
        sent = dict(headers or {})
        credentials = self.login if login is True else (login or None)
        if credentials and "Authorization" not in sent:
            sent["Authorization"] = basic(*credentials)
        data = None
        if body is not None:
            data = json.dumps(body).encode() if isinstance(body, (dict, list)) else (
                body.encode() if isinstance(body, str) else body)
        if content_type and (data is not None or method != "GET"):
            sent.setdefault("Content-Type", content_type)
        connection = self.connection(timeout)
        try:
            connection.request(method, path, body=data, headers=sent)
            reply = connection.getresponse()
            return Reply(reply.status, reply.reason, reply.getheaders(), reply.read())
        finally:
            connection.close()

    def get(self, path, **options):
        return self.request("GET", path, **options)

    def post(self, path, body=None, **options):
        return self.request("POST", path, body={} if body is None else body, **options)

    def delete(self, path, **options):
        return self.request("DELETE", path, content_type=None, **options)

    def stream(self, method, path, length, headers=None, piece=1 << 20):
        """Sends a body of `length` zero bytes in pieces without holding it;
        the reply's status once the host answers, also when it answers
        before the whole body went (None when it closes without one)."""
        connection = self.connection()
        connection.connect()
        sock = connection.sock
        head = "%s %s HTTP/1.1\r\nHost: veltrane\r\nContent-Length: %d\r\n" % (method, path, length)
        for name, value in (headers or {}).items():
            head += "%s: %s\r\n" % (name, value)
        try:
            sock.sendall((head + "\r\n").encode())
            zeros = bytes(piece)
            sent = 0
            try:
                while sent < length:
                    count = min(piece, length - sent)
                    sock.sendall(zeros[:count])
                    sent += count
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass  # answered and closed while the body still came
            received = b""
            try:
                while b"\r\n" not in received:
                    data = sock.recv(65536)
                    if not data:
                        break
                    received += data
            except (ConnectionResetError, ssl.SSLError):
                pass
            return int(received.split(b" ")[1]) if received.startswith(b"HTTP/1.1 ") else None
        finally:
            connection.close()

    def accepts(self):
        try:
            with socket.create_connection((self.address, self.port), timeout=1):
                return True
        except OSError:
            return False


if __name__ == "__main__":
    # "stream ADDRESS PORT PATH LENGTH [NAME:VALUE ...]": WebClient.stream from
    # wherever this runs (a network namespace), printing the status.
    import sys
    address, port, path, length = sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    headers = dict(header.split(":", 1) for header in sys.argv[6:])
    print(WebClient(port, address=address).stream("POST", path, length, headers))
