#!/usr/bin/env python3
"""The systemd unit and the sample settings file, against systemd and against the source.

Usage: check_service_config.py --unit UNIT --binary BIN --env ENV_FILE --source-dir DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None

USER = "zelvo-tamsor"


def parse_unit(text):
    """{(section, key): [values]} of a unit file."""
    values, section = {}, None
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, value = line.split("=", 1)
        values.setdefault((section, key.strip()), []).append(value.strip())
    return values


def parse_env(text):
    """Active assignments, commented-out assignments and the documented defaults."""
    active, commented, documented = {}, {}, {}
    for line in text.splitlines():
        m = re.match(r"^([A-Z_]+)=(.*)$", line)
        if m:
            active[m.group(1)] = m.group(2)
            continue
        m = re.match(r"^#([A-Z_]+)=(.*)$", line)
        if m:
            commented[m.group(1)] = m.group(2)
            continue
        m = re.match(r"^# ([A-Z_]+) \(default: (.*?)\): \S", line)
        if m:
            documented[m.group(1)] = m.group(2)
    return active, commented, documented


def variables_read_by_the_service(source_dir):
    """{name: default or None} for every environment variable the service's code reads."""
    code = ""
    for folder, _, files in os.walk(os.path.join(source_dir, "src")):
        for name in sorted(files):
            if name.endswith((".cpp", ".hpp")):
                with open(os.path.join(folder, name)) as f:
                    code += f.read() + "\n"
    constants = dict(re.findall(r'constexpr std::string_view (\w+) = "([^"]*)";', code))
    found = {}
    pattern = (r'\b(?:text_with_default|optional_text|read_number<[^>]*>|env_utf8)\(\s*'
               r'"([A-Z_]+)"(?:\s*,\s*(?:"([^"]*)"|(\w+)))?\s*\)')
    for name, literal, constant in re.findall(pattern, code):
        default = literal if literal else constants.get(constant) if constant else None
        found[name] = default
    return found


class Unit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.unit) as f:
            cls.text = f.read()
        cls.values = parse_unit(cls.text)

    def get(self, key, section="Service"):
        return self.values.get((section, key), [])

    def test_systemd_accepts_it_without_a_warning(self):
        # verify needs an executable ExecStart: a copy points at the binary of this build.
        tmp = tempfile.mkdtemp(prefix="tamsor-unit-")
        try:
            copy = os.path.join(tmp, os.path.basename(ARGS.unit))
            with open(copy, "w") as f:
                f.write(re.sub(r"(?m)^ExecStart=.*$", "ExecStart=" + os.path.abspath(ARGS.binary),
                               self.text))
            r = subprocess.run(["systemd-analyze", "verify", "--man=no", copy],
                               capture_output=True, text=True, cwd=tmp)
            # verify exits 0 on unknown keys and bad values; any line it prints is a fault here.
            self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
            r = subprocess.run(["systemd-analyze", "security", "--offline=yes", copy],
                               capture_output=True, text=True, cwd=tmp)
            overall = [l for l in r.stdout.splitlines() if "Overall exposure" in l]
            print("\n".join(overall), file=sys.stderr)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_tells_systemd_when_it_serves_and_feeds_a_watchdog(self):
        # READY=1 once subscribed; WATCHDOG=1 every half of WatchdogSec while it gets on.
        self.assertEqual(self.get("Type"), ["notify"])
        self.assertEqual(self.get("WatchdogSec"), ["30"])
        # The main process sends the notifications itself (the default for Type=notify).
        self.assertIn(self.get("NotifyAccess"), ([], ["main"]))

    def test_restarts_forever_after_a_short_pause(self):
        self.assertEqual(self.get("Restart"), ["always"])
        self.assertEqual(self.get("StartLimitIntervalSec", "Unit"), ["0"])
        (pause,) = self.get("RestartSec")
        self.assertTrue(re.fullmatch(r"[1-5]s?", pause), pause)

    def test_runs_unprivileged_with_serial_access_and_a_state_directory(self):
        cases = [
            ("User", [USER]),
            ("Group", [USER]),
            ("SupplementaryGroups", ["dialout"]),
            ("StateDirectory", [USER]),
            ("NoNewPrivileges", ["yes"]),
            ("CapabilityBoundingSet", [""]),
            ("ProtectSystem", ["strict"]),
            ("KillSignal", ["SIGINT"]),
        ]
        for key, expected in cases:
            with self.subTest(key=key):
                self.assertEqual(self.get(key), expected)
        self.assertEqual(len(self.get("EnvironmentFile")), 1)
        self.assertFalse(self.get("EnvironmentFile")[0].startswith("-"),
                         "a missing settings file must stop the start, not be skipped")

    def test_devices_stay_reachable(self):
        # /dev/serial/by-id, /dev/ttyUSB*, /dev/ttyACM* or a pinned UART must be openable.
        for key in ("PrivateDevices", "DevicePolicy", "DeviceAllow", "DynamicUser",
                    "InaccessiblePaths", "PrivateUsers"):
            with self.subTest(key=key):
                self.assertEqual(self.get(key), [])


class Settings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.env) as f:
            cls.active, cls.commented, cls.documented = parse_env(f.read())
        cls.read = variables_read_by_the_service(ARGS.source_dir)
        with open(ARGS.unit) as f:
            cls.unit = parse_unit(f.read())

    def test_the_source_scan_sees_the_service_settings(self):
        for name in ("TAMSOR_SERIAL_PORT", "TAMSOR_COUCHDB_URL", "TAMSOR_CONTRACT_CACHE",
                     "SPDLOG_LEVEL", "NO_COLOR"):
            self.assertIn(name, self.read)

    def test_every_variable_is_named_with_its_default(self):
        for name, default in sorted(self.read.items()):
            with self.subTest(variable=name):
                self.assertIn(name, set(self.active) | set(self.commented))
                self.assertIn(name, self.documented)
                if default is not None:
                    self.assertEqual(self.documented[name], default)
                    if name in self.commented:
                        # Uncommenting the line keeps the service as it is.
                        self.assertEqual(self.commented[name], default)

    def test_names_only_variables_the_service_reads(self):
        for name in sorted(set(self.active) | set(self.commented) | set(self.documented)):
            with self.subTest(variable=name):
                self.assertIn(name, self.read)

    def test_active_values(self):
        state = "/var/lib/" + self.unit[("Service", "StateDirectory")][0] + "/"
        self.assertTrue(self.active.get("TAMSOR_CONTRACT_CACHE", "").startswith(state))
        self.assertEqual(self.active.get("NO_COLOR"), "1")
        # Shown as written so that the operator replaces the well-known password.
        self.assertEqual(self.active.get("TAMSOR_COUCHDB_URL"), self.read["TAMSOR_COUCHDB_URL"])
        self.assertEqual(set(self.active), {"TAMSOR_CONTRACT_CACHE", "NO_COLOR", "TAMSOR_COUCHDB_URL"})


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for opt in ("--unit", "--binary", "--env", "--source-dir"):
        parser.add_argument(opt, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
