#!/usr/bin/env python3
"""The Debian package of a build tree: built with cpack, unpacked into a scratch root, inspected.

Usage: check_deb.py --cpack CPACK --build-dir DIR --processor CMAKE_SYSTEM_PROCESSOR
"""
import argparse
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

ARGS = None

# What a build for each processor must produce: Debian's architecture name, the ELF machine, the
# program interpreter the board's C library provides, and the multiarch library folder.
TARGETS = {
    "x86_64": ("amd64", 62, "/lib64/ld-linux-x86-64.so.2", "x86_64-linux-gnu"),
    "aarch64": ("arm64", 183, "/lib/ld-linux-aarch64.so.1", "aarch64-linux-gnu"),
}

USER = "zelvo-tamsor"
BIN = "usr/bin/zelvo-tamsor"
CTL = "usr/bin/zelvo-tamsor-ctl"  # the operator's command line
UNIT = "usr/lib/systemd/system/zelvo-tamsor.service"
ENV = "etc/zelvo-tamsor/zelvo-tamsor.env"

# Every regular file of the package: path, mode, owner. Nothing else (no tests, no simulator).
FILES = {
    BIN: ("-rwxr-xr-x", "root/root"),
    CTL: ("-rwxr-xr-x", "root/root"),
    UNIT: ("-rw-r--r--", "root/root"),
    ENV: ("-rw-r-----", "root/root"),  # postinst hands the group to the service user
}

