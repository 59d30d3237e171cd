"""Starts and stops the real larkpost-host for end-to-end tests.

The host listens on a free loopback port that the system picks (`--listen
127.0.0.1:0`); the harness reads the port from the host's "serving" line, so
no port is guessed. Every host is stopped by its own pid, and its log (stderr:
start-up lines and the access log) is kept for the test to inspect.

Paths come from the environment that CTest sets (see CMakeLists.txt):
LARKPOST_HOST (the program), LARKPOST_MODULE (the real module) and
LARKPOST_TEST_MODULES (the folder of the host's test-only modules).
"""

import http.client
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

START_TIMEOUT_S = 10.0
SKIP_EXIT = 77  # CTest's SKIP_RETURN_CODE for these scripts: nothing in the script ran
PARTLY_SKIPPED = "PARTLY SKIPPED:"  # their SKIP_REGULAR_EXPRESSION: some tests here could not run
STOP_TIMEOUT_S = 40.0  # above the host's own default shutdown wait
_SERVING = re.compile(r"serving http://(\S+?):(\d+)(/\S*)")
_METRICS = re.compile(r"serving metrics on http://(\S+?):(\d+)/metrics")


def host_binary() -> str:
    return os.environ.get("LARKPOST_HOST", "larkpost-host")


def real_module() -> str:
    return os.environ.get("LARKPOST_MODULE", "")


def test_module(name: str = "host_test_module") -> str:
    """The path of one of the host's test-only modules."""
    return os.path.join(os.environ.get("LARKPOST_TEST_MODULES", "."), name + ".so")


def in_ci() -> bool:
    """Whether the suite runs under CI (the CI variable set, as `.ci/run` runs):
    CI installs every package and runs as root, so a missing one is a fault."""
    return os.environ.get("CI", "").lower() not in ("", "0", "false", "no")


def cannot_run(test, reason: str) -> None:
    """Ends the calling test because something it needs is missing: a skip
    with the reason, or under CI a failure that names what is missing.
    `test` is the test case, or its class when called from setUpClass."""
    if in_ci():
        raise test.failureException(f"CI must run this test, but {reason}")
    raise unittest.SkipTest(reason)


def run_tests() -> None:
    """unittest.main for these scripts. Exits 1 when a test failed; else
    SKIP_EXIT when nothing ran (every test skipped, or its class's setUpClass
    did), which CTest shows as skipped; else 0. Each skip is listed at the end
    with its reason, and when some tests ran and others skipped, the line
    PARTLY_SKIPPED (the SKIP_REGULAR_EXPRESSION these scripts are registered
    with) makes CTest show the script as skipped too, never as passed."""
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        raise SystemExit(1)
    # A setUpClass that skips adds one entry that is no test and runs none.
    skipped_tests = sum(1 for test, _ in result.skipped if isinstance(test, unittest.TestCase))
    ran = result.testsRun - skipped_tests
    for test, reason in result.skipped:
        name = test.id() if isinstance(test, unittest.TestCase) else test.description
        print(f"skipped {name.replace('__main__.', '')}: {reason}", flush=True)
    if result.skipped and ran == 0:
        print("nothing ran: every test skipped", flush=True)
        raise SystemExit(SKIP_EXIT)
    if result.skipped:
        print(f"{PARTLY_SKIPPED} {ran} ran and passed, {len(result.skipped)} skipped", flush=True)
    raise SystemExit(0)


def wait_until(condition, what: str, timeout_s: float = 10.0):
    """Calls `condition` until it returns something true, and returns that;
    raises AssertionError naming `what` once `timeout_s` has passed."""
    deadline = time.monotonic() + timeout_s
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not so after {timeout_s} s")
        time.sleep(0.02)


TCP_LISTEN, TCP_ESTABLISHED = "0A", "01"  # socket states as /proc/net/tcp writes them


def _proc_address(text: str) -> tuple:
    """An address as /proc/net/tcp writes it ("0200007F:0019") as ("127.0.0.2", 25)."""
    host, port = text.split(":")
    return socket.inet_ntoa(bytes.fromhex(host)[::-1]), int(port, 16)


