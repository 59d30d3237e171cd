"""Sending through a mail provider's relay with the real larkpost-host: a
policy names the relay (server = ADDRESS:587 or :465), its CA, a login and a
sender, and two submission servers nobody here wrote check what arrives: a
private Postfix with Dovecot's AUTH, and aiosmtpd. Each delivers with the
relay's sender in From and the visitor in Reply-To, by PLAIN and by LOGIN,
after STARTTLS and from the first byte; a wrong password, a certificate for
another name and one from a CA the gateway does not trust end in their page
with nothing delivered, the last two before any credential is sent. A
scripted server that offers no STARTTLS gets EHLO and QUIT, nothing else.

Addresses: 127.0.0.90 Postfix, .91 aiosmtpd, .92 the scripted server."""

import html
import logging
import os
import pathlib
import re
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import warnings

import harness
import mail_peers
import postfix_peer

POSTFIX_ADDRESS, AIOSMTPD_ADDRESS, SCRIPTED_ADDRESS = "127.0.0.90", "127.0.0.91", "127.0.0.92"
LOGIN_ONLY_PORT, OTHER_NAME_PORT = 2587, 2588
USER, PASSWORD = "webform@site.test", "correct horse 42"
SENDER, VISITOR = "noreply@site.test", "Visitor <visitor@example.net>"
OKPAGE = "http://site.test/thanks"
PAGES = pathlib.Path(os.environ.get("LARKPOST_SOURCE_DIR", "../..")) / "gateway" / "pages"
CONNECT_FAILED, SEND_FAILED = 111, 108
NO_STARTTLS, CERTIFICATE_UNTRUSTED, CERTIFICATE_NAME, LOGIN_REFUSED = 20001, 20003, 20004, 20005


def page_with(number: int, first: str, second: str) -> bytes:
    page = (PAGES / f"{number}.html").read_bytes()
    escape = lambda text: html.escape(text, quote=True).replace("&#x27;", "'").encode()
    return page.replace(b"%1", escape(first)).replace(b"%2", escape(second))


def form(**changes) -> bytes:
    fields = {"server": "", "to": "Ann <ann@example.org>", "cc": "", "bcc": "",
              "from": VISITOR, "subject": "Through the relay", "body": "Hello\r\n",
              "subjectprefix": "", "okpage": OKPAGE}
    fields.update(changes)
    return urllib.parse.urlencode(fields).encode("ascii")


class _ClassCheck:
    """harness.cannot_run's view of a test class in setUpClass."""

    def skipTest(self, reason):
        raise unittest.SkipTest(reason)

    def fail(self, reason):
        raise AssertionError(reason)


class RelayTest(unittest.TestCase):
    """A folder with the CAs, certificates and the password file; a host per
    policy; posting a form."""

    @classmethod
    def make_folder(cls) -> None:
        cls.module = harness.real_module()
        if not cls.module or not os.path.exists(cls.module):
            harness.cannot_run(_ClassCheck(), "the larkpost module is not built")
        cls.folder = pathlib.Path(tempfile.mkdtemp(prefix="lp-relay-", dir="/tmp"))
        cls.folder.chmod(0o755)
        cls.addClassCleanup(subprocess.run, ["rm", "-rf", str(cls.folder)])
        cls.password_file = cls.folder / "password"
        cls.password_file.write_text(PASSWORD + "\n")
        cls.password_file.chmod(0o600)
        cls.wrong_password_file = cls.folder / "wrong-password"
        cls.wrong_password_file.write_text("not the password\n")
        cls.wrong_password_file.chmod(0o600)

    def policy(self, server: str, ca=None, password=None, extra: str = "") -> str:
        """A policy for the relay `server` with the login, the sender and `ca`."""
        text = (f"server = {server}\nauth-user = {USER}\n"
                f"auth-password-file = {password or self.password_file}\n"
                f"sender = {SENDER}\n")
        if ca is not None:
            text += f"tls-ca-file = {ca}\n"
        path = self.folder / f"policy-{self.id().rsplit('.', 1)[-1]}-{len(text)}.conf"
        path.write_text(text + extra)
        return str(path)

    def post(self, policy: str, **changes):
        with harness.HostProcess(self.module, "--policy", policy) as host:
            status, headers, body = host.request(
                "POST", host.mount + "?Send", body=form(**changes),
                headers={"Content-Type": "application/x-www-form-urlencoded"}, timeout_s=60)
        return status, headers.get("Location"), body

    def assertDelivered(self, policy: str):
        status, location, body = self.post(policy)
        self.assertEqual((status, location), (302, OKPAGE), body)

    def assertPage(self, policy: str, number: int, error: int, reply: str):
        """The page `number` with `error` and a reply text that begins with
        `reply`, escaped; nothing else."""
        status, location, body = self.post(policy)
        self.assertEqual((status, location), (200, None))
        shown = re.search(rb"LastCommandResponse was &quot;(.*)&quot;\.", body)
        self.assertIsNotNone(shown, body)
        text = html.unescape(shown.group(1).decode())
        self.assertTrue(text.startswith(reply), text)
        self.assertEqual(body, page_with(number, str(error), text))

    def assertRelayHeaders(self, raw: bytes):
        message = mail_peers.parse_message(raw)
        self.assertEqual(message["From"], SENDER)
        self.assertEqual(message["Reply-To"], VISITOR)
        self.assertEqual(message["To"], "Ann <ann@example.org>")
        self.assertEqual(message["Subject"], "Through the relay")


