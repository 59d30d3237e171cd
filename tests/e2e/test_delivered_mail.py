"""Forms posted through the real larkpost-host to a strict private Postfix
(HELO required and fully qualified, fully qualified envelopes, bare line
feeds refused, nothing added to the header): every delivered file parses
with Python's email package under its strict policy with no defect, decodes
to the text as typed, has a Message-ID and the MIME labels its text needs,
no line over 998 octets, and none of SpamAssassin's rules about missing or
broken MIME fires. A Cyrillic subject and an emoji body typed into the
sample form in Chromium arrive as typed; a zero byte in a field is refused
before any connection; and a host with a fully-qualified name gives it in
HELO and in its Message-IDs."""

import email
import email.policy
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest
import urllib.parse

import harness
import mail_peers
import postfix_peer

POSTFIX_ADDRESS = "127.0.0.80"
SPAMASSASSIN = "/usr/bin/spamassassin"
SPAMASSASSIN_TIMEOUT_S = 120
OKPAGE = "http://example.org/thanks"
SOURCE_DIR = os.environ.get("LARKPOST_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BROWSER_DIR = os.path.join(SOURCE_DIR, "tests", "browser")
FQDN = "forms.larkpost.test"
MAX_LINE_OCTETS = 998

# SpamAssassin's rules about a missing Message-ID, missing or broken MIME
# labels and raw 8-bit header text; none may fire on our mail.
FORBIDDEN_RULES = {
    "MISSING_MID", "PP_MIME_FAKE_ASCII_TEXT", "SUBJ_ILLEGAL_CHARS", "SUBJECT_NEEDS_ENCODING",
    "MIME_HEADER_CTYPE_ONLY", "MIME_NO_TEXT", "T_MIME_MALF", "MIME_BAD_ISO_CHARSET",
    "MIME_QP_LONG_LINE", "MISSING_MIME_HB_SEP", "BOGUS_MIME_VERSION", "HEAD_ILLEGAL_CHARS",
    "FROM_ILLEGAL_CHARS",
}


def cp1252(text: str) -> bytes:
    return text.encode("cp1252")


def form(**fields) -> bytes:
    """The nine fields URL-encoded; a bytes value goes as those bytes."""
    values = {"server": POSTFIX_ADDRESS, "to": "", "cc": "", "bcc": "",
              "from": "webform@example.org", "subject": "", "body": "",
              "subjectprefix": "", "okpage": OKPAGE}
    values.update(fields)
    return "&".join(f"{name}={urllib.parse.quote_plus(value)}"
                    for name, value in values.items()).encode("ascii")


def text_of(value) -> str:
    return value.decode("cp1252") if isinstance(value, bytes) else value


def hundred() -> str:
    return ", ".join(f"r{i}.hundred@example.org" for i in range(100))


# name, the fields typed, the envelope recipient whose copy is checked, the
# charset and transfer encoding the text part must carry (None: no MIME lines).
ROWS = [
    ("ASCII", dict(to="Ann Example <ann.ascii@example.org>, bob.ascii@example.org",
                   cc="Carol <carol.ascii@example.net>", subjectprefix="[web] ",
                   subject="Order 42", body="Dear team,\r\n.a dot line\r\n..two\r\n.\r\nBye\r\n"),
     "ann.ascii@example.org", None),
    ("UTF-8 subject, names and body",
     dict(to="Jörg Müller <joerg.utf8@example.org>", cc="Zoë <zoe.utf8@example.net>",
          subjectprefix="[форма] ", subject="Grüße aus Köln – Привет ☕",
          body="Ünïcödé ☕ text\r\n.Привет\r\n"),
     "joerg.utf8@example.org", ("utf-8", "8bit")),
    ("windows-1252 bytes", dict(to=cp1252("Jörg Müller <joerg.cp1252@example.org>"),
                                subject=cp1252("Grüße – 5 €"), body=cp1252("Café, naïve, 5 €\r\n")),
     "joerg.cp1252@example.org", ("windows-1252", "8bit")),
    ("a line of 1,200", dict(to="line1200@example.org", subject="long line",
                             body="." + "0123456789" * 120 + "\r\nnext\r\n"),
     "line1200@example.org", ("us-ascii", "quoted-printable")),
    ("a line of 100 KiB", dict(to="line100k@example.org", subject="longer line",
                               body="start\r\n" + ("ab=c. " * 17477)[:102400] + "\r\n.end\r\n"),
     "line100k@example.org", ("us-ascii", "quoted-printable")),
    ("a subject of 1,200 with blanks", dict(to="subject.blanks@example.org",
                                            subject=("word " * 240).strip(), body="x"),
     "subject.blanks@example.org", None),
    ("a subject of 1,200 without blanks", dict(to="subject.noblank@example.org",
                                               subject="a" * 1200, body="x"),
     "subject.noblank@example.org", None),
    ("100 recipients", dict(to=hundred(), subject="to a hundred", body="Hello all\r\n"),
     "r0.hundred@example.org", None),
    ("an empty body", dict(to="empty.body@example.org", subject="nothing to say", body=""),
     "empty.body@example.org", None),
    ("Bcc only", dict(bcc="hidden.bcc@example.org", subject="blind", body="unseen\r\n"),
     "hidden.bcc@example.org", None),
]


def envelope_recipients(fields: dict) -> int:
    return sum(len([p for p in re.split(r"[,;]", text_of(fields.get(kind, ""))) if p.strip()])
               for kind in ("to", "cc", "bcc"))


def local_fqdn() -> str:
    name = socket.gethostname()
    labels = name.split(".")
    valid = all(re.fullmatch(r"[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?", label) for label in labels)
    return name if len(labels) > 1 and valid and not labels[-1].isdigit() else ""


def spamassassin_rules(paths) -> dict:
    """Runs SpamAssassin's local tests on every file at once, one process
    each; returns the names of the rules that fired, per file."""
    home = tempfile.mkdtemp(prefix="lp-sa-")
    try:
        env = {**os.environ, "HOME": home}
        runs = {path: subprocess.Popen([SPAMASSASSIN, "-t", "-L", path], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
                for path in paths}
        fired = {}
        for path, run in runs.items():
            report = run.communicate(timeout=SPAMASSASSIN_TIMEOUT_S)[0].decode("utf-8", "replace")
            details = report.split("Content analysis details:", 1)[-1]
            fired[path] = set(re.findall(r"^\s*-?\d+(?:\.\d+)?\s+([A-Z][A-Z0-9_]+)\s", details, re.M))
        return fired
    finally:
        shutil.rmtree(home, ignore_errors=True)


class _ClassLevel:
    """What harness.cannot_run needs of a test, for setUpClass: a skip of
    the whole class, or a failure under CI."""

    def skipTest(self, reason):
        raise unittest.SkipTest(reason)

    def fail(self, reason):
        raise AssertionError(reason)


class DeliveredToAStrictPostfix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postfix = cls.host = None
        postfix_peer.require_postfix(_ClassLevel())
        cls.postfix = postfix_peer.PostfixPeer(POSTFIX_ADDRESS, strict=True).start()
        cls.host = harness.HostProcess(harness.real_module()).start()
        cls.folder = tempfile.mkdtemp(prefix="lp-mail-")

    @classmethod
    def tearDownClass(cls):
        if cls.host is not None:
            cls.host.stop()
        if cls.postfix is not None:
            cls.postfix.stop()
        if getattr(cls, "folder", None):
            shutil.rmtree(cls.folder, ignore_errors=True)

    def post(self, body: bytes):
        return self.host.request("POST", self.host.mount + "?Send", body=body,
                                 headers={"Content-Type": "application/x-www-form-urlencoded"},
                                 timeout_s=60)

    def delivered_copy(self, recipient: str, expected_total: int) -> bytes:
        raws = self.postfix.wait_for_messages(expected_total, timeout_s=60)
        for raw in raws:
            if re.search(rb"^Delivered-To: " + re.escape(recipient.encode()) + rb"\r?$", raw, re.M):
                return raw
        self.fail(f"no copy for {recipient} among {len(raws)} files:\n{self.postfix.log()[-3000:]}")

    def check_message(self, raw: bytes, fields: dict, labels, domain: str):
        """The checks every delivered file passes; returns the parsed message."""
        message = email.message_from_bytes(raw, policy=email.policy.strict)
        self.assertEqual(message.defects, [])
        for name, value in message.items():
            self.assertEqual(list(getattr(value, "defects", [])), [], name)
        for line in raw.split(b"\n"):
            self.assertLessEqual(len(line.rstrip(b"\r")), MAX_LINE_OCTETS, line[:80])

        self.assertRegex(message["Message-ID"],
                         r"^<[0-9]+\.[0-9]{6}\.[0-9a-f]{32}@" + re.escape(domain) + ">$")
        prefix = text_of(fields.get("subjectprefix", ""))
        self.assertEqual(str(message["Subject"]), prefix + text_of(fields.get("subject", "")))
        typed_to = [a.strip() for a in re.split(r"[,;]", text_of(fields.get("to", ""))) if a.strip()]
        shown_to = [str(a) for a in message["To"].addresses] if typed_to else []
        self.assertEqual([a.replace('"', "") for a in shown_to], typed_to)
        self.assertIsNone(message["Bcc"])

        if labels is None:
            self.assertIsNone(message["MIME-Version"])
            self.assertIsNone(message["Content-Type"])
        else:
            charset, encoding = labels
            self.assertEqual(message["MIME-Version"], "1.0")
            self.assertEqual(message.get_content_type(), "text/plain")
            self.assertEqual(message.get_content_charset(), charset)
            self.assertEqual(message["Content-Transfer-Encoding"], encoding)
        # The text as typed, line ends as they travel; the end-of-data mark
        # gives the body one more line end.
        typed = text_of(fields.get("body", "")).replace("\r\n", "\n")
        got = message.get_content().replace("\r\n", "\n")
        self.assertEqual(got, typed + "\n")
        return message

    def test_each_form_arrives_well_formed_and_as_typed(self):
        expected_total = 0
        sent = []
        for name, fields, recipient, labels in ROWS:
            with self.subTest(name):
                status, headers, page = self.post(form(**fields))
                self.assertEqual(status, 302, page[:500])
                self.assertEqual(headers.get("Location"), OKPAGE)
                expected_total += envelope_recipients(fields)
                sent.append((name, fields, recipient, labels))
        domain = local_fqdn() or "example.org"
        files = {}
        for name, fields, recipient, labels in sent:
            with self.subTest(name):
                raw = self.delivered_copy(recipient, expected_total)
                self.check_message(raw, fields, labels, domain)
                path = os.path.join(self.folder, re.sub(r"\W+", "-", name) + ".eml")
                with open(path, "wb") as f:
                    f.write(raw)
                files[name] = (path, raw)

        raw = files["ASCII"][1]
        # The header lines of an ASCII form, byte for byte, then the Message-ID.
        self.assertRegex(raw, rb"\r?\nFrom: webform@example\.org\r?\n"
                              rb"To: Ann Example <ann\.ascii@example\.org>,bob\.ascii@example\.org\r?\n"
                              rb"Cc: Carol <carol\.ascii@example\.net>\r?\n"
                              rb"Subject: \[web\] Order 42\r?\n"
                              rb"Date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r?\n"
                              rb"X-Mailer: Tavimere v1\.3\r?\n"
                              rb"Message-ID: <[^>\r\n]+>\r?\n\r?\n")
        # Header text outside ASCII (the subject, display names) goes as
        # encoded-words: no raw 8-bit byte in the header block, which
        # check_message has decoded back to the text typed.
        utf8 = files["UTF-8 subject, names and body"][1]
        self.assertIsNone(re.search(rb"[\x80-\xff]", utf8.split(b"\n\n", 1)[0]))
        self.assertIn(b"Subject: =?utf-8?B?", utf8)
        self.assertIn(b"To: =?utf-8?Q?J=C3=B6rg_M=C3=BCller?= <joerg.utf8@example.org>", utf8)
        self.assertIn(b"Subject: =?windows-1252?Q?", files["windows-1252 bytes"][1])
        self.assertIn(b"Subject: =?utf-8?Q?", files["a subject of 1,200 without blanks"][1])
        self.assertRegex(files["100 recipients"][1], rb",\r?\n r\d+\.hundred@example\.org")
        self.assertRegex(files["a subject of 1,200 with blanks"][1], rb"word\r?\n word")

        if not os.access(SPAMASSASSIN, os.X_OK):
            harness.cannot_run(self, f"{SPAMASSASSIN} is not installed (Debian package spamassassin)")
        fired = spamassassin_rules([path for path, _ in files.values()])
        for name, (path, _) in files.items():
            with self.subTest(f"SpamAssassin: {name}"):
                self.assertEqual(fired[path] & FORBIDDEN_RULES, set(), sorted(fired[path]))
                self.assertTrue(fired[path], "SpamAssassin reported no rule at all")

    def test_a_zero_byte_in_a_field_is_refused_before_any_connection(self):
        connections = self.postfix.log().count(" connect from ")
        for field in ("body", "subject", "to", "okpage"):
            with self.subTest(field):
                body = form(to="zero@example.org", subject="s", body="b").replace(
                    f"&{field}=".encode(), f"&{field}=a%00".encode(), 1)
                status, headers, page = self.post(body)
                self.assertEqual(status, 400)
                self.assertEqual(headers.get("Content-Type"), "text/html")
                self.assertTrue(page.startswith(b"<HEAD><TITLE>HTTP Error 400</TITLE></HEAD>"), page)
        self.assertEqual(self.postfix.log().count(" connect from "), connections)

    def test_utf8_typed_into_the_sample_form_arrives_as_typed(self):
        if not shutil.which("node"):
            harness.cannot_run(self, "node is not installed (scripts/install-deps.sh installs it)")
        if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
            harness.cannot_run(self, "playwright-core is not installed (scripts/install-deps.sh installs it)")
        if not (os.environ.get("LARKPOST_CHROMIUM") or shutil.which("chromium")):
            harness.cannot_run(self, "no chromium on PATH (scripts/install-deps.sh installs it)")
        okpage = self.host.url() + "?Default"  # reachable inside a test's own network
        subject = "Привет из формы"
        body = "Кофе ☕ и чай 🍵\n.строка с точкой\nКонец"
        before = len(self.postfix.raw_messages())
        run = subprocess.run(
            ["node", os.path.join(BROWSER_DIR, "sample_form.mjs"), "--url", self.host.url(),
             "--server", POSTFIX_ADDRESS, "--okpage", okpage, "--to", "Анна <anna.browser@example.org>",
             "--from", "visitor@example.org", "--subject", subject, "--body", body, "--send-only"],
            capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 0, run.stderr)
        seen = json.loads(run.stdout.strip().splitlines()[-1])
        self.assertEqual(seen["charset"], "UTF-8")
        self.assertEqual(seen["endedAt"], okpage)
        raw = self.delivered_copy("anna.browser@example.org", before + 1)
        fields = dict(to="Анна <anna.browser@example.org>", subjectprefix="[form] ",
                      subject=subject, body=body.replace("\n", "\r\n"), okpage=okpage)
        self.check_message(raw, fields, ("utf-8", "8bit"), local_fqdn() or "example.org")
        path = os.path.join(self.folder, "browser.eml")
        with open(path, "wb") as f:
            f.write(raw)
        if os.access(SPAMASSASSIN, os.X_OK):
            fired = spamassassin_rules([path])[path]
            self.assertEqual(fired & FORBIDDEN_RULES, set(), sorted(fired))

    def test_a_fully_qualified_host_name_is_the_helo_and_message_id_name(self):
        if not shutil.which("unshare") or not shutil.which("hostname"):
            harness.cannot_run(self, "unshare and hostname are needed (Debian package util-linux)")
        host = harness.HostProcess(harness.real_module(),
                                   prefix=["unshare", "--uts", "sh", "-c",
                                           f'hostname {FQDN} && exec "$0" "$@"'])
        with host:
            before = len(self.postfix.raw_messages())
            status, _, page = host.request("POST", host.mount + "?Send",
                                           body=form(to="fqdn@example.org", subject="named", body="x"),
                                           headers={"Content-Type": "application/x-www-form-urlencoded"},
                                           timeout_s=60)
            self.assertEqual(status, 302, page[:500])
        raw = self.delivered_copy("fqdn@example.org", before + 1)
        message = self.check_message(raw, dict(to="fqdn@example.org", subject="named", body="x"),
                                     None, FQDN)
        self.assertRegex(str(message["Received"]), r"^from " + re.escape(FQDN) + r" ")


if __name__ == "__main__":
    harness.run_tests()
