"""Real SMTP servers for end-to-end tests, each on port 25 of its own loopback
address: Postfix's smtp-sink (one file per message) and aiosmtpd (a maildir),
plus a small scripted peer for conversations a real server won't hold.

Every peer is started by the test that uses it and stopped by its own pid.
Port 25 needs root; `require_port_25()` skips a test with the reason otherwise.

CTest runs tests side by side, so each test owns its loopback addresses:
127.0.0.2 and .41-.49 the policy tests, .4 the browser test, .5, .6, .9, .10
the Send tests, .21-.25 and .31-.34 the in-process Send and policy tests,
127.0.25.5 the client tests, .61-.62 the FastCGI test, .70-.77 the bench
(.70 and .72-.74 the full run's sinks, .71 and .75-.77 the smoke run's),
.80-.89 the delivered mail's form (.80 its strict Postfix, .81-.82 the
in-process Send and policy rows about it), .90-.92 the mail provider
(Postfix submission, aiosmtpd, a scripted server without STARTTLS), .93-.94
the bench's relay, .101-.122 the hostile-input tests, .130-.139 the public
form (.130-.133 its sinks, .134-.136 its clients' own addresses, .137-.139
the in-process public form tests), .140-.149 the hostile faults' rows,
.150-.159 the limits' edge rows (.150, where nothing listens, and .151-.152
for the in-process policy tests), .160 the installed package and .161 the
host's taken port (tests/deploy, test_host_cli), .180-.189 the modern forms
(.180 their strict Postfix, .181 where nothing listens, .182 the contact
page's own web server, .183-.185 the in-process SendForm tests, .187 a
client of its own for the rate row), .190-.191 the IPv6 tests, which also
take [::1]:25 in a network namespace of their own, .170-.177 the bench's
counting sinks (.170-.173 the full run's, .174-.177 the smoke run's; the kept
sessions' own tests take free ports on 127.0.0.1), .247 the auto-reply's
strict Postfix and .239 its in-process test's relay, where nothing listens,
.250-.251 the operator's whole form after a submission (its strict Postfix,
its contact page's web server). Take a free one for a new test and add it here.
"""

import email
import email.policy
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness

SMTP_SINK = "/usr/sbin/smtp-sink"
AIOSMTPD_PYTHON = "/usr/bin/python3"  # the interpreter Debian's python3-aiosmtpd is installed for
START_TIMEOUT_S = 10.0


def require_port_25(test: unittest.TestCase) -> None:
    """Ends the calling test (a skip, or a failure under CI) unless this
    process may listen on port 25."""
    if os.geteuid() != 0:
        harness.cannot_run(test, "listening on port 25 of 127.0.0.N needs root (run inside "
                           "`unshare --user --map-root-user --net` to try it unprivileged)")


def wait_for_listener(address: str, port: int, timeout_s: float = START_TIMEOUT_S) -> None:
    deadline = time.monotonic() + timeout_s
    while True:
        try:
            with socket.create_connection((address, port), timeout=0.5) as probe:
                # A real server greets; read the greeting so it sees a clean close.
                probe.settimeout(2.0)
                try:
                    probe.recv(512)
                except OSError:
                    pass
            return
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError(f"nothing listens on {address}:{port} after {timeout_s} s")
            time.sleep(0.05)


def parse_message(raw: bytes) -> email.message.EmailMessage:
    return email.message_from_bytes(raw, policy=email.policy.default)