class RelayRows:
    """The rows both submission servers run. A class using them sets
    `address`, the CAs and certificates, and says how many messages the
    server delivered, and which logins it saw, each with its mechanism."""

    def test_starttls_with_plain_delivers(self):
        before = len(self.delivered())
        self.assertDelivered(self.policy(f"{self.address}:587", self.ca.cert))
        raws = self.wait_delivered(before + 1)
        self.assertRelayHeaders(raws[-1])
        self.assertEnvelopeSender(raws[-1])
        self.assertEqual(self.logins()[-1], "PLAIN")

    def test_login_when_only_login_is_offered(self):
        before = len(self.delivered())
        self.assertDelivered(self.policy(f"{self.address}:{LOGIN_ONLY_PORT}", self.ca.cert,
                                         extra="tls = starttls\n"))
        self.assertRelayHeaders(self.wait_delivered(before + 1)[-1])
        self.assertEqual(self.logins()[-1], "LOGIN")

    def test_tls_from_the_first_byte_delivers(self):
        before = len(self.delivered())
        self.assertDelivered(self.policy(f"{self.address}:465", self.ca.cert))
        self.assertRelayHeaders(self.wait_delivered(before + 1)[-1])

    def test_wrong_password_gets_the_refusal_and_nothing_is_sent(self):
        before, logins = len(self.delivered()), len(self.logins())
        self.assertPage(self.policy(f"{self.address}:587", self.ca.cert,
                                    password=self.wrong_password_file),
                        SEND_FAILED, LOGIN_REFUSED, self.refusal)
        self.assertEqual(len(self.logins()), logins + 1)
        self.assertEqual(len(self.delivered()), before)

    def test_certificates_refused_before_any_credential(self):
        before, logins = len(self.delivered()), len(self.logins())
        rows = {
            "a certificate for another name": (
                self.policy(f"{self.address}:{OTHER_NAME_PORT}", self.ca.cert,
                            extra="tls = starttls\n"),
                CERTIFICATE_NAME,
                f"the server's certificate is not for {self.address} (IP address mismatch)"),
            "a CA the gateway does not trust": (
                self.policy(f"{self.address}:587", self.stranger.cert), CERTIFICATE_UNTRUSTED,
                "the server's certificate is not trusted (unable to get local issuer "
                "certificate)"),
            "the system's CAs, which know nothing of this one": (
                self.policy(f"{self.address}:465"), CERTIFICATE_UNTRUSTED,
                "the server's certificate is not trusted (unable to get local issuer "
                "certificate)"),
        }
        for name, (policy, error, reason) in rows.items():
            with self.subTest(name):
                self.assertPage(policy, CONNECT_FAILED, error, reason)
        self.assertEqual(len(self.logins()), logins)
        self.assertEqual(len(self.delivered()), before)


