"""larkpost-host's command line and start-up: help, version, bad flags, and a
module that can't be loaded, lacks an export or refuses to start."""

import os
import socket
import subprocess
import unittest

import harness


def run_host(*argv: str, timeout_s: float = 10.0) -> subprocess.CompletedProcess:
    return subprocess.run([harness.host_binary(), *argv], capture_output=True, text=True,
                          timeout=timeout_s)


class CommandLineTest(unittest.TestCase):
    def test_help_lists_the_flags(self):
        result = run_host("--help")
        self.assertEqual(result.returncode, 0)
        for flag in ("--config", "--module", "--listen", "--fastcgi", "--mount", "--workers",
                     "--queue", "--max-body", "--max-header", "--max-connections",
                     "--idle-timeout", "--shutdown-timeout", "--quiet", "--policy", "--metrics",
                     "--audit-log", "--check", "--version"):
            self.assertIn(flag, result.stdout)

    def test_version(self):
        result = run_host("--version")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"^larkpost-host \d+\.\d+\.\d+")

    def test_bad_flags_exit_2_with_a_message(self):
        cases = [
            ("unknown flag", ["--frobnicate"]),
            ("not a number", ["--workers", "many"]),
            ("zero workers", ["--workers", "0"]),
            ("listen without port", ["--listen", "127.0.0.1"]),
            ("listen bad port", ["--listen", "127.0.0.1:99999"]),
            ("mount without slash", ["--mount", "larkpost.dll"]),
            ("metrics without port", ["--metrics", "127.0.0.1"]),
        ]
        for name, argv in cases:
            with self.subTest(name):
                result = run_host(*argv)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertTrue(result.stderr.strip(), "no message")


    def test_the_admin_commands_find_the_services_socket_without_the_flag(self):
        # From an operator's shell ($RUNTIME_DIRECTORY unset) they try the
        # unit's socket; under the unit, its runtime directory's.
        environment = {k: v for k, v in os.environ.items() if k != "RUNTIME_DIRECTORY"}
        rows = {"the unit's socket": (environment, "/run/larkpost/admin.sock"),
                "the runtime directory's": ({**environment, "RUNTIME_DIRECTORY": "/nonexistent-rt"},
                                            "/nonexistent-rt/admin.sock")}
        for name, (env, path) in rows.items():
            for words in (["queue", "list"], ["submissions", "export", "--form", "contact"]):
                with self.subTest(name, command=words[0]):
                    if os.path.exists(path):
                        self.skipTest(f"a service answers on {path} here")
                    result = subprocess.run([harness.host_binary(), *words], capture_output=True,
                                            text=True, timeout=10, env=env)
                    self.assertEqual(result.returncode, 3, result.stderr)
                    self.assertIn(f"cannot reach the service at {path}: ", result.stderr)

    def test_audit_log_that_cannot_be_opened_stops_the_host(self):
        result = run_host("--module", harness.test_module(), "--listen", "127.0.0.1:0",
                          "--audit-log", "/nonexistent-dir/audit.log")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("--audit-log /nonexistent-dir/audit.log: No such file", result.stderr)
        self.assertNotIn("serving", result.stderr)


class ModuleLoadingTest(unittest.TestCase):
    def assert_refuses(self, module: str, words: str):
        result = run_host("--module", module, "--listen", "127.0.0.1:0")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(words, result.stderr)
        self.assertNotIn("serving", result.stderr)

    def test_missing_file(self):
        self.assert_refuses("/nonexistent/larkpost.so", "cannot load module")

    def test_missing_export(self):
        self.assert_refuses(harness.test_module("host_test_module_no_proc"),
                            "does not export HttpExtensionProc")

    def test_module_that_refuses(self):
        self.assert_refuses(harness.test_module("host_test_module_refuse"),
                            "GetExtensionVersion returned false")

    def test_logs_the_description_and_the_url(self):
        with harness.HostProcess(harness.test_module()) as host:
            self.assertIn("Host test module (interface 2.0)", host.log())
            self.assertIn(f"serving http://127.0.0.1:{host.port}/larkpost.dll", host.log())

    def test_default_module_is_the_one_beside_the_program(self):
        module = os.path.join(os.path.dirname(harness.host_binary()), "larkpost.so")
        if os.path.exists(module):
            with harness.HostProcess(None) as host:
                self.assertIn(f"loaded {module}:", host.log())
        else:
            result = run_host("--listen", "127.0.0.1:0")
            self.assertEqual(result.returncode, 1)
            self.assertIn("cannot load module", result.stderr)

    def test_a_taken_port_is_reported_once_with_its_address(self):
        # 127.0.0.161 is this test's own (see mail_peers.py).
        with socket.socket() as taken:
            taken.bind(("127.0.0.161", 0))
            taken.listen()
            address = f"127.0.0.161:{taken.getsockname()[1]}"
            for front in ("--listen", "--fastcgi"):
                with self.subTest(front):
                    result = run_host("--module", harness.test_module(), front, address)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    errors = [line for line in result.stderr.splitlines()
                              if "loaded " not in line]
                    self.assertEqual(errors, [f"larkpost-host: {address}: cannot listen: "
                                              "Address already in use"])


if __name__ == "__main__":
    harness.run_tests()
