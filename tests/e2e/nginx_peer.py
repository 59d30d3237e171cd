"""Debian's nginx as a front server for end-to-end tests.

Each NginxPeer runs /usr/sbin/nginx in the foreground (`daemon off;`; one
process unless more workers are asked for) with its own prefix in a temporary
folder: configuration, pid file, error and access logs and every temp path
live there, nothing under /etc or /var is touched. It listens on a free port
of 127.0.0.1 and is stopped by its own pid.
"""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness

NGINX = "/usr/sbin/nginx"
START_TIMEOUT_S = 10.0
LISTEN_TOKEN = "@LISTEN@"  # where the site configuration takes nginx's address
PREFIX_TOKEN = "@PREFIX@"  # and the folder of this nginx's own files

_MAIN_CONF = """\
worker_processes {workers};
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log info;
events {{ worker_connections 1024; }}
http {{
    access_log {prefix}/logs/access.log;
    client_body_temp_path {prefix}/tmp/body;
    fastcgi_temp_path {prefix}/tmp/fastcgi;
    proxy_temp_path {prefix}/tmp/proxy;
    scgi_temp_path {prefix}/tmp/scgi;
    uwsgi_temp_path {prefix}/tmp/uwsgi;
    include {prefix}/site.conf;
}}
"""


def require_nginx(test: unittest.TestCase) -> None:
    if not os.access(NGINX, os.X_OK):
        harness.cannot_run(test, f"{NGINX} is not installed (Debian package nginx)")


def free_port(address: str = "127.0.0.1") -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((address, 0))
        return probe.getsockname()[1]


class NginxPeer:
    """nginx serving `site` (an http-level configuration in which LISTEN_TOKEN
    stands for the address it listens on and PREFIX_TOKEN for `prefix`, where
    files it serves may be put). `workers` is nginx's worker_processes: 1 runs
    a single process; more (or "auto") a master with workers, as in production."""

    def __init__(self, site: str, workers: str = "1"):
        if LISTEN_TOKEN not in site:
            raise ValueError(f"the site configuration has no {LISTEN_TOKEN}")
        self.site = site
        self.workers = workers
        self.process = None
        self.port = None
        self.prefix = pathlib.Path(tempfile.mkdtemp(prefix="larkpost-nginx-"))
        self.prefix.chmod(0o755)  # workers of a master run as nobody
        for sub in ("logs", "tmp"):
            (self.prefix / sub).mkdir()

    def start(self, attempts: int = 3) -> "NginxPeer":
        for _ in range(attempts):  # a port picked free may be taken before nginx binds it
            self.port = free_port()
            (self.prefix / "site.conf").write_text(
                self.site.replace(LISTEN_TOKEN, f"127.0.0.1:{self.port}")
                .replace(PREFIX_TOKEN, str(self.prefix)))
            (self.prefix / "nginx.conf").write_text(
                _MAIN_CONF.format(prefix=self.prefix, workers=self.workers))
            single = "master_process off;" if self.workers == "1" else ""
            stderr = open(self.prefix / "logs" / "stderr.log", "wb")
            self.process = subprocess.Popen(
                [NGINX, "-p", f"{self.prefix}/", "-c", str(self.prefix / "nginx.conf"),
                 "-e", str(self.prefix / "logs" / "error.log"),
                 "-g", f"daemon off; {single}"],
                stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr)
            stderr.close()
            if self._wait_listening():
                return self
            self.process.wait(5)
        raise RuntimeError(f"nginx did not start:\n{self.error_log()}")

    def _wait_listening(self) -> bool:
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return True
            except OSError:
                time.sleep(0.05)
        self.process.kill()
        return False

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGQUIT)  # graceful: finish what it serves
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        shutil.rmtree(self.prefix, ignore_errors=True)

    def __enter__(self) -> "NginxPeer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def error_log(self) -> str:
        parts = []
        for name in ("error.log", "stderr.log"):
            path = self.prefix / "logs" / name
            if path.exists():
                parts.append(path.read_text(errors="replace"))
        return "".join(parts)

    def access_lines(self) -> list:
        path = self.prefix / "logs" / "access.log"
        return path.read_text(errors="replace").splitlines() if path.exists() else []