def tcp_sockets(pid: int) -> list:
    """The IPv4 TCP sockets process `pid` holds, as (state, local, remote)
    with each end an (address, port) pair; read from /proc, so a test can
    tell what one process itself listens on or is connected to."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue  # closed meanwhile
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
    except OSError:
        return []  # the process has gone
    found = []
    with open(f"/proc/{pid}/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[9] in inodes:
                found.append((fields[3], _proc_address(fields[1]), _proc_address(fields[2])))
    return found


def require_real_module(test: unittest.TestCase) -> str:
    """Returns the real module's path, or ends the test when it isn't built."""
    path = real_module()
    if not path or not os.path.exists(path):
        cannot_run(test, "the larkpost module is not built")
    return path


class HostProcess:
    """One larkpost-host process: start(), talk to it, stop()."""

    def __init__(self, module: str, *flags: str, listen: str = "127.0.0.1:0", prefix=(),
                 binary: str = None):
        self.binary = binary or host_binary()
        self.module = module
        self.flags = list(flags)
        self.listen = listen
        self.prefix = list(prefix)  # a command that execs the host (same pid), e.g. unshare
        self.process = None
        self.address = None
        self.port = None
        self.mount = None
        self._lines = []
        self._lock = threading.Lock()
        self._reader = None

    # -- life cycle -------------------------------------------------------
    def start(self, timeout_s: float = START_TIMEOUT_S) -> "HostProcess":
        argv = self.prefix + [self.binary, "--listen", self.listen] + self.flags
        if self.module is not None:  # None: the host's default, larkpost.so beside it
            argv += ["--module", self.module]
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            match = _SERVING.search(self.log())
            if match:
                self.address, self.port, self.mount = match.group(1), int(match.group(2)), match.group(3)
                return self
            if self.process.poll() is not None:
                self._reader.join(2)
                raise RuntimeError(f"larkpost-host exited with {self.process.returncode}:\n{self.log()}")
            time.sleep(0.02)
        self.kill()
        raise RuntimeError(f"larkpost-host did not start serving in {timeout_s} s:\n{self.log()}")

    def stop(self, sig: int = signal.SIGTERM, timeout_s: float = STOP_TIMEOUT_S) -> int:
        """Sends `sig` and waits for the exit; returns the exit code (killed if it hangs)."""
        if self.process is None:
            return 0
        if self.process.poll() is None:
            os.kill(self.process.pid, sig)
        try:
            self.process.wait(timeout_s)
        except subprocess.TimeoutExpired:
            self.kill()
        if self._reader:
            self._reader.join(5)
        self.process.stderr.close()
        return self.process.returncode

    def signal(self, sig: int) -> None:
        os.kill(self.process.pid, sig)

    def wait(self, timeout_s: float) -> int:
        return self.process.wait(timeout_s)

    def kill(self) -> None:
        if self.process and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()

    def __enter__(self) -> "HostProcess":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- log --------------------------------------------------------------
    def _read_log(self) -> None:
        for raw in self.process.stderr:
            with self._lock:
                self._lines.append(raw.decode("utf-8", "replace"))

    def log(self) -> str:
        with self._lock:
            return "".join(self._lines)

    def access_lines(self) -> list:
        """The access-log lines so far (the host's own messages left out)."""
        return [line for line in self.log().splitlines() if not line.startswith("larkpost-host:")]

    def wait_for_log(self, pattern: str, timeout_s: float = 5.0) -> re.Match:
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            match = re.search(pattern, self.log())
            if match:
                return match
            time.sleep(0.02)
        raise AssertionError(f"no log line matching {pattern!r} in:\n{self.log()}")

    # -- talking to it ----------------------------------------------------
    def url(self, path: str = None) -> str:
        return f"http://{self.address}:{self.port}{self.mount if path is None else path}"

    def connection(self, timeout_s: float = 10.0) -> http.client.HTTPConnection:
        return http.client.HTTPConnection(self.address.strip("[]"), self.port, timeout=timeout_s)

    def request(self, method: str, target: str, body: bytes = None, headers: dict = None,
                timeout_s: float = 10.0):
        """One request on a new connection: returns (status, headers as a dict, body)."""
        conn = self.connection(timeout_s)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def metrics_address(self) -> tuple:
        """(address, port) of the metrics listener of a host run with --metrics."""
        match = self.wait_for_log(_METRICS.pattern)
        return match.group(1), int(match.group(2))

    def metrics(self) -> dict:
        """One scrape of /metrics: {series with its labels: value}."""
        address, port = self.metrics_address()
        conn = http.client.HTTPConnection(address, port, timeout=10)
        try:
            conn.request("GET", "/metrics")
            text = conn.getresponse().read().decode()
        finally:
            conn.close()
        return {name: float(value) for name, value in
                (line.rsplit(" ", 1) for line in text.splitlines() if not line.startswith("#"))}

    def raw_socket(self, timeout_s: float = 10.0) -> socket.socket:
        return socket.create_connection((self.address.strip("[]"), self.port), timeout=timeout_s)
