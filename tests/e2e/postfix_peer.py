"""A private Postfix for end-to-end tests: its own configuration, queue and
mailbox in a folder of the test's, listening on port 25 (and optionally the
submission ports 587 and 465) of one loopback address, started and stopped by
the test. Every message it accepts is delivered by Postfix's virtual agent
into one maildir, whatever the recipient's domain.

`strict=True` adds the checks of a careful public mail server: HELO required
and fully qualified, fully qualified envelope addresses, RFC 821 envelopes,
bare line feeds refused, and nothing added to the header (no Message-ID or
Date for loopback clients).

`submission=...` serves 587 (STARTTLS required, AUTH only after it) and 465
(TLS from the first byte), authenticating against a private Dovecot auth
service with the given users and passwords; `more_submission={port: options}`
adds listeners like 587's with smtpd options of their own (one login
mechanism, another certificate). `CertificateAuthority` makes the
certificates it needs.

Needs root (port 25, Postfix's own users). The folder's path is kept short:
Dovecot's longest socket path is the folder plus about 36 characters, and a
unix socket path ends at 107.
"""

import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
import mail_peers

POSTFIX = "/usr/sbin/postfix"
DOVECOT = "/usr/sbin/dovecot"
OPENSSL = "/usr/bin/openssl"
START_TIMEOUT_S = 20.0


def require_postfix(test: unittest.TestCase, dovecot: bool = False) -> None:
    """Ends the calling test (a skip, or a failure under CI) unless a private
    Postfix can run here: root, and Debian's postfix (and dovecot-core)."""
    mail_peers.require_port_25(test)
    if not os.access(POSTFIX, os.X_OK):
        harness.cannot_run(test, f"{POSTFIX} is not installed (Debian package postfix)")
    if dovecot and not os.access(DOVECOT, os.X_OK):
        harness.cannot_run(test, f"{DOVECOT} is not installed (Debian package dovecot-core)")


def _run(argv, **kwargs) -> subprocess.CompletedProcess:
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, **kwargs)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, argv))} exited with {done.returncode}:\n"
                           f"{done.stdout.decode(errors='replace')}{done.stderr.decode(errors='replace')}")
    return done


class CertificateAuthority:
    """A private CA made with openssl: `issue(name)` gives a server
    certificate for that DNS name (and IP addresses) signed by it."""

    def __init__(self, folder: pathlib.Path, label: str = "ca"):
        self.folder = folder
        self.label = label
        self.key = folder / f"{label}.key"
        self.cert = folder / f"{label}.pem"
        _run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
              "-subj", f"/CN=Larkpost test {label}", "-keyout", str(self.key),
              "-out", str(self.cert),
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"])

    def issue(self, name: str, ips=(), label: str = None):
        """Returns (certificate path, key path) for `name` and `ips`."""
        label = label or f"{self.label}-{name}"
        key = self.folder / f"{label}.key"
        request = self.folder / f"{label}.csr"
        cert = self.folder / f"{label}.pem"
        ext = self.folder / f"{label}.ext"
        alt = ",".join([f"DNS:{name}"] + [f"IP:{ip}" for ip in ips])
        ext.write_text(f"subjectAltName={alt}\nextendedKeyUsage=serverAuth\n"
                       "basicConstraints=CA:FALSE\n")
        _run([OPENSSL, "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
              "-keyout", str(key), "-out", str(request)])
        _run([OPENSSL, "x509", "-req", "-in", str(request), "-CA", str(self.cert),
              "-CAkey", str(self.key), "-CAcreateserial", "-days", "2",
              "-extfile", str(ext), "-out", str(cert)])
        return cert, key


_MASTER_SERVICES = """\
cleanup   unix  n - n - 0    cleanup
qmgr      unix  n - n 300 1  qmgr
rewrite   unix  - - n - -    trivial-rewrite
bounce    unix  - - n - 0    bounce
defer     unix  - - n - 0    bounce
trace     unix  - - n - 0    bounce
verify    unix  - - n - 1    verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n - -    proxymap
showq     unix  n - n - -    showq
error     unix  - - n - -    error
retry     unix  - - n - -    error
discard   unix  - - n - -    discard
virtual   unix  - n n - -    virtual
anvil     unix  - - n - 1    anvil
scache    unix  - - n - 1    scache
postlog   unix-dgram n - n - 1 postlogd
tlsmgr    unix  - - n 1000? 1 tlsmgr
"""


