"""The host's upload journal as an earlier run leaves it on disk.

Writes transfer records and folder journals into ".quillmere-transfer-state"
of an upload directory in the host's own file format (compact JSON, keys in
byte order), for a host that has not opened the journal yet, and reads back
what is there. Owners are named as the host names a paired native client:
the SHA-256 of its certificate's DER form in lowercase hexadecimal.
"""

import hashlib
import json
import os
import time

from cryptography.hazmat.primitives import serialization

STATE = ".quillmere-transfer-state"
MARKER = b"quillmere-transfer-journal-1"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()


def owner_of(client):
    """The owner text of a TransferClient's paired certificate."""
    der = client.pairing.identity.certificate.public_bytes(serialization.Encoding.DER)
    return hashlib.sha256(der).hexdigest()


def folder_key(owner, group):
    return "group-" + hashlib.sha256(("%s:%s" % (owner, group)).encode()).hexdigest()


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


class UploadJournal:
    def __init__(self, uploads):
        self.state = os.path.join(uploads, STATE)

    def prepare(self):
        os.makedirs(self.state, mode=0o700, exist_ok=True)
        os.chmod(self.state, 0o700)
        marker = os.path.join(self.state, "format.json")
        if not os.path.exists(marker):
            with open(marker, "wb") as out:
                out.write(MARKER)

    def add_finished_records(self, owner, count, state="canceled", prefix="old", newest=None):
        """`count` finished single-file records of `owner`, request ids prefix-0 (used
        longest ago) to prefix-(count-1), the last used a minute before `newest`."""
        self.prepare()
        newest = int(time.time()) - 60 if newest is None else newest
        for n in range(count):
            record_id = hashlib.sha256(("%s:%s:%d" % (owner, prefix, n)).encode()).hexdigest()[:32]
            record = {
                "id": record_id, "owner": owner, "request_id": "%s-%d" % (prefix, n), "name": "%s-%d.bin" % (prefix, n),
                "bytes": 1, "offset": 0, "sha256": EMPTY_SHA256, "state": state, "touched": newest - count + n,
                "kind": "file", "group_id": "", "group_name": "", "relative_path": "", "dir": os.path.dirname(self.state),
                "conflict": "keep-both", "expected": None,
            }
            with open(os.path.join(self.state, record_id + ".json"), "wb") as out:
                out.write(compact(record))

    def add_folder_journals(self, owner, count, prefix="old"):
        """`count` folder journals of `owner` for groups prefix-0 (used longest
        ago) to prefix-(count-1) that no record names any more."""
        self.prepare()
        newest = int(time.time()) - 60
        keys = []
        for n in range(count):
            group = "%s-%d" % (prefix, n)
            key = folder_key(owner, group)
            folder = {"owner": owner, "group": group, "name": group, "state": "ready", "conflict": "keep-both",
                      "selected": group, "touched": newest - count + n}
            with open(os.path.join(self.state, key + ".json"), "wb") as out:
                out.write(compact(folder))
            keys.append(key)
        return keys

    def names(self):
        return os.listdir(self.state)

    def records_of(self, owner):
        found = []
        for name in self.names():
            if len(name) == 37 and name.endswith(".json"):
                with open(os.path.join(self.state, name), "rb") as record:
                    value = json.loads(record.read())
                if value["owner"] == owner:
                    found.append(value)
        return found
