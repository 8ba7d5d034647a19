"""A host that runs short of descriptors on demand (see accept_shortage.c)."""

import os
import time

LIBRARY = os.environ.get("VELTRANE_ACCEPT_SHORTAGE")


class AcceptShortage:
    def __init__(self, directory):
        self.flag = os.path.join(directory, "short-of-descriptors")

    def environment(self):
        env = dict(os.environ)
        env["LD_PRELOAD"] = LIBRARY
        env["VELTRANE_TEST_ACCEPT_SHORTAGE"] = self.flag
        # The library comes before the sanitizer's runtime in the preload list.
        env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0") if o)
        return env

    def begin(self):
        open(self.flag, "w").close()

    def end(self):
        os.remove(self.flag)


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_used_over(pid, seconds):
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return cpu_seconds(pid) - before