class PostfixPeer:
    """One private Postfix on `address`. Use as a context manager; the
    messages it delivered are in `raw_messages()` / `messages()`, its log in
    `log()`. `main` adds or overrides main.cf settings."""

    def __init__(self, address: str, strict: bool = False, submission: dict = None,
                 cert=None, main: dict = None, hostname: str = "mx.larkpost.test",
                 more_submission: dict = None):
        self.address = address
        self.strict = strict
        self.users = dict(submission or {})
        self.submission = submission is not None
        self.cert = cert  # (certificate, key) for 587 and 465; required with submission
        self.more_submission = dict(more_submission or {})  # port -> extra smtpd options
        self.extra_main = dict(main or {})
        self.hostname = hostname
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="lp-pf-", dir="/tmp"))
        self.folder.chmod(0o755)
        self.etc = self.folder / "etc"
        self.inbox = self.folder / "inbox"
        self.master = None
        self.dovecot = None

    # -- configuration ----------------------------------------------------
    def _main_cf(self) -> dict:
        settings = {
            "compatibility_level": "3.6",
            "queue_directory": str(self.folder / "queue"),
            "data_directory": str(self.folder / "data"),
            "maillog_file": str(self.folder / "maillog"),
            "maillog_file_prefixes": str(self.folder),
            "inet_interfaces": "loopback-only",
            "proxy_interfaces": self.address,
            "myhostname": self.hostname,
            "mydestination": "",
            "mynetworks": "127.0.0.0/8 [::1]/128",
            "relay_domains": "",
            "virtual_mailbox_domains": "static:all",
            "virtual_mailbox_base": str(self.folder),
            "virtual_mailbox_maps": "static:inbox/",
            "virtual_uid_maps": "static:65534",
            "virtual_gid_maps": "static:65534",
            "virtual_minimum_uid": "1",
            "alias_maps": "",
            "alias_database": "",
            "local_header_rewrite_clients": "",
            "always_add_missing_headers": "no",
            "smtpd_banner": "$myhostname ESMTP",
            "smtpd_relay_restrictions": "permit_mynetworks, permit_sasl_authenticated, "
                                        "reject_unauth_destination",
            "message_size_limit": str(64 << 20),
            "virtual_mailbox_limit": "0",
            "biff": "no",
            "smtputf8_enable": "no",
            "maximal_queue_lifetime": "1h",
            "tls_random_source": "dev:/dev/urandom",
        }
        if self.strict:
            settings.update({
                "smtpd_helo_required": "yes",
                "smtpd_helo_restrictions": "reject_invalid_helo_hostname, "
                                           "reject_non_fqdn_helo_hostname",
                "smtpd_sender_restrictions": "reject_non_fqdn_sender",
                "smtpd_recipient_restrictions": "reject_non_fqdn_recipient",
                "strict_rfc821_envelopes": "yes",
                "smtpd_forbid_bare_newline": "reject",
                "smtpd_forbid_bare_newline_exclusions": "",
            })
        if self.submission:
            cert, key = self.cert
            settings.update({
                "smtpd_tls_cert_file": str(cert),
                "smtpd_tls_key_file": str(key),
                "smtpd_tls_loglevel": "1",
                "smtpd_sasl_type": "dovecot",
                "smtpd_sasl_path": str(self.folder / "dc" / "auth-postfix"),
            })
        settings.update(self.extra_main)
        return settings

    def _master_cf(self) -> str:
        lines = [f"{self.address}:25 inet n - n - - smtpd"]
        if self.submission:
            auth = ("-o smtpd_sasl_auth_enable=yes -o smtpd_tls_auth_only=yes "
                    "-o smtpd_client_restrictions=permit_sasl_authenticated,reject "
                    "-o smtpd_relay_restrictions=permit_sasl_authenticated,reject")
            lines.append(f"{self.address}:587 inet n - n - - smtpd "
                         f"-o smtpd_tls_security_level=encrypt {auth}")
            lines.append(f"{self.address}:465 inet n - n - - smtpd "
                         f"-o smtpd_tls_wrappermode=yes {auth}")
            for port, options in self.more_submission.items():
                lines.append(f"{self.address}:{port} inet n - n - - smtpd "
                             f"-o smtpd_tls_security_level=encrypt {auth} {options}")
        return "\n".join(lines) + "\n" + _MASTER_SERVICES

    def _write_dovecot(self) -> pathlib.Path:
        run = self.folder / "dc"
        run.mkdir()
        passwd = self.folder / "passwd"
        passwd.write_text("".join(f"{user}:{{PLAIN}}{password}::::::\n"
                                  for user, password in self.users.items()))
        passwd.chmod(0o644)
        conf = self.folder / "dovecot.conf"
        conf.write_text(f"""\
base_dir = {run}
state_dir = {self.folder / "dcstate"}
log_path = {self.folder / "dovecot.log"}
protocols =
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
default_internal_user = dovecot
default_login_user = dovenull
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {passwd}
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home=/nonexistent
}}
service auth {{
  unix_listener auth-postfix {{
    mode = 0666
  }}
}}
service anvil {{
  chroot =
}}
""")
        return conf

    # -- life cycle -------------------------------------------------------
    def start(self) -> "PostfixPeer":
        try:
            self._start()
        except Exception:
            self.stop()
            raise
        return self

    def _start(self) -> None:
        self.etc.mkdir()
        for sub in ("queue", "data"):
            (self.folder / sub).mkdir()
        shutil.chown(self.folder / "data", user="postfix")
        (self.inbox / "new").mkdir(parents=True)
        (self.inbox / "cur").mkdir()
        (self.inbox / "tmp").mkdir()
        for path in [self.inbox] + list(self.inbox.iterdir()):
            shutil.chown(path, user="nobody", group="nogroup")
        (self.etc / "main.cf").write_text(
            "".join(f"{name} = {value}\n" for name, value in self._main_cf().items()))
        (self.etc / "master.cf").write_text(self._master_cf())
        if self.submission:
            conf = self._write_dovecot()
            self.dovecot = subprocess.Popen([DOVECOT, "-F", "-c", str(conf)],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
            self._wait_for(lambda: (self.folder / "dc" / "auth-postfix").exists(),
                           "Dovecot's auth socket")
        _run([POSTFIX, "-c", str(self.etc), "set-permissions"],
             env={**os.environ, "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        self.master = subprocess.Popen([POSTFIX, "-c", str(self.etc), "start-fg"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        mail_peers.wait_for_listener(self.address, 25, START_TIMEOUT_S)
        if self.submission:
            for port in [587, *self.more_submission]:
                mail_peers.wait_for_listener(self.address, port, START_TIMEOUT_S)

    def _wait_for(self, ready, what: str) -> None:
        deadline = time.monotonic() + START_TIMEOUT_S
        while not ready():
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what} not ready after {START_TIMEOUT_S} s:\n{self.log()}")
            time.sleep(0.05)

    def stop(self) -> None:
        # "postfix start-fg" runs the master as its child: stop it the
        # Postfix way, then make sure by the master's own pid.
        if self.master is not None and self.master.poll() is None:
            subprocess.run([POSTFIX, "-c", str(self.etc), "stop"], stdin=subprocess.DEVNULL,
                           capture_output=True)
            try:
                self.master.wait(timeout=15)
            except subprocess.TimeoutExpired:
                pass
        pid_file = self.folder / "queue" / "pid" / "master.pid"
        if pid_file.exists():
            try:
                os.kill(int(pid_file.read_text().strip()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        for process in (self.master, self.dovecot):
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.master = self.dovecot = None
        if not os.environ.get("LARKPOST_KEEP_PEERS"):
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self) -> "PostfixPeer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- what it did ------------------------------------------------------
    def log(self) -> str:
        parts = []
        for name in ("maillog", "dovecot.log"):
            path = self.folder / name
            if path.exists():
                parts.append(path.read_text(errors="replace"))
        return "".join(parts)

    def raw_messages(self) -> list:
        new = self.inbox / "new"
        return [p.read_bytes() for p in sorted(new.iterdir(), key=lambda p: p.stat().st_mtime_ns)
                if p.is_file()] if new.is_dir() else []

    def messages(self) -> list:
        return [mail_peers.parse_message(raw) for raw in self.raw_messages()]

    def wait_for_messages(self, count: int, timeout_s: float = 15.0) -> list:
        """Waits until at least `count` messages were delivered; returns them raw."""
        deadline = time.monotonic() + timeout_s
        while True:
            found = self.raw_messages()
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def wait_for_log(self, text: str, timeout_s: float = 15.0) -> str:
        deadline = time.monotonic() + timeout_s
        while True:
            log = self.log()
            if text in log:
                return log
            if time.monotonic() > deadline:
                raise AssertionError(f"no {text!r} in the Postfix log:\n{log}")
            time.sleep(0.05)
