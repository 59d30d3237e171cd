"""Debian's rspamd run privately for end-to-end tests: the packaged rules with
a configuration of the test's own (its folder for state, runtime and log;
only the normal and controller workers, on loopback ports the system chose;
no module that asks the network or Redis), started by the test and stopped
by it. `check(path)` runs `rspamc` on one message file and returns rspamd's
answer: its score and the symbols that fired, with their scores and options.

Needs root (rspamd drops to its own user, _rspamd) and the rspamd package;
run inside a private network namespace, where its failed DNS look-ups end at
once.
"""

import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

import harness

RSPAMD = "/usr/bin/rspamd"
RSPAMC = "/usr/bin/rspamc"
RSPAMD_CONFIG = "/etc/rspamd/rspamd.conf"
RSPAMD_USER = "_rspamd"
# Loading the packaged rules took about 7 s here; a loaded machine takes longer.
START_TIMEOUT_S = 90.0
CHECK_TIMEOUT_S = 60.0

# Modules that ask DNS, remote maps or Redis; without them a scan is local.
NETWORK_MODULES = (
    "antivirus", "arc", "asn", "clickhouse", "dkim", "dkim_signing", "dmarc", "elastic", "emails",
    "external_services", "fuzzy_check", "greylist", "history_redis", "maillist",
    "metadata_exporter", "multimap", "mx_check", "neural", "phishing", "ratelimit", "rbl",
    "replies", "reputation", "spf", "url_reputation",
)


def require_rspamd(test) -> None:
    """Ends the calling test (a skip, or a failure under CI) unless rspamd
    can run here: root, and Debian's rspamd with rspamc."""
    if os.geteuid() != 0:
        harness.cannot_run(test, "rspamd is started as root (it drops to its _rspamd user)")
    for path in (RSPAMD, RSPAMC):
        if not os.access(path, os.X_OK):
            harness.cannot_run(test, f"{path} is not installed (Debian package rspamd)")


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RspamdPeer:
    def __init__(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="lp-rspamd-"))
        self.port = _free_port()
        self.controller_port = _free_port()
        self.process = None

    def _write_config(self) -> None:
        local = self.folder / "conf" / "local.d"
        override = self.folder / "conf" / "override.d"
        for folder in (local, override, self.folder / "db", self.folder / "run",
                       self.folder / "log"):
            folder.mkdir(parents=True, exist_ok=True)
        (override / "worker-normal.inc").write_text(
            f'bind_socket = "127.0.0.1:{self.port}";\ncount = 1;\n')
        (override / "worker-controller.inc").write_text(
            f'bind_socket = "127.0.0.1:{self.controller_port}";\n')
        (override / "worker-proxy.inc").write_text("enabled = false;\n")
        (override / "logging.inc").write_text('type = "file";\nlevel = "notice";\n')
        (local / "options.inc").write_text(
            'dns { nameserver = ["127.0.0.1:53"]; timeout = 0.2s; retransmits = 1; }\n'
            "disable_hyperscan = true;\n")
        for module in NETWORK_MODULES:
            (local / f"{module}.conf").write_text("enabled = false;\n")
        for path in [self.folder, *self.folder.rglob("*")]:
            shutil.chown(path, user=RSPAMD_USER, group=RSPAMD_USER)

    def start(self) -> "RspamdPeer":
        self._write_config()
        variables = {"LOCAL_CONFDIR": self.folder / "conf", "DBDIR": self.folder / "db",
                     "RUNDIR": self.folder / "run", "LOGDIR": self.folder / "log"}
        self.process = subprocess.Popen(
            [RSPAMD, "-f", "-c", RSPAMD_CONFIG, "-u", RSPAMD_USER, "-g", RSPAMD_USER,
             *[f"--var={name}={value}" for name, value in variables.items()]],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        deadline = time.monotonic() + START_TIMEOUT_S
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"rspamd exited with {self.process.returncode}:\n{self.log()[-3000:]}")
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/ping", timeout=2) as answer:
                    if answer.read().strip() == b"pong":
                        return self
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"rspamd did not answer within {START_TIMEOUT_S} s")
            time.sleep(0.1)

    def check(self, path) -> dict:
        done = subprocess.run([RSPAMC, "-h", f"127.0.0.1:{self.port}", "-j", str(path)],
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=CHECK_TIMEOUT_S)
        if done.returncode != 0:
            raise RuntimeError(f"rspamc exited with {done.returncode}: {done.stderr.decode()}")
        return json.loads(done.stdout)

    def log(self) -> str:
        path = self.folder / "log" / "rspamd.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None
        shutil.rmtree(self.folder, ignore_errors=True)
