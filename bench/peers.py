"""The processes a bench run starts, each on loopback and each stopped by its
own pid: larkpost-host (through the end-to-end harness), a discarding
smtp-sink on port 25 of a loopback address of the bench's own, and nginx with
a configuration of the bench's own in a temporary prefix. Also the load tools
(wrk with bench/load.lua, smtp-source) and the host's memory figures.
"""

import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BENCH_DIR = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR.parent / "tests" / "e2e"))

import harness  # noqa: E402  (the end-to-end tests' host starter)
import mail_peers  # noqa: E402  (smtp-sink and the wait for a listener)

SMTP_SOURCE = "/usr/sbin/smtp-source"
NGINX = "/usr/sbin/nginx"
WRK = "/usr/bin/wrk"
LOAD_SCRIPT = BENCH_DIR / "load.lua"
SINK_BACKLOG = 256  # above the concurrent run's 16 sessions, with room for bursts
STOP_TIMEOUT_S = 10.0


class DiscardingSink(mail_peers.SmtpSink):
    """smtp-sink without -d: accepts every message and throws it away."""

    def _command(self) -> list:
        return [mail_peers.SMTP_SINK, "-u", "nobody", f"{self.address}:{self.port}",
                str(SINK_BACKLOG)]


class Host(harness.HostProcess):
    """larkpost-host from the bench's build, with no operator policy."""

    def __init__(self, bin_dir: pathlib.Path, *flags: str):
        os.environ["LARKPOST_HOST"] = str(bin_dir / "larkpost-host")
        os.environ.pop("LARKPOST_POLICY", None)  # the form's server is used as given
        super().__init__(str(bin_dir / "larkpost.so"), *flags)

    def memory_kib(self, field: str) -> int:
        """VmRSS (resident now) or VmHWM (peak resident) in KiB."""
        for line in pathlib.Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
        raise RuntimeError(f"no {field} in the host's status")

    def reset_peak(self) -> None:
        """Starts VmHWM again from the present VmRSS (Linux's clear_refs code 5)."""
        pathlib.Path(f"/proc/{self.process.pid}/clear_refs").write_text("5")


def free_port(address: str = "127.0.0.1") -> int:
    """A port the system has just handed out as free on `address`."""
    with socket.socket() as probe:
        probe.bind((address, 0))
        return probe.getsockname()[1]


class Nginx:
    """Debian's nginx in the foreground, serving one file at the URL path
    `mount`, with keep-alive and no access log, as the host runs."""

    def __init__(self, page: pathlib.Path, mount: str):
        self.prefix = pathlib.Path(tempfile.mkdtemp(prefix="larkpost-bench-nginx-"))
        self.prefix.chmod(0o755)  # the workers run as nobody
        self.port = free_port()
        self.process = None
        root = self.prefix / "html"
        root.mkdir()
        shutil.copyfile(page, root / "page.html")
        (root / "page.html").chmod(0o644)
        for folder in ("logs", "temp"):
            (self.prefix / folder).mkdir()
        (self.prefix / "nginx.conf").write_text(f"""
worker_processes auto;
daemon off;
pid {self.prefix}/logs/nginx.pid;
error_log {self.prefix}/logs/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    default_type text/html;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 60s;
    keepalive_requests 1000000;
    client_body_temp_path {self.prefix}/temp/body;
    proxy_temp_path {self.prefix}/temp/proxy;
    fastcgi_temp_path {self.prefix}/temp/fastcgi;
    uwsgi_temp_path {self.prefix}/temp/uwsgi;
    scgi_temp_path {self.prefix}/temp/scgi;
    server {{
        listen 127.0.0.1:{self.port};
        root {root};
        location = {mount} {{ try_files /page.html =404; }}
    }}
}}
""")

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def start(self) -> "Nginx":
        self.log = open(self.prefix / "logs" / "stderr.log", "wb")
        self.process = subprocess.Popen(
            [NGINX, "-p", str(self.prefix), "-c", str(self.prefix / "nginx.conf")],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        try:
            mail_peers.wait_for_listener("127.0.0.1", self.port)
        except RuntimeError:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)  # the master stops its workers
            try:
                self.process.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if getattr(self, "log", None):
            self.log.close()
        shutil.rmtree(self.prefix, ignore_errors=True)

    def __enter__(self) -> "Nginx":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


class LoadError(RuntimeError):
    """A load run that did not do what it was asked (errors, refusals)."""


def run_wrk(url: str, threads: int, connections: int, seconds: int,
            form: pathlib.Path = None) -> dict:
    """One wrk run with keep-alive; returns requests/s and latency in µs.
    With `form`, POSTs it to the Send command and counts only redirects."""
    env = dict(os.environ)
    env.pop("LARKPOST_BENCH_FORM", None)
    if form is not None:
        env["LARKPOST_BENCH_FORM"] = str(form)
    argv = [WRK, f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s",
            "-s", str(LOAD_SCRIPT), url]
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=seconds + 60)
    line = next((l for l in done.stdout.splitlines() if l.startswith("LARKPOST-BENCH ")), None)
    if done.returncode != 0 or line is None:
        raise LoadError(f"wrk failed ({done.returncode}): {done.stdout}{done.stderr}")
    figures = json.loads(line.split(" ", 1)[1])
    faults = figures["socket_errors"] + figures["status_errors"] + figures["refused"]
    if figures["requests"] == 0 or faults != 0:
        raise LoadError(f"{url}: {figures} {done.stderr.strip()}")
    figures["rate"] = figures["requests"] / (figures["us"] / 1e6)
    return figures


def run_smtp_source(address: str, sessions: int, messages: int, size: int) -> dict:
    """smtp-source: `messages` of `size` bytes over `sessions` parallel
    sessions, a new connection per message; returns messages/s."""
    argv = [SMTP_SOURCE, "-s", str(sessions), "-m", str(messages), "-l", str(size),
            "-f", "bench@source.example", "-t", "sink@sink.example", f"{address}:25"]
    started = time.perf_counter()
    done = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    seconds = time.perf_counter() - started
    if done.returncode != 0 or done.stderr.strip():
        raise LoadError(f"smtp-source failed ({done.returncode}): {done.stdout}{done.stderr}")
    return {"requests": messages, "us": int(seconds * 1e6), "rate": messages / seconds}
