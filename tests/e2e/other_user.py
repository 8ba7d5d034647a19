"""A program that a test, run as root, starts as another user, and the
test acting as another user for a while.

A checkout often sits in a directory that only its owner may enter (root's
home of mode 700 on a fresh machine, a directory that `mktemp -d` made), so
a program started as another user reaches no file of the checkout: not the
sanitizer's suppressions file its options name (a sanitizer's runtime that
cannot read it refuses to start), not the web pages, not a stand-in program
a setting names. Such a program is always handed copies that every user can
read, in every checkout alike, so that a test runs the same way wherever it
was cloned.
"""

import atexit
import contextlib
import os
import re
import shutil
import stat
import tempfile

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
SANITIZER_OPTIONS = ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
# Options are split by spaces or colons; a path with either cannot be named.
SUPPRESSIONS = re.compile(r"(?<![^\s:])suppressions=([^\s:]+)")
# The test hooks' values that name data files of the checkout (the web pages).
TEST_OVERRIDE_PREFIX = "VELTRANE_TEST_"

_copies_root = None


def _open_to_everyone(path):
    """Readable by every user, and runnable by every user where its owner may run it."""
    mode = os.lstat(path).st_mode
    if stat.S_ISLNK(mode):
        return
    wanted = stat.S_IMODE(mode) | 0o444
    if stat.S_ISDIR(mode) or mode & stat.S_IXUSR:
        wanted |= 0o111
    os.chmod(path, wanted)


def reachable_copy(path):
    """A copy of the file or folder at `path` that every user can read,
    made once in this process under a folder every user may enter."""
    global _copies_root
    if _copies_root is None:
        _copies_root = tempfile.mkdtemp(prefix="for-other-users-")
        atexit.register(shutil.rmtree, _copies_root, True)
        os.chmod(_copies_root, 0o755)
    original = os.path.realpath(path)
    copy = os.path.join(_copies_root, original.lstrip("/"))
    if not os.path.exists(copy):
        os.makedirs(os.path.dirname(copy), mode=0o755, exist_ok=True)
        if os.path.isdir(original):
            shutil.copytree(original, copy)
        else:
            shutil.copy2(original, copy)
        for directory, folders, files in os.walk(copy):
            for name in [directory] + [os.path.join(directory, entry) for entry in folders + files]:
                _open_to_everyone(name)
    return copy


def in_checkout(value):
    """Whether `value` names a file or folder inside the checkout."""
    if not os.path.isabs(value) or not os.path.exists(value):
        return False
    return os.path.commonpath([os.path.realpath(value), CHECKOUT]) == CHECKOUT


def _reachable(value):
    return reachable_copy(value) if in_checkout(value) else value


def environment_for_another_user(environment):
    """`environment` with each suppressions file of the sanitizer options,
    and each test hook's file or folder of the checkout, replaced by a copy
    that every user can read; a suppressions file that is not there stays
    named as it is, for the runtime to report."""
    environment = dict(environment)
    for name in SANITIZER_OPTIONS:
        options = environment.get(name)
        if options:
            environment[name] = SUPPRESSIONS.sub(
                lambda found: "suppressions=" + (reachable_copy(found.group(1))
                                                 if os.path.isfile(found.group(1)) else found.group(1)), options)
    for name, value in environment.items():
        if name.startswith(TEST_OVERRIDE_PREFIX):
            environment[name] = _reachable(value)
    return environment


def arguments_for_another_user(arguments):
    """Command-line arguments with each value of "name=value" (also
    "--name=value") that names a file or folder of the checkout replaced by
    a copy that every user can read."""
    handed = []
    for argument in arguments:
        name, equals, value = argument.partition("=")
        handed.append(name + equals + _reachable(value) if equals else argument)
    return handed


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
