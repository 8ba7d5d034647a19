"""Moving the calling thread between network namespaces."""

import ctypes
import os

CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)


def _checked(result, what):
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, what + ": " + os.strerror(error))


def enter(handle):
    """The calling thread into the namespace of the open file `handle`
    (/run/netns/NAME or /proc/.../ns/net)."""
    _checked(_libc.setns(handle.fileno(), CLONE_NEWNET), "setns")


def enter_new():
    """The calling thread into a new, empty namespace; threads and processes
    it starts afterwards live there too."""
    _checked(_libc.unshare(CLONE_NEWNET), "unshare")