class _ProcessPeer:
    """A server process of someone else's making, started and stopped by pid."""

    def __init__(self, address: str, port: int = 25):
        self.address = address
        self.port = port
        self.process = None
        self.workdir = pathlib.Path(tempfile.mkdtemp(prefix="larkpost-peer-"))
        self.workdir.chmod(0o755)  # smtp-sink writes as nobody below it

    def _command(self) -> list:
        raise NotImplementedError

    def start(self):
        self.log = open(self.workdir / "peer.log", "wb")
        self.process = subprocess.Popen(self._command(), stdout=self.log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            wait_for_listener(self.address, self.port)
        except RuntimeError:
            self.stop()
            raise
        return self

    def start_owning(self, timeout_s: float = START_TIMEOUT_S) -> bool:
        """Starts the server and waits until it holds the listener on its
        address itself (another server answering there proves nothing).
        False when it exited first, its port taken: the caller may retry."""
        self.log = open(self.workdir / "peer.log", "wb")
        self.process = subprocess.Popen(self._command(), stdout=self.log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout_s
        while not self.owns_listener():
            if self.process.poll() is not None:
                self.log.close()
                return False
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{self._command()[0]} holds no listener on "
                                   f"{self.address}:{self.port} after {timeout_s} s")
            time.sleep(0.02)
        return True

    def owns_listener(self) -> bool:
        """Whether this server's own process listens on its address and port."""
        return any(state == harness.TCP_LISTEN and local == (self.address, self.port)
                   for state, local, _ in harness.tcp_sockets(self.process.pid))

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if getattr(self, "log", None):
            self.log.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def wait_for_messages(self, count: int, timeout_s: float = 10.0) -> list:
        deadline = time.monotonic() + timeout_s
        while True:
            found = self.raw_messages()
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def wait_for_exactly(self, count: int, timeout_s: float = 10.0) -> list:
        """Waits until exactly `count` messages are there, and returns them (the
        last listing when the deadline passes). smtp-sink makes a message's
        file at MAIL FROM and removes it at QUIT when no DATA followed, so a
        transaction the gateway gave up on can show for a moment."""
        deadline = time.monotonic() + timeout_s
        while True:
            found = self.raw_messages()
            if len(found) == count or time.monotonic() > deadline:
                return found
            time.sleep(0.05)


class SmtpSink(_ProcessPeer):
    """Postfix's smtp-sink writing one file per message. In the files, line ends
    are LF, dots are un-stuffed and the envelope is in X-Mail-Args/X-Rcpt-Args."""

    def __init__(self, address: str, port: int = 25, extra_args=()):
        super().__init__(address, port)
        self.maildir = self.workdir / "mail"
        self.maildir.mkdir()
        shutil.chown(self.maildir, user="nobody")
        self.extra_args = list(extra_args)

    def _command(self) -> list:
        host = f"[{self.address}]" if ":" in self.address else self.address  # IPv6 in brackets
        return [SMTP_SINK, "-u", "nobody", "-d", f"{self.maildir}/%Y%m%d%H%M%S.",
                *self.extra_args, f"{host}:{self.port}", "128"]

    def raw_messages(self) -> list:
        return [p.read_bytes() for p in sorted(self.maildir.iterdir()) if p.is_file()]

    def messages(self) -> list:
        return [parse_message(raw) for raw in self.raw_messages()]


class AioSmtpd(_ProcessPeer):
    """aiosmtpd's Mailbox handler: a maildir with X-MailFrom and X-RcptTo."""

    def __init__(self, address: str, port: int = 25):
        super().__init__(address, port)
        self.maildir = self.workdir / "maildir"  # created by the server itself

    def _command(self) -> list:
        return [AIOSMTPD_PYTHON, "-m", "aiosmtpd", "-n", "-l", f"{self.address}:{self.port}",
                "-c", "aiosmtpd.handlers.Mailbox", str(self.maildir)]

    def raw_messages(self) -> list:
        new = self.maildir / "new"
        if not new.is_dir():
            return []
        return [p.read_bytes() for p in sorted(new.iterdir()) if p.is_file()]

    def messages(self) -> list:
        return [parse_message(raw) for raw in self.raw_messages()]


class ScriptedPeer:
    """A one-thread SMTP peer that answers each command from a table.

    `replies` maps a command verb ("HELO", "MAIL", "RCPT", "DATA", "QUIT", and
    "." for the end of data) to the reply line it gets; verbs not in the table
    get 250, DATA 354, QUIT 221. `greeting` is sent on connect (None: silence).
    Every line received is kept in `received`, data lines included.
    """

    def __init__(self, address: str, port: int = 25, replies=None, greeting="220 scripted ESMTP"):
        self.address = address
        self.port = port
        self.replies = dict(replies or {})
        self.greeting = greeting
        self.received = []
        self.connections = 0
        self._listener = None
        self._thread = None
        self._stopping = threading.Event()

    def start(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((self.address, self.port))
        self._listener.listen(16)
        self._listener.settimeout(0.2)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        if self._thread is not None:
            self._thread.join(timeout=10)
        if self._listener is not None:
            self._listener.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _reply_for(self, verb: str) -> str:
        defaults = {"DATA": "354 go ahead", "QUIT": "221 bye"}
        return self.replies.get(verb, defaults.get(verb, "250 ok"))

    def _serve(self) -> None:
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            with conn:
                conn.settimeout(10)
                try:
                    self._converse(conn)
                except OSError:
                    pass

    def _converse(self, conn: socket.socket) -> None:
        if self.greeting is None:
            self._stopping.wait(5)
            return
        conn.sendall(self.greeting.encode() + b"\r\n")
        pending = b""
        in_data = False
        while not self._stopping.is_set():
            chunk = conn.recv(65536)
            if not chunk:
                return
            pending += chunk
            while b"\r\n" in pending:
                line, pending = pending.split(b"\r\n", 1)
                text = line.decode("latin-1")
                self.received.append(text)
                if in_data:
                    if text == ".":
                        in_data = False
                        conn.sendall(self._reply_for(".").encode() + b"\r\n")
                    continue
                verb = text.split(" ", 1)[0].split(":", 1)[0].upper()
                reply = self._reply_for(verb)
                conn.sendall(reply.encode() + b"\r\n")
                if verb == "DATA" and reply.startswith("354"):
                    in_data = True
                if verb == "QUIT":
                    return
