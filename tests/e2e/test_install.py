# SPDX-License-Identifier: MIT
"""The build as a packager runs it.  cmake --install --strip into a staging
folder: the programs, their manual pages, the documentation and the
examples where a system keeps them, with the modes it expects, every
program stripped, and nothing else.  The flags a packager sets in the
environment reach the host's build, not the Windows build."""

import os
import stat
import struct
import subprocess
import tempfile
import shutil
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("WP_BUILD_DIR", "build")
CMAKE = os.environ.get("WP_CMAKE", "cmake")
# The parts this build was configured to make, besides the Linux programs.
PARTS = set(filter(None, os.environ.get("WP_BUILT_PARTS", "").split(",")))


def elf_sections(path):
    """The names of an ELF64 file's sections."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2, path
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [data[shoff + i * shentsize:shoff + (i + 1) * shentsize] for i in range(shnum)]
    names_at, = struct.unpack_from("<Q", headers[shstrndx], 0x18)
    names = []
    for h in headers:
        name, = struct.unpack_from("<I", h, 0)
        end = data.index(b"\0", names_at + name)
        names.append(data[names_at + name:end].decode())
    return names


def pe_symbols(path):
    """A PE file's COFF symbol table: (where it is, how many symbols)."""
    with open(path, "rb") as f:
        data = f.read()
    pe, = struct.unpack_from("<I", data, 0x3C)
    assert data[pe:pe + 4] == b"PE\0\0", path
    return struct.unpack_from("<II", data, pe + 4 + 8)


class PackagersFlags(unittest.TestCase):
    def test_reach_the_host_build_and_not_the_windows_build(self):
        # A packager's flags, which the MinGW linker refuses (-z).
        if not shutil.which("x86_64-w64-mingw32-g++"):
            self.skipTest("not available: x86_64-w64-mingw32-g++ (g++-mingw-w64-x86-64)")
        build = tempfile.mkdtemp(prefix="wpflags-")
        self.addCleanup(shutil.rmtree, build, True)
        env = dict(os.environ, LDFLAGS="-Wl,-z,relro", CXXFLAGS="-O2 -fstack-protector-strong",
                   CPPFLAGS="-D_FORTIFY_SOURCE=2", CFLAGS="-O2")
        for step in ([CMAKE, "-S", SOURCE, "-B", build, "-DWP_BUILD_WINDOWS=ON", "-DWP_BUILD_DOS=OFF",
                      "-DBUILD_TESTING=OFF"],
                     [CMAKE, "--build", build, "--target", "wp_windows-configure"]):
            p = subprocess.run(step, env=env, capture_output=True, timeout=300)
            self.assertEqual(p.returncode, 0, p.stdout[-2000:] + p.stderr[-2000:])

        def cache(path, name):
            with open(os.path.join(path, "CMakeCache.txt")) as f:
                return next(l.split("=", 1)[1].strip() for l in f if l.startswith(name + ":"))
        self.assertEqual(cache(build, "CMAKE_EXE_LINKER_FLAGS"), "-Wl,-z,relro")
        self.assertIn("-fstack-protector-strong", cache(build, "CMAKE_CXX_FLAGS"))
        windows = os.path.join(build, "windows")
        self.assertNotIn("-z", cache(windows, "CMAKE_EXE_LINKER_FLAGS"))
        self.assertEqual(cache(windows, "CMAKE_CXX_FLAGS"), "")


class StagedInstall(unittest.TestCase):
    def test_the_tree_a_package_holds(self):
        stage = tempfile.mkdtemp(prefix="wpinstall-")
        self.addCleanup(shutil.rmtree, stage, True)
        p = subprocess.run([CMAKE, "--install", BUILD, "--prefix", "/usr", "--strip"],
                           env=dict(os.environ, DESTDIR=stage), capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

        programs = ["wpsend", "wprecv", "vreceiver", "wpconv"]
        pages = ["wpsend.1", "wprecv.1", "vreceiver.1", "wpconv.1"]
        examples = ["fell-walk.txt", "coast-route.txt", "dos-capture.txt", "fell-walk.gpx"]
        wanted = {"usr/bin/" + name: 0o755 for name in programs}
        wanted.update({"usr/share/man/man1/" + page: 0o644 for page in pages})
        wanted.update({"usr/share/doc/waypoints/" + name: 0o644 for name in ("README.md", "CHANGELOG.md", "LICENSE")})
        wanted.update({"usr/share/doc/waypoints/examples/" + name: 0o644 for name in examples})
        if "dos" in PARTS:
            wanted.update({"usr/share/waypoints/dos/" + name: 0o644 for name in ("WPSEND.COM", "WPRECV.COM")})
        windows = "usr/share/waypoints/windows/"
        if "windows" in PARTS:
            wanted.update({windows + name: 0o755 for name in ("wpsend.exe", "wprecv.exe")})

        found = {}
        for top, dirs, files in os.walk(stage):
            for d in dirs:
                self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(top, d)).st_mode), 0o755, d)
            for name in files:
                path = os.path.join(top, name)
                st = os.lstat(path)
                self.assertTrue(stat.S_ISREG(st.st_mode), path)
                found[os.path.relpath(path, stage)] = stat.S_IMODE(st.st_mode)
        # Windows programs the build makes beyond these two are allowed
        # there, and stripped like them.
        extra_windows = {k: v for k, v in found.items()
                         if k.startswith(windows) and k not in wanted and k.endswith(".exe")}
        self.assertEqual(found, dict(wanted, **extra_windows))

        for name in programs:
            sections = elf_sections(os.path.join(stage, "usr/bin", name))
            self.assertNotIn(".symtab", sections, name)
            self.assertFalse([s for s in sections if s.startswith(".debug")], name)
        for path in found:
            if path.startswith(windows):
                self.assertEqual(pe_symbols(os.path.join(stage, path)), (0, 0), path)


if __name__ == "__main__":
    unittest.main()
