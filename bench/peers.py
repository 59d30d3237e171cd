"""The processes a bench run starts, each on loopback and each stopped by its
own pid: larkpost-host (through the end-to-end harness), discarding
smtp-sinks on port 25 of loopback addresses of the bench's own (one per core,
up to four, so that no single sink's core is the ceiling), smtp-sinks that
write every message to a file (for counting what was delivered), a private
Postfix relay that discards what it takes (port 25 plain or with STARTTLS,
587 with STARTTLS and Dovecot's AUTH), a private Postfix that only queues
what it takes (the durable anchor of the spooled Sends), and nginx with a configuration of the
bench's own in a temporary prefix, and a redis-server on a free loopback
port without persistence (the gateways' shared state). Also the load tools (wrk with
bench/load.lua, smtp-source, each alone or several at once) and the host's
CPU time and memory figures.
"""

import json
import os
import pathlib
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

BENCH_DIR = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR.parent / "tests" / "e2e"))

import harness  # noqa: E402  (the end-to-end tests' host starter)
import mail_peers  # noqa: E402  (smtp-sink and the wait for a listener)
import nginx_peer  # noqa: E402  (nginx in a prefix of its own)
import postfix_peer  # noqa: E402  (a private Postfix with Dovecot, and a CA)

SMTP_SOURCE = "/usr/sbin/smtp-source"
WRK = "/usr/bin/wrk"
LOAD_SCRIPT = BENCH_DIR / "load.lua"
SINK_BACKLOG = 1024  # above the widest run's 256 connections, with room for bursts


class DiscardingSink(mail_peers.SmtpSink):
    """smtp-sink without -d: accepts every message and throws it away."""

    def _command(self) -> list:
        return [mail_peers.SMTP_SINK, "-u", "nobody", f"{self.address}:{self.port}",
                str(SINK_BACKLOG)]


class FileSink(mail_peers.SmtpSink):
    """smtp-sink writing one file per message, for counting deliveries."""

    def _command(self) -> list:
        return [mail_peers.SMTP_SINK, "-u", "nobody", "-d", f"{self.maildir}/%Y%m%d%H%M%S.",
                f"{self.address}:{self.port}", str(SINK_BACKLOG)]

    def subjects(self) -> list:
        """The Subject line of every message delivered so far."""
        found = []
        for path in self.maildir.iterdir():
            match = re.search(rb"\nSubject: ([^\n]*)", path.read_bytes())
            found.append(match.group(1).decode("ascii", "replace") if match else "")
        return found

    def count(self) -> int:
        return sum(1 for _ in self.maildir.iterdir())


class DiscardingRelay(postfix_peer.PostfixPeer):
    """A private Postfix on `address` as a provider's relay: STARTTLS offered
    on port 25 and required on 587 with AUTH for `user`, a certificate for
    the address from a CA of its own (`ca_file`), and every message discarded
    once queued. Its password file for the gateway is `password_file`."""

    USER, PASSWORD = "bench@relay.example", "bench relay password"

    def __init__(self, address: str):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="lp-bench-relay-"))
        self.ca = postfix_peer.CertificateAuthority(self.work)
        self.ca_file = self.ca.cert
        self.password_file = self.work / "password"
        self.password_file.write_text(self.PASSWORD + "\n")
        self.password_file.chmod(0o600)
        super().__init__(address, submission={self.USER: self.PASSWORD},
                         cert=self.ca.issue("relay.example", ips=[address]),
                         main={"smtpd_tls_security_level": "may",
                               "virtual_transport": "discard:bench"})

    def stop(self) -> None:
        super().stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def policy(self, mode: str) -> pathlib.Path:
        """A policy for the gateway: "plain" (port 25, HELO), "starttls"
        (port 25 with STARTTLS) or "starttls+auth" (587 with the login),
        each with "+keep" for kept sessions (plain then says EHLO)."""
        base = mode.removesuffix("+keep")
        text = {
            "plain": f"server = {self.address}\n",
            "starttls": f"server = {self.address}\ntls = starttls\ntls-ca-file = {self.ca_file}\n",
            "starttls+auth": f"server = {self.address}:587\ntls-ca-file = {self.ca_file}\n"
                             f"auth-user = {self.USER}\nauth-password-file = {self.password_file}\n",
        }[base]
        if mode.endswith("+keep"):
            text += "keep-sessions = 4\n"
        path = self.work / f"policy-{mode.replace('+', '-')}.conf"
        path.write_text(text)
        return path


