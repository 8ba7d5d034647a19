#!/usr/bin/env python3
"""What a full upload journal costs every other client, by hand.

    VELTRANE_HOST=build/src/veltrane python3 bench/transfer_journal_bench.py [requests]

Two hosts on loopback: one with an empty upload journal, one whose journal an
earlier run left holding 12,000 finished records and 4,000 folder journals of
one client (written in the host's own format before it opens the journal).
Another paired client times its "lookup", "status" and "create" plus
"cancel" on each; the journal's lookups should cost the same on both. Prints
milliseconds per request.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from transfer_host import TransferHost  # noqa: E402
from transfer_journal import UploadJournal, owner_of  # noqa: E402


def timed(label, count, action):
    start = time.monotonic()
    for n in range(count):
        action(n)
    print("%-40s %8.2f ms/request" % (label, (time.monotonic() - start) * 1000 / count), flush=True)


def run(label, fill, count):
    host = TransferHost(prefix="transfer-journal-bench-")
    host.start()
    try:
        filler = host.pair(uniqueid="BENCH-FILLER", timeout=600)
        client = host.pair(uniqueid="BENCH-CLIENT", timeout=600)
        if fill:
            journal = UploadJournal(host.uploads)
            journal.add_finished_records(owner_of(filler), 12000)
            journal.add_folder_journals(owner_of(filler), 4000)
        # The first request opens (and loads) the journal.
        created = client.create(client.file_payload("bench-kept", "kept.bin", b"kept")).json()
        timed(label + ": lookup", count, lambda n: client.lookup("bench-kept"))
        timed(label + ": status", count, lambda n: client.status(created["id"]))

        def create_and_cancel(n):
            transfer = client.create(client.file_payload("bench-%d" % n, "b.bin", b"b")).json()
            client.cancel(transfer["id"])
        timed(label + ": create and cancel", count // 2, create_and_cancel)
    finally:
        host.stop()


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    run("empty journal", False, count)
    run("full journal", True, count)


if __name__ == "__main__":
    main()
