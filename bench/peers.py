"""The processes a bench run starts, each on loopback and each stopped by its
own pid: larkpost-host (through the end-to-end harness), a discarding
smtp-sink on port 25 of a loopback address of the bench's own, a private
Postfix relay that discards what it takes (port 25 plain or with STARTTLS,
587 with STARTTLS and Dovecot's AUTH), and nginx with a configuration of the
bench's own in a temporary prefix. Also the load tools (wrk with
bench/load.lua, smtp-source) and the host's memory figures.
"""

import json
import os
import pathlib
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
SINK_BACKLOG = 256  # above the concurrent run's 16 sessions, with room for bursts


class DiscardingSink(mail_peers.SmtpSink):
    """smtp-sink without -d: accepts every message and throws it away."""

    def _command(self) -> list:
        return [mail_peers.SMTP_SINK, "-u", "nobody", f"{self.address}:{self.port}",
                str(SINK_BACKLOG)]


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
        (port 25 with STARTTLS) or "starttls+auth" (587 with the login)."""
        text = {
            "plain": f"server = {self.address}\n",
            "starttls": f"server = {self.address}\ntls = starttls\ntls-ca-file = {self.ca_file}\n",
            "starttls+auth": f"server = {self.address}:587\ntls-ca-file = {self.ca_file}\n"
                             f"auth-user = {self.USER}\nauth-password-file = {self.password_file}\n",
        }[mode]
        path = self.work / f"policy-{mode.replace('+', '-')}.conf"
        path.write_text(text)
        return path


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
