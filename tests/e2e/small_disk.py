"""A directory on a small tmpfs of its own, seen only in a private mount
namespace that a holder process keeps while the test runs: hosts started
with `prefix` before their command live there and find the directory full
once the test `fill`s it, also across their restarts. The test reaches the
files through `path`. The holder ends with close(), or when the test's
process goes, as its standard input then closes."""

import errno
import os
import shutil
import subprocess

_HOLDER = ('mount -t tmpfs -o "size=$1,mode=0700" tmpfs "$0" || exit 1; '
           'echo mounted; read -r _')


class SmallDisk:
    def __init__(self, directory, size="1m"):
        """Mounts the tmpfs over `directory`, whose files are copied onto it."""
        self.directory = os.path.abspath(directory)
        self.holder = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", _HOLDER,
                                        self.directory, size], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if self.holder.stdout.readline() != b"mounted\n":
            self.close()
            raise RuntimeError("no tmpfs mounted on " + self.directory)
        shutil.copytree(self.directory, self.path(), dirs_exist_ok=True)

    @property
    def prefix(self):
        """The command prefix that runs a program in the holder's namespace."""
        return ["nsenter", "-t", str(self.holder.pid), "-m", "--wd=" + os.getcwd(), "--"]

    def path(self, *names):
        """A path below the directory as the namespace sees it."""
        return os.path.join("/proc/%d/root" % self.holder.pid, self.directory.lstrip("/"), *names)

    def fill(self):
        """Writes a filler file until the file system has no byte left."""
        with open(self.path(".filler"), "wb", buffering=0) as filler:
            block = b"\0" * 4096
            while True:
                try:
                    filler.write(block)
                except OSError as error:
                    if error.errno != errno.ENOSPC:
                        raise
                    block = block[:len(block) // 2]
                    if not block:
                        return

    def free(self):
        os.remove(self.path(".filler"))

    def close(self):
        if self.holder.poll() is None:
            self.holder.stdin.close()
            self.holder.wait(30)
        self.holder.stdout.close()
