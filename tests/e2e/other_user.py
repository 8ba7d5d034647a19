"""A program that a test, run as root, starts as another user, and the
test acting as another user for a while.

A sanitizer's runtime that cannot read the suppressions file its options
name refuses to start. The options name the file inside the checkout, and a
checkout often sits in a directory that only its owner may enter (a home
directory of mode 700, a directory that `mktemp -d` made). Such a child
gets a copy that every user can read, named in its options alone.
"""

import atexit
import contextlib
import os
import re
import shutil
import tempfile

SANITIZER_OPTIONS = ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
# Options are split by spaces or colons; a path with either cannot be named.
SUPPRESSIONS = re.compile(r"(?<![^\s:])suppressions=([^\s:]+)")

_copies = {}


def _copy_for_everyone(path):
    if path not in _copies:
        directory = tempfile.mkdtemp(prefix="suppressions-")
        atexit.register(shutil.rmtree, directory, True)
        os.chmod(directory, 0o755)
        copy = os.path.join(directory, os.path.basename(path))
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o644)
        _copies[path] = copy
    return _copies[path]


def environment_for_another_user(environment):
    """`environment` with each suppressions file of the sanitizer options
    replaced by a copy that every user can read; a file that is not there
    stays named as it is, for the runtime to report."""
    environment = dict(environment)
    for name in SANITIZER_OPTIONS:
        options = environment.get(name)
        if options:
            environment[name] = SUPPRESSIONS.sub(
                lambda found: "suppressions=" + (_copy_for_everyone(found.group(1))
                                                 if os.path.isfile(found.group(1)) else found.group(1)), options)
    return environment


def as_user(uid, command):
    """The command run as user and group `uid` with no supplementary groups,
    ended when the test's process ends."""
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--pdeathsig", "KILL", "--"] + command


@contextlib.contextmanager
def acting_as(uid):
    """The test's process with user and group `uid` as its effective ones
    until the block ends: the files it makes and the sockets it opens
    meanwhile are that user's (a socket keeps its owner for its life)."""
    os.setegid(uid)
    os.seteuid(uid)
    try:
        yield
    finally:
        os.seteuid(0)
        os.setegid(0)
