"""The host's floors, checked over the includes of src/.

From the ground up: foundation, platform, media, sessions and protocols,
administration and hosting, start-up. A file may include its own floor and
those below it; where a lower floor must reach up, the higher one hands it a
callback or a value at start-up instead. The project's own libraries beside
src/ (httpkit, rudp, fec, vinput, display_device) stand outside the floors.
"""

import os
import re
import tempfile
import unittest

FLOORS = {
    "foundation": 0,
    "platform": 1,
    "video": 2, "audio": 2, "display": 2, "input": 2, "transfer": 2,
    "stream": 3, "pairing": 3, "services": 3,
    "confighttp": 4, "browser": 4, "vm": 4, "voice": 4, "http": 4,
    "startup": 5,
}

# Arrows that still run up, each with why it stays. Removing one from the
# tree removes it here too, so the list stays a true account. None is left:
# what two floors share lives on the lower one, and where a lower floor asks
# a higher one, the higher installs its answer at start-up.
KNOWN_ARROWS = set()

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".cu")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def floor_of(path):
    return FLOORS.get(path.split("/", 1)[0])


def upward_arrows(src_root):
    """(file, include) pairs, both relative to src_root, where the included
    header lies on a higher floor than the including file."""
    arrows = set()
    for directory, _, names in os.walk(src_root):
        for name in names:
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            full = os.path.join(directory, name)
            source = os.path.relpath(full, src_root).replace(os.sep, "/")
            own = floor_of(source)
            if own is None:
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for header in INCLUDE.findall(text):
                target = floor_of(header)
                # Only headers of src/ itself: the gateway program and the
                # libraries beside src/ have their own include roots.
                if target is None or not os.path.exists(os.path.join(src_root, header)):
                    continue
                if target > own:
                    arrows.add((source, header))
    return arrows




class Floors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.arrows = upward_arrows(SRC)

    def from_to(self, lower, higher):
        return sorted(a for a in self.arrows if a[0].startswith(lower + "/") and a[1].split("/", 1)[0] in higher)

    def test_platform_includes_nothing_of_video(self):
        self.assertEqual(self.from_to("platform", {"video"}), [])

    def test_foundation_includes_nothing_of_platform_or_above(self):
        above = {name for name, floor in FLOORS.items() if floor >= FLOORS["platform"]}
        found = [a for a in self.from_to("foundation", above) if a not in KNOWN_ARROWS]
        self.assertEqual(found, [])

    def test_no_upward_arrow_beyond_the_known_ones(self):
        self.assertEqual(sorted(self.arrows - KNOWN_ARROWS), [])

    def test_every_known_arrow_still_exists(self):
        self.assertEqual(sorted(KNOWN_ARROWS - self.arrows), [])


class Scanner(unittest.TestCase):
    """The scanner itself, over a small tree: an arrow it missed would let
    one come back unseen."""

    def test_finds_upward_includes_and_only_those(self):
        files = {
            "video/config.h": "",
            "platform/request.h": "",
            "platform/linux/display.cpp": '#include "video/config.h"\n  #  include  "platform/request.h"\n',
            "platform/linux/spaced.cpp": '#  include "video/config.h" // spaced\n',
            "platform/linux/outside.cpp": '#include "video/absent.h"\n#include "rudp/rudp.h"\n',
            "video/encoder.cpp": '#include "platform/request.h"\n#include "video/config.h"\n',
            "foundation/config.cpp": '#include "platform/request.h"\n',
        }
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            self.assertEqual(sorted(upward_arrows(root)), [
                ("foundation/config.cpp", "platform/request.h"),
                ("platform/linux/display.cpp", "video/config.h"),
                ("platform/linux/spaced.cpp", "video/config.h"),
            ])


SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")

if __name__ == "__main__":
    unittest.main(verbosity=2)
