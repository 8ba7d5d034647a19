"""Every library the built programs link against comes from a package that
scripts/run-host installs: one of the runtime list or among its dependencies.
The programs are named (colon separated) by VELTRANE_RUNTIME_BINARIES."""

import os
import pathlib
import re
import subprocess
import unittest

TOP = pathlib.Path(__file__).resolve().parents[2]
RUNTIME_LIST = TOP / "scripts" / "deps-runtime.txt"


def listed_packages(path):
    packages = []
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            packages.append(line)
    return packages


def installed_closure(packages):
    """The packages and everything they depend on, recursively, as installed here."""
    out = subprocess.run(
        ["apt-cache", "depends", "--recurse", "--installed", "--no-recommends", "--no-suggests",
         "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances", *packages],
        check=True, capture_output=True, text=True).stdout
    closure = set(packages)
    for line in out.splitlines():
        if line and not line[0].isspace():
            closure.add(line.strip().strip("<>").split(":", 1)[0])
    return closure


def linked_libraries(binary):
    out = subprocess.run(["ldd", str(binary)], check=True, capture_output=True, text=True).stdout
    libraries = []
    for line in out.splitlines():
        found = re.search(r"=>\s+(/\S+)", line) or re.match(r"\s*(/\S+)\s+\(", line)
        if found:
            libraries.append(found.group(1))
        elif "=> not found" in line:
            libraries.append(line.split("=>", 1)[0].strip() + " (not found)")
    return libraries


def path_spellings(library):
    path = os.path.realpath(library)
    spellings = {library, path}
    for name in list(spellings):
        # Merged /usr: dpkg may know either spelling of the path.
        spellings.add(name[4:] if name.startswith("/usr/") else "/usr" + name)
    return spellings


def owning_packages(libraries):
    """Library -> the Debian package that ships it (absent: none does)."""
    spellings = {library: path_spellings(library) for library in libraries}
    names = sorted(set().union(*spellings.values())) if spellings else []
    # One query for all: dpkg reads its whole database on every call.
    out = subprocess.run(["dpkg", "-S", *names], capture_output=True, text=True).stdout
    owner = {}
    for line in out.splitlines():
        if line.startswith("diversion by") or ": " not in line:
            continue
        packages, path = line.split(": ", 1)
        owner[path.strip()] = packages.split(",")[0].split(":")[0].strip()
    found = {}
    for library, names_of in spellings.items():
        for name in sorted(names_of):
            if name in owner:
                found[library] = owner[name]
                break
    return found


class RuntimeListCoversTheProgramsLibraries(unittest.TestCase):
    def test_every_linked_library_comes_from_the_runtime_list(self):
        binaries = [pathlib.Path(p) for p in os.environ["VELTRANE_RUNTIME_BINARIES"].split(":") if p]
        self.assertTrue(binaries)
        build_tree = pathlib.Path(os.environ.get("VELTRANE_BUILD_DIR", "/nonexistent")).resolve()
        closure = installed_closure(listed_packages(RUNTIME_LIST))
        linked = {}
        for binary in binaries:
            self.assertTrue(binary.is_file(), binary)
            for library in linked_libraries(binary):
                if not pathlib.Path(library.split(" ")[0]).resolve().is_relative_to(build_tree):
                    linked.setdefault(library, []).append(binary.name)
        owners = owning_packages([library for library in linked if library.startswith("/")])
        missing = []
        for library, users in sorted(linked.items()):
            package = owners.get(library)
            if package is None or package not in closure:
                missing.append(f"{', '.join(users)}: {library} from {package or 'no package'}")
        self.assertEqual(missing, [], "libraries outside the runtime list and its dependencies")


if __name__ == "__main__":
    unittest.main()