class ThroughPostfix(RelayRows, RelayTest):
    """Postfix's submission service with Dovecot's AUTH: 587 with STARTTLS
    required and AUTH only after it, 465 with TLS from the first byte, a 587
    that offers only LOGIN, and one showing a certificate for another name."""

    address = POSTFIX_ADDRESS
    refusal = "535 5.7.8 Error: authentication failed:"  # then Dovecot's reason

    @classmethod
    def setUpClass(cls):
        postfix_peer.require_postfix(_ClassCheck(), dovecot=True)
        cls.make_folder()
        cls.ca = postfix_peer.CertificateAuthority(cls.folder)
        cls.stranger = postfix_peer.CertificateAuthority(cls.folder, "stranger")
        cert = cls.ca.issue("mail.site.test", ips=[cls.address])
        other_cert, other_key = cls.ca.issue("other.site.test", ips=["127.0.0.2"])
        cls.postfix = postfix_peer.PostfixPeer(
            cls.address, submission={USER: PASSWORD}, cert=cert,
            more_submission={
                LOGIN_ONLY_PORT: "-o smtpd_sasl_mechanism_filter=login",
                OTHER_NAME_PORT: f"-o smtpd_tls_cert_file={other_cert} "
                                 f"-o smtpd_tls_key_file={other_key}",
            })
        cls.postfix.start()
        cls.addClassCleanup(cls.postfix.stop)

    def delivered(self) -> list:
        return self.postfix.raw_messages()

    def wait_delivered(self, count: int) -> list:
        raws = self.postfix.wait_for_messages(count)
        self.assertEqual(len(raws), count, self.postfix.log())
        return raws

    def logins(self) -> list:
        """Every login Postfix took or refused, with its mechanism, once every
        session so far has ended (its log is written a moment later)."""
        deadline = time.monotonic() + 15
        while True:
            log = self.postfix.log()
            if (log.count(" connect from ") == log.count(" disconnect from ")
                    or time.monotonic() > deadline):
                break
            time.sleep(0.05)
        pattern = r"sasl_method=(\w+)|SASL (\w+) authentication failed"
        return [taken or refused for taken, refused in re.findall(pattern, log)]

    def assertEnvelopeSender(self, raw: bytes):
        self.assertEqual(mail_peers.parse_message(raw)["Return-Path"], f"<{SENDER}>")

    def test_connections_say_what_was_sent(self):
        # Postfix's summary of each session names every command it got: after
        # a refused certificate, EHLO and STARTTLS only.
        self.assertPage(self.policy(f"{self.address}:{OTHER_NAME_PORT}", self.ca.cert,
                                    extra="tls = starttls\n"),
                        CONNECT_FAILED, CERTIFICATE_NAME,
                        f"the server's certificate is not for {self.address} (IP address "
                        "mismatch)")
        log = self.postfix.wait_for_log("lost connection after STARTTLS")
        summary = re.findall(r"disconnect from \S+ (.*)", log)
        self.assertIn("ehlo=1 starttls=0/1 commands=1/2", summary, log)


    def test_a_kept_session_carries_several_mails_over_one_login(self):
        # keep-sessions: one session, secured and logged in once, carries
        # the three mails (RSET before the second and third); the host's end
        # says QUIT on it.
        before = len(self.delivered())
        policy = self.policy(f"{self.address}:587", self.ca.cert, extra="keep-sessions = 2\n")
        with harness.HostProcess(self.module, "--policy", policy) as host:
            for number in range(3):
                status, headers, body = host.request(
                    "POST", host.mount + "?Send", body=form(subject=f"Kept {number}"),
                    headers={"Content-Type": "application/x-www-form-urlencoded"},
                    timeout_s=60)
                self.assertEqual((status, headers.get("Location")), (302, OKPAGE), body)
        raws = self.wait_delivered(before + 3)
        subjects = sorted(subject for subject in (mail_peers.parse_message(raw)["Subject"]
                                                  for raw in raws) if subject.startswith("Kept "))
        self.assertEqual(subjects, ["Kept 0", "Kept 1", "Kept 2"])
        log = self.postfix.wait_for_log(" mail=3 ")
        summary = [line for line in re.findall(r"disconnect from \S+ (.*)", log) if "mail=3" in line]
        self.assertEqual(len(summary), 1, log)
        for part in ("ehlo=2", "starttls=1", "auth=1", "mail=3", "rcpt=3", "data=3", "rset=2",
                     "quit=1"):
            self.assertIn(part, summary[0].split(), summary[0])