class QueueingPostfix(postfix_peer.PostfixPeer):
    """A private Postfix on port 25 of `address` whose queue (under /tmp, the
    disk the spool's file is on) takes every message with its fsync before
    the 250, then discards it: the same durable work as a spooled Send."""

    def __init__(self, address: str):
        super().__init__(address, main={"virtual_transport": "discard:bench"})


class Host(harness.HostProcess):
    """larkpost-host from the bench's build, with no operator policy unless
    its flags name one."""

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

    def cpu_seconds(self) -> float:
        """User and system CPU time the host has used so far."""
        fields = pathlib.Path(f"/proc/{self.process.pid}/stat").read_text().rsplit(")", 1)[1]
        utime, stime = fields.split()[11:13]
        return (int(utime) + int(stime)) / os.sysconf("SC_CLK_TCK")


class RedisServer:
    """redis-server on a free loopback port, no persistence, stopped by its pid."""

    BINARY = "/usr/bin/redis-server"

    def __init__(self):
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.process = None

    def __enter__(self) -> "RedisServer":
        import socket
        if not os.access(self.BINARY, os.X_OK):
            raise LoadError(f"{self.BINARY} is not installed (scripts/install-deps.sh test)")
        self.process = subprocess.Popen(
            [self.BINARY, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--daemonize", "no"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"PING\r\n")
                    if s.recv(16).startswith(b"+PONG"):
                        return self
            except OSError:
                time.sleep(0.02)
        self.__exit__()
        raise LoadError("redis-server did not answer")

    def __exit__(self, *exc) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)


class Nginx(nginx_peer.NginxPeer):
    """Debian's nginx with a worker per core (Debian's own setting), serving
    one file at the URL path `mount`, with keep-alive and no access log, as
    the host runs."""

    def __init__(self, page: pathlib.Path, mount: str):
        super().__init__(f"""
    default_type text/html;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 60s;
    keepalive_requests 1000000;
    server {{
        listen {nginx_peer.LISTEN_TOKEN};
        access_log off;
        root {nginx_peer.PREFIX_TOKEN}/html;
        location = {mount} {{ try_files /page.html =404; }}
    }}
""", workers="auto")
        root = self.prefix / "html"
        root.mkdir()
        shutil.copyfile(page, root / "page.html")
        (root / "page.html").chmod(0o644)


class LoadError(RuntimeError):
    """A load run that did not do what it was asked (errors, refusals)."""


def start_wrk(url: str, threads: int, connections: int, seconds: int, forms=None,
              ids_file: pathlib.Path = None) -> subprocess.Popen:
    """Starts one wrk run with keep-alive; finish_wrk reads its figures. With
    `forms` (one path or a list), POSTs them to the Send command in turn."""
    env = dict(os.environ)
    env.pop("LARKPOST_BENCH_FORM", None)
    env.pop("LARKPOST_BENCH_IDS", None)
    if forms is not None:
        forms = [forms] if isinstance(forms, (str, pathlib.Path)) else forms
        env["LARKPOST_BENCH_FORM"] = ":".join(str(form) for form in forms)
    if ids_file is not None:
        env["LARKPOST_BENCH_IDS"] = str(ids_file)
    argv = [WRK, f"-t{max(1, min(threads, connections))}", f"-c{connections}", f"-d{seconds}s",
            "--timeout", "10s", "-s", str(LOAD_SCRIPT), url]
    process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    process.bench_url = url
    process.bench_seconds = seconds
    return process


def finish_wrk(process: subprocess.Popen, allow_busy: bool = False) -> dict:
    """The figures of a wrk run: requests/s and latency in µs. Only redirects
    count as delivered; 503 answers fail the run unless `allow_busy`."""
    stdout, stderr = process.communicate(timeout=process.bench_seconds + 60)
    line = next((l for l in stdout.splitlines() if l.startswith("LARKPOST-BENCH ")), None)
    if process.returncode != 0 or line is None:
        raise LoadError(f"wrk failed ({process.returncode}): {stdout}{stderr}")
    figures = json.loads(line.split(" ", 1)[1])
    faults = figures["socket_errors"] + figures["refused"]
    faults += 0 if allow_busy else figures["busy"]
    other = figures["status_errors"] - figures["busy"] - figures["refused"]
    if figures["requests"] == 0 or faults != 0 or other > 0:
        raise LoadError(f"{process.bench_url}: {figures} {stderr.strip()}")
    figures["rate"] = figures["requests"] / (figures["us"] / 1e6)
    figures["delivered_rate"] = figures["delivered"] / (figures["us"] / 1e6)
    return figures


def run_wrk(url: str, threads: int, connections: int, seconds: int, forms=None,
            allow_busy: bool = False, hosts=(), ids_file: pathlib.Path = None) -> dict:
    """One wrk run; with `hosts`, their CPU time per request is added
    ("cpu_us") and the peak memory of the first ("peak_kib")."""
    before = [host.cpu_seconds() for host in hosts]
    figures = finish_wrk(start_wrk(url, threads, connections, seconds, forms, ids_file),
                         allow_busy)
    if hosts:
        used = sum(host.cpu_seconds() for host in hosts) - sum(before)
        figures["cpu_us"] = used * 1e6 / max(1, figures["requests"])
    return figures


def run_wrk_together(runs: list, hosts=()) -> dict:
    """Several wrk runs at once (url, threads, connections, seconds, forms), one
    per host: their rates added up, the hosts' CPU time per request."""
    before = [host.cpu_seconds() for host in hosts]
    started = [start_wrk(*run) for run in runs]
    results = [finish_wrk(process) for process in started]
    requests = sum(r["requests"] for r in results)
    figures = {"requests": requests, "rate": sum(r["rate"] for r in results),
               "p50_us": max(r["p50_us"] for r in results),
               "p99_us": max(r["p99_us"] for r in results), "busy": 0}
    if hosts:
        used = sum(host.cpu_seconds() for host in hosts) - sum(before)
        figures["cpu_us"] = used * 1e6 / max(1, requests)
    return figures


def run_smtp_source(addresses, sessions: int, messages: int, size: int, keep: bool = False,
                    processes: int = 1) -> dict:
    """smtp-source: `messages` of `size` bytes over `sessions` parallel
    sessions in all, shared by `processes` processes that take the addresses
    in turn; a new connection per message, or one per session with `keep`
    (-d). Returns messages/s and smtp-source's own CPU time per message."""
    addresses = [addresses] if isinstance(addresses, str) else list(addresses)
    each_sessions = max(1, sessions // processes)
    each_messages = max(each_sessions, messages // processes)
    argvs = []
    for n in range(processes):
        argv = [SMTP_SOURCE, "-s", str(each_sessions), "-m", str(each_messages), "-l", str(size),
                "-f", "bench@source.example", "-t", "sink@sink.example"]
        if keep:
            argv.insert(1, "-d")
        argvs.append(argv + [f"{addresses[n % len(addresses)]}:25"])
    children_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    running = [subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for argv in argvs]
    outputs = [process.communicate(timeout=600) for process in running]
    seconds = time.perf_counter() - started
    children_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    for process, (stdout, stderr) in zip(running, outputs):
        if process.returncode != 0 or stderr.strip():
            raise LoadError(f"smtp-source failed ({process.returncode}): {stdout}{stderr}")
    total = each_messages * processes
    cpu = (children_after.ru_utime + children_after.ru_stime
           - children_before.ru_utime - children_before.ru_stime)
    return {"requests": total, "us": int(seconds * 1e6), "rate": total / seconds,
            "cpu_us": cpu * 1e6 / total}
