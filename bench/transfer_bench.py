#!/usr/bin/env python3
"""File transfer throughput of the host beside a private nginx, by hand.

    VELTRANE_HOST=build/src/veltrane python3 bench/transfer_bench.py [MiB]

Both servers run on loopback with TLS 1.3 and TLS_AES_256_GCM_SHA384, and
read and write the same file on the same file system (a private directory
under /tmp). nginx (Debian's, installed without starting its service, e.g.
with a policy-rc.d that exits 101) serves PUT through dav_methods and GET;
curl drives it, and the host's one-shot upload. The host's snapshot download
(256 KiB reads) and its 1 MiB-chunk resumable upload are driven by the
test suite's reference client, one TLS connection per request as the host
closes after every transfer reply. Prints MiB/s per case.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from transfer_host import TransferHost  # noqa: E402

CIPHER = "TLS_AES_256_GCM_SHA384"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def timed(label, size, action):
    start = time.monotonic()
    action()
    seconds = time.monotonic() - start
    print("%-44s %8.1f MiB/s  (%.2f s)" % (label, size / 1048576 / seconds, seconds), flush=True)


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class PrivateNginx:
    def __init__(self, root, work):
        self.port = free_port()
        self.work = work
        key, certificate = os.path.join(work, "nginx.key"), os.path.join(work, "nginx.pem")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=bench",
             "-keyout", key, "-out", certificate])
        config = os.path.join(work, "nginx.conf")
        with open(config, "w") as out:
            out.write("""
daemon off;
master_process off;
worker_processes 1;
pid %(work)s/nginx.pid;
error_log %(work)s/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path %(root)s/.nginx-body;
  client_max_body_size 0;
  sendfile on;
  server {
    listen 127.0.0.1:%(port)d ssl;
    ssl_certificate %(certificate)s;
    ssl_certificate_key %(key)s;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites %(cipher)s;
    root %(root)s;
    dav_methods PUT;
    create_full_put_path on;
  }
}
""" % {"work": work, "root": root, "port": self.port, "certificate": certificate, "key": key, "cipher": CIPHER})
        self.process = subprocess.Popen(["nginx", "-c", config, "-p", work])
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def main():
    size = int(sys.argv[1]) * 1048576 if len(sys.argv) > 1 else 256 * 1048576
    work = tempfile.mkdtemp(prefix="transfer-bench-")
    try:
        nginx_root = os.path.join(work, "nginx-root")
        os.makedirs(nginx_root)
        source = os.path.join(work, "source.bin")
        with open(source, "wb") as out:
            for _ in range(size // 1048576):
                out.write(os.urandom(1048576))
        host = TransferHost(prefix="transfer-bench-host-")
        host.start()
        client = host.pair()
        nginx = PrivateNginx(nginx_root, work)
        identity = client.pairing.identity
        curl = ["curl", "-sS", "-k", "--fail", "--tlsv1.3", "--tls13-ciphers", CIPHER, "-o", "/dev/null"]
        try:
            print("%d MiB file on %s" % (size // 1048576, work))
            timed("nginx PUT (curl -k -T)", size,
                  lambda: run(curl + ["-T", source, "https://127.0.0.1:%d/put.bin" % nginx.port]))
            timed("nginx GET (curl -k)", size, lambda: run(curl + ["https://127.0.0.1:%d/put.bin" % nginx.port]))
            timed("host one-shot upload (curl --cert --key)", size, lambda: run(
                curl + ["--cert", identity.certificate_file, "--key", identity.key_file, "-X", "POST",
                        "-H", "Content-Type: application/octet-stream", "-T", source,
                        "https://127.0.0.1:%d/api/transfer/upload?name=one-shot.bin" % client.https_port]))
            with open(source, "rb") as data:
                content = data.read()

            def resumable():
                reply = client.resumable_upload(client.file_payload("bench-upload", "resumable.bin", content), content)
                assert reply.status == 200, reply.body

            timed("host resumable upload (1 MiB chunks)", size, resumable)
            shutil.copyfile(source, os.path.join(host.downloads, "download.bin"))
            version = [e for e in client.browse().json()["entries"] if e["name"] == "download.bin"][0]["version"]

            def prepare():
                reply = client.download({"request_id": "bench-download", "path": "download.bin", "version": version})
                assert reply.status == 200, reply.body

            def snapshot_download():
                _, fetched = client.fetch("bench-download", "download.bin", version)
                assert fetched == content

            # The snapshot is copied and verified once; the same request id finds it again.
            timed("host snapshot preparation (copy, 2 digests)", size, prepare)
            timed("host snapshot download (256 KiB reads)", size, snapshot_download)
        finally:
            nginx.stop()
            host.stop()
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