class ThroughAiosmtpd(RelayRows, RelayTest):
    """aiosmtpd (Debian's python3-aiosmtpd) with STARTTLS required and AUTH
    only over TLS on 587, TLS from the first byte on 465, LOGIN alone on
    2587, and a certificate for another name on 2588."""

    address = AIOSMTPD_ADDRESS
    refusal = "535 5.7.8 Authentication credentials invalid"

    @classmethod
    def setUpClass(cls):
        mail_peers.require_port_25(_ClassCheck())
        try:
            from aiosmtpd.controller import Controller
            from aiosmtpd.smtp import AuthResult, LoginPassword
        except ImportError:
            harness.cannot_run(_ClassCheck(), "aiosmtpd is not installed for "
                               f"{mail_peers.AIOSMTPD_PYTHON} (Debian package python3-aiosmtpd)")
        # The refused handshakes are the point of some rows: no tracebacks.
        logging.getLogger("mail.log").setLevel(logging.CRITICAL)
        warnings.filterwarnings("ignore", "Session.login_data is deprecated")
        cls.make_folder()
        cls.ca = postfix_peer.CertificateAuthority(cls.folder)
        cls.stranger = postfix_peer.CertificateAuthority(cls.folder, "stranger")
        good = cls.ca.issue("mail.site.test", ips=[cls.address])
        other = cls.ca.issue("other.site.test", ips=["127.0.0.2"])
        cls.lock = threading.Lock()
        cls.envelopes, cls.seen_logins = [], []

        class Keep:
            async def handle_DATA(self, server, session, envelope):
                with cls.lock:
                    cls.envelopes.append((envelope.mail_from, envelope.content))
                return "250 OK"

        def authenticator(server, session, envelope, mechanism, data):
            with cls.lock:
                cls.seen_logins.append(mechanism)
            ok = isinstance(data, LoginPassword) and (data.login, data.password) == (
                USER.encode(), PASSWORD.encode())
            return AuthResult(success=ok, handled=False)  # aiosmtpd answers 535 itself

        def context(cert_and_key):
            made = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            made.load_cert_chain(*map(str, cert_and_key))
            return made

        common = dict(authenticator=authenticator, hostname=cls.address)
        listeners = [
            (587, dict(tls_context=context(good), require_starttls=True, auth_require_tls=True)),
            (LOGIN_ONLY_PORT, dict(tls_context=context(good), require_starttls=True,
                                   auth_require_tls=True, auth_exclude_mechanism=["PLAIN"])),
            (OTHER_NAME_PORT, dict(tls_context=context(other), require_starttls=True,
                                   auth_require_tls=True)),
            # aiosmtpd 1.4 takes only STARTTLS for TLS when it offers AUTH;
            # here TLS is there from the first byte.
            (465, dict(ssl_context=context(good), auth_require_tls=False)),
        ]
        for port, options in listeners:
            controller = Controller(Keep(), port=port, server_hostname="relay.site.test",
                                    **common, **options)
            controller.start()
            cls.addClassCleanup(controller.stop)

    def delivered(self) -> list:
        with self.lock:
            return [content for _, content in self.envelopes]

    def wait_delivered(self, count: int) -> list:
        # aiosmtpd answers the end of data only after handle_DATA has run.
        raws = self.delivered()
        self.assertEqual(len(raws), count)
        return raws

    def logins(self) -> list:
        with self.lock:
            return list(self.seen_logins)

    def assertEnvelopeSender(self, raw: bytes):
        with self.lock:
            self.assertEqual(self.envelopes[-1][0], SENDER)


class WithoutStartTls(RelayTest):
    """A scripted server that offers no STARTTLS: with TLS required it gets
    EHLO and QUIT and nothing else, and the visitor the page that says so."""

    @classmethod
    def setUpClass(cls):
        mail_peers.require_port_25(_ClassCheck())
        cls.make_folder()
        cls.ca = postfix_peer.CertificateAuthority(cls.folder)

    def test_no_starttls_gets_quit_after_ehlo(self):
        with mail_peers.ScriptedPeer(SCRIPTED_ADDRESS, 587) as peer:
            self.assertPage(self.policy(f"{SCRIPTED_ADDRESS}:587", self.ca.cert),
                            CONNECT_FAILED, NO_STARTTLS,
                            "the server's EHLO reply does not offer STARTTLS")
        self.assertEqual([line.split(" ")[0] for line in peer.received], ["EHLO", "QUIT"])
        self.assertEqual(peer.connections, 1)

    def test_bad_relay_settings_stop_the_host(self):
        readable = self.folder / "readable-password"
        readable.write_text(PASSWORD + "\n")
        readable.chmod(0o644)
        rows = {
            "a password file others may read": (
                self.policy(f"{SCRIPTED_ADDRESS}:587", password=readable),
                f"line 3: auth-password-file {readable}: others than its owner may read it "
                "(mode 0644)"),
            "a login without TLS": (
                self.policy(f"{SCRIPTED_ADDRESS}:25"),
                "line 2: auth-user needs TLS, as the password is never sent in clear"),
        }
        for name, (policy, reason) in rows.items():
            with self.subTest(name):
                done = subprocess.run([harness.host_binary(), "--module", self.module,
                                       "--listen", "127.0.0.1:0", "--policy", policy],
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      timeout=30)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(f"larkpost: policy {policy}, {reason}", done.stderr)
                self.assertNotIn(PASSWORD, done.stderr)


if __name__ == "__main__":
    harness.run_tests()
