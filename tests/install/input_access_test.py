"""scripts/install-input-access, which scripts/run-host runs, on a machine
without the group "input", as a Debian 12 container is (only udev's package
makes that group): it makes the group before it installs the rule naming
it, and a user can then be made in it, as the README's headless block does.

Runs in a mount namespace of its own with /etc under an overlay, so the
machine's own files stay as they are, whatever users and groups they hold
(the README's own `you` among them); the kernel's and udev's side are
stand-ins that only say they ran."""

import os
import pathlib
import subprocess
import tempfile
import unittest

TOP = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = TOP / "scripts" / "install-input-access"

# Inside the namespace: /etc as the overlay's, the group gone (even where it
# is a user's primary group), the script twice (the second finds the
# group), then the README's useradd for a name the machine does not hold
# (it may hold `you` from the README's own steps). No lastlog or faillog
# entry: those files are outside the overlay.
IN_A_MACHINE_WITHOUT_THE_GROUP = """
mount -t overlay overlay -o lowerdir=/etc,upperdir="$1/upper",workdir="$1/work" /etc
if getent group input >/dev/null; then groupdel -f input; fi
if getent group input; then echo "the group is still there" >&2; exit 10; fi
echo "first run" >&2
"$2"
echo "second run" >&2
"$2"
getent group input
user=you number=0
while getent passwd "$user" >/dev/null; do number=$((number + 1)); user=you$number; done
useradd -M -N -l -s /bin/sh -G input "$user"
id -nG "$user"
cat /etc/udev/rules.d/60-veltrane-input.rules /etc/modules-load.d/veltrane-uinput.conf
"""

STAND_IN = "#!/bin/sh\necho \"stand-in $(basename \"$0\") $*\" >&2\nexit %d\n"


def group_line():
    return subprocess.run(["getent", "group", "input"], capture_output=True, text=True).stdout


@unittest.skipUnless(os.geteuid() == 0, "needs root for its mount namespace")
class AMachineWithoutTheGroupInput(unittest.TestCase):
    def test_the_group_is_made_before_the_rule_that_names_it(self):
        with tempfile.TemporaryDirectory(prefix="input-access-") as directory:
            for name in ("upper", "work", "bin"):
                os.makedirs(os.path.join(directory, name))
            # The kernel module and udev are the machine's, not the namespace's.
            for name, status in (("modprobe", 1), ("udevadm", 0)):
                path = os.path.join(directory, "bin", name)
                with open(path, "w") as out:
                    out.write(STAND_IN % status)
                os.chmod(path, 0o755)
            before = group_line()
            environment = dict(os.environ, PATH=os.path.join(directory, "bin") + ":/usr/sbin:/usr/bin:/sbin:/bin")
            done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-ec",
                                   IN_A_MACHINE_WITHOUT_THE_GROUP, "sh", directory, str(SCRIPT)],
                                  env=environment, capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(group_line(), before, "the machine's own /etc was changed")

        first, second = done.stderr.split("second run\n")
        made = "install-input-access: made the system group input"
        self.assertIn(made, first)
        self.assertNotIn(made, second, "the group was made again")
        self.assertIn("could not load the uinput module now; it loads at the next boot", first)
        lines = done.stdout.splitlines()
        name, _, gid, _ = lines[0].split(":")
        self.assertEqual(name, "input")
        self.assertLess(int(gid), 1000, "not a system group")
        self.assertIn("input", lines[1].split(), "the headless block's user is not in the group")
        self.assertIn('GROUP="input", MODE="0660"', done.stdout)
        self.assertIn("uinput", lines[-1])


if __name__ == "__main__":
    unittest.main()