MAINTAINER_SCRIPTS = ("postinst", "prerm", "postrm")


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def elf_facts(path):
    """Machine, class, data encoding, interpreter and section names of an ELF file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        return None
    ei_class, ei_data = data[4], data[5]
    if ei_class != 2 or ei_data != 1:  # 64-bit little-endian is all this service targets
        return {"class": ei_class, "data": ei_data}
    (e_type, e_machine) = struct.unpack_from("<HH", data, 16)
    (e_phoff, e_shoff) = struct.unpack_from("<QQ", data, 0x20)
    (e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from("<HHHHH", data, 0x36)
    interp = None
    for i in range(e_phnum):
        p_type, _, p_offset = struct.unpack_from("<IIQ", data, e_phoff + i * e_phentsize)
        if p_type == 3:  # PT_INTERP
            (p_filesz,) = struct.unpack_from("<Q", data, e_phoff + i * e_phentsize + 0x20)
            interp = data[p_offset:p_offset + p_filesz].rstrip(b"\0").decode()
    sections = []
    if e_shnum:
        str_hdr = e_shoff + e_shstrndx * e_shentsize
        (str_off,) = struct.unpack_from("<Q", data, str_hdr + 0x18)
        for i in range(e_shnum):
            (name,) = struct.unpack_from("<I", data, e_shoff + i * e_shentsize)
            end = data.index(b"\0", str_off + name)
            sections.append(data[str_off + name:end].decode())
    return {"class": ei_class, "data": ei_data, "type": e_type, "machine": e_machine,
            "interp": interp, "sections": sections}


def unit_values(text, key):
    return [line.split("=", 1)[1] for line in text.splitlines() if line.startswith(key + "=")]


class Built:
    """The package built once for the whole run, unpacked into a scratch root."""


PKG = Built()


def setUpModule():
    PKG.arch, PKG.machine, PKG.interp, PKG.multiarch = TARGETS[ARGS.processor]
    PKG.tmp = tempfile.mkdtemp(prefix="tamsor-deb-")
    out = os.path.join(PKG.tmp, "out")
    run(ARGS.cpack, "--config", os.path.join(ARGS.build_dir, "CPackConfig.cmake"), "-B", out)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    assert len(debs) == 1, debs
    PKG.deb = os.path.join(out, debs[0])
    PKG.root = os.path.join(PKG.tmp, "root")
    PKG.control = os.path.join(PKG.tmp, "control")
    run("dpkg-deb", "-x", PKG.deb, PKG.root)
    run("dpkg-deb", "-e", PKG.deb, PKG.control)
    PKG.fields = {}
    for line in run("dpkg-deb", "-f", PKG.deb).splitlines():
        if ":" in line and not line.startswith(" "):
            k, v = line.split(":", 1)
            PKG.fields[k] = v.strip()
    PKG.listing = {}
    for line in run("dpkg-deb", "-c", PKG.deb).splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        PKG.listing[path.removeprefix("./").split(" -> ")[0].rstrip("/")] = (mode, owner)
    print(f"package {os.path.basename(PKG.deb)}: {os.path.getsize(PKG.deb)} bytes; "
          f"{BIN}: {os.path.getsize(os.path.join(PKG.root, BIN))} bytes", file=sys.stderr)


def tearDownModule():
    shutil.rmtree(PKG.tmp, ignore_errors=True)


class Package(unittest.TestCase):
    def setUp(self):
        self.arch, self.machine, self.interp, self.multiarch = (
            PKG.arch, PKG.machine, PKG.interp, PKG.multiarch)
        self.deb, self.root, self.control, self.fields, self.listing = (
            PKG.deb, PKG.root, PKG.control, PKG.fields, PKG.listing)

    def test_file_name_and_control_fields(self):
        self.assertTrue(os.path.basename(self.deb).endswith(f"_{self.arch}.deb"), self.deb)
        for field, value in (("Package", "zelvo-tamsor"), ("Architecture", self.arch)):
            with self.subTest(field=field):
                self.assertEqual(self.fields.get(field), value)
        self.assertIn("adduser", self.depends())

    def depends(self):
        names = set()
        for alt in self.fields.get("Depends", "").split(","):
            for choice in alt.split("|"):
                if choice.strip():
                    names.add(choice.strip().split()[0].split(":")[0])
        return names

    def test_depends_on_the_package_of_every_needed_library(self):
        needed = set()
        for binary in (BIN, CTL):
            found = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]",
                               run("readelf", "-d", os.path.join(self.root, binary)))
            self.assertTrue(found, binary)
            needed.update(found)
        depends = self.depends()
        for soname in needed:
            with self.subTest(soname=soname):
                owner = None
                for d in (f"/usr/lib/{self.multiarch}", f"/lib/{self.multiarch}"):
                    r = subprocess.run(["dpkg", "-S", f"{d}/{soname}"], capture_output=True, text=True)
                    if r.returncode == 0:
                        owner = r.stdout.split(":")[0]
                        break
                self.assertIsNotNone(owner, f"no installed package holds {soname}")
                # A library's shlibs may name a virtual package its package provides.
                provides = run("dpkg-query", "-W", "-f=${Provides}", f"{owner}:{self.arch}")
                names = {owner} | {p.strip().split()[0] for p in provides.split(",") if p.strip()}
                self.assertTrue(names & depends, f"{soname}: none of {names} in Depends")

    def test_regular_files_modes_and_owners(self):
        regular = {p: v for p, v in self.listing.items() if not v[0].startswith("d")}
        self.assertEqual(set(regular), set(FILES))
        for path, (mode, owner) in FILES.items():
            with self.subTest(path=path):
                self.assertEqual(regular[path], (mode, owner))
                # dpkg -x as root keeps the modes: the unpacked root is what a board gets.
                st = os.stat(os.path.join(self.root, path))
                self.assertEqual(stat.filemode(st.st_mode), mode)

    def test_binaries_are_stripped_executables_for_the_target(self):
        for binary in (BIN, CTL):
            with self.subTest(binary=binary):
                facts = elf_facts(os.path.join(self.root, binary))
                self.assertIsNotNone(facts, "not an ELF file")
                self.assertEqual((facts["class"], facts["data"]), (2, 1), "not 64-bit little-endian")
                self.assertIn(facts["type"], (2, 3))  # ET_EXEC or ET_DYN (PIE)
                self.assertEqual(facts["machine"], self.machine)
                self.assertEqual(facts["interp"], self.interp)
                self.assertNotIn(".symtab", facts["sections"])
                self.assertFalse([s for s in facts["sections"] if s.startswith(".debug")])

    def test_unit_points_at_the_packaged_binary_and_settings(self):
        with open(os.path.join(self.root, UNIT)) as f:
            unit = f.read()
        self.assertEqual(unit_values(unit, "ExecStart"), ["/" + BIN])
        self.assertEqual(unit_values(unit, "EnvironmentFile"), ["/" + ENV])
        self.assertEqual(unit_values(unit, "User"), [USER])

    def test_maintainer_scripts_and_conffiles(self):
        for name in MAINTAINER_SCRIPTS:
            with self.subTest(script=name):
                path = os.path.join(self.control, name)
                self.assertEqual(stat.filemode(os.stat(path).st_mode), "-rwxr-xr-x")
                run("sh", "-n", path)
        # The operator's edits of the settings survive upgrades.
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/" + ENV])


class MaintainerScripts(unittest.TestCase):
    """The packaged maintainer scripts run against stand-ins of the commands they call."""

    STUBS = ("adduser", "getent", "chown", "chmod", "dpkg-statoverride", "systemctl", "rm")

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tamsor-maint-")
        self.calls = os.path.join(self.tmp, "calls")
        stubs = os.path.join(self.tmp, "bin")
        os.mkdir(stubs)
        for name in self.STUBS:
            with open(os.path.join(stubs, name), "w") as f:
                f.write('#!/bin/sh\necho "$(basename "$0") $*" >> "$STUB_CALLS"\n'
                        'case "$(basename "$0")" in\n'
                        '  getent) [ -n "$STUB_USER_EXISTS" ] ;;\n'
                        '  dpkg-statoverride) [ -n "$STUB_OVERRIDE" ] ;;\n'
                        "esac\n")
            os.chmod(os.path.join(stubs, name), 0o755)
        self.path = stubs + ":/usr/bin:/bin"

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_script(self, name, args, user_exists=False, override=False):
        env = {"PATH": self.path, "STUB_CALLS": self.calls,
               "STUB_USER_EXISTS": "1" if user_exists else "",
               "STUB_OVERRIDE": "1" if override else ""}
        script = os.path.join(PKG.control, name)
        subprocess.run(["sh", script, *args], check=True, env=env, capture_output=True)
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            lines = f.read().splitlines()
        os.remove(self.calls)
        return lines

    def test_cases(self):
        env = "/" + ENV
        add_user = (f"adduser --system --group --no-create-home --home /var/lib/{USER} "
                    f"--gecos zelvo-tamsor service {USER}")
        cases = [
            ("postinst", ["configure", ""], False, False,
             [f"getent passwd {USER}", add_user, f"adduser --quiet {USER} dialout",
              f"dpkg-statoverride --list {env}", f"chown root:{USER} {env}", f"chmod 0640 {env}"]),
            ("postinst", ["configure", "0.0.9"], True, False,
             [f"getent passwd {USER}", f"adduser --quiet {USER} dialout",
              f"dpkg-statoverride --list {env}", f"chown root:{USER} {env}", f"chmod 0640 {env}"]),
            ("postinst", ["configure", ""], True, True,
             [f"getent passwd {USER}", f"adduser --quiet {USER} dialout",
              f"dpkg-statoverride --list {env}"]),
            ("postinst", ["abort-upgrade", "0.0.9"], True, False, []),
            ("prerm", ["upgrade", "0.1.1"], True, False, []),
            ("postrm", ["remove"], True, False, []),
            ("postrm", ["purge"], True, False,
             [f"rm -f /etc/systemd/system/multi-user.target.wants/{USER}.service",
              f"rm -rf /var/lib/{USER}"]),
        ]
        # systemctl is only called where systemd runs; these cases cover a machine without it.
        systemd_runs = os.path.isdir("/run/systemd/system")
        for script, args, exists, override, expected in cases:
            with self.subTest(script=script, args=args, user_exists=exists, override=override):
                calls = self.run_script(script, args, exists, override)
                if systemd_runs:
                    calls = [c for c in calls if not c.startswith("systemctl ")]
                self.assertEqual(calls, expected)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--processor", required=True, choices=sorted(TARGETS))
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
