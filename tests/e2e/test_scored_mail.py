"""Mail with text outside US-ASCII as real receivers judge it. Forms typed in
German and in Russian go through the real larkpost-host into a strict
private Postfix, and Debian's rspamd (started privately by the test, one
daemon for the class) scores each delivered file with `rspamc`: no
SUBJECT_NEEDS_ENCODING, no R_MIXED_CHARSET, no raw 8-bit byte in the header
we wrote, and a score no higher than the same mail written with Python's
email package and delivered the same way. An 8-bit body sent to a server
that does not offer 8BITMIME (Postfix's smtp-sink -8) arrives
quoted-printable and decodes to the text as typed."""

import email
import email.message
import email.policy
import email.utils
import re
import smtplib
import sys
import unittest
import urllib.parse

import harness
import mail_peers
import postfix_peer
import rspamd_peer

POSTFIX_ADDRESS = "127.0.0.81"
NO_8BITMIME_ADDRESS = "127.0.0.82"
OKPAGE = "http://example.org/thanks"
MAILER = "Tavimere v1.3"

# Symbols that text we encode badly would raise.
FORBIDDEN_SYMBOLS = {"SUBJECT_NEEDS_ENCODING", "R_MIXED_CHARSET", "FROM_NEEDS_ENCODING",
                     "TO_NEEDS_ENCODING", "R_BAD_CTE_7BIT", "BROKEN_HEADERS", "MISSING_MIME_VERSION"}

# name, the fields typed; each goes to its own recipient.
FORMS = [
    ("German", dict(to="Jörg Müller-Lüdenscheidt <joerg.mueller@example.org>",
                    subjectprefix="[Kontakt] ", subject="Grüße aus Köln – Anfrage zur Größe XL",
                    body="Guten Tag,\r\n\r\nich hätte gern ein Angebot für die Größe XL.\r\n"
                         "Können Sie bis Freitag liefern?\r\n\r\nViele Grüße\r\nJörg\r\n")),
    ("Russian", dict(to="Анна Петрова <anna.petrova@example.org>",
                     subjectprefix="[форма] ", subject="Вопрос о доставке заказа",
                     body="Здравствуйте!\r\n\r\nКогда будет доставлен мой заказ?\r\n\r\n"
                          "С уважением,\r\nАнна\r\n")),
]
SENDER = "visitor@example.org"


def form(server: str, **fields) -> bytes:
    values = {"server": server, "to": "", "cc": "", "bcc": "", "from": SENDER, "subject": "",
              "body": "", "subjectprefix": "", "okpage": OKPAGE}
    values.update(fields)
    return "&".join(f"{name}={urllib.parse.quote_plus(value)}"
                    for name, value in values.items()).encode("ascii")


def recipient_of(fields: dict) -> str:
    return re.search(r"<([^>]+)>", fields["to"]).group(1)


def baseline(fields: dict) -> email.message.EmailMessage:
    """The same mail as Python's email package writes it."""
    message = email.message.EmailMessage()
    message["From"] = SENDER
    message["To"] = fields["to"]
    message["Subject"] = fields["subjectprefix"] + fields["subject"]
    message["Date"] = email.utils.formatdate(localtime=True)
    message["X-Mailer"] = MAILER
    message["Message-ID"] = email.utils.make_msgid(domain="example.org")
    message.set_content(fields["body"].replace("\r\n", "\n"))
    return message


def header_block(raw: bytes) -> bytes:
    return re.split(rb"\r?\n\r?\n", raw, maxsplit=1)[0]


class _ClassLevel:
    def skipTest(self, reason):
        raise unittest.SkipTest(reason)

    def fail(self, reason):
        raise AssertionError(reason)


class ScoredByRspamd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postfix = cls.sink = cls.rspamd = cls.host = None
        postfix_peer.require_postfix(_ClassLevel())
        rspamd_peer.require_rspamd(_ClassLevel())
        try:
            cls.rspamd = rspamd_peer.RspamdPeer().start()
            cls.postfix = postfix_peer.PostfixPeer(POSTFIX_ADDRESS, strict=True).start()
            cls.sink = mail_peers.SmtpSink(NO_8BITMIME_ADDRESS, extra_args=["-8"])
            cls.sink.start()
            cls.host = harness.HostProcess(harness.real_module()).start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for peer in (cls.host, cls.sink, cls.postfix, cls.rspamd):
            if peer is not None:
                peer.stop()

    def post(self, body: bytes):
        return self.host.request("POST", self.host.mount + "?Send", body=body,
                                 headers={"Content-Type": "application/x-www-form-urlencoded"},
                                 timeout_s=60)

    def copy_for(self, raws, recipient: str, kind: str) -> bytes:
        for raw in raws:
            if (re.search(rb"^Delivered-To: " + re.escape(recipient.encode()) + rb"\r?$", raw, re.M)
                    and (b"X-Baseline: yes" in raw) == (kind == "baseline")):
                return raw
        self.fail(f"no {kind} copy for {recipient} among {len(raws)}")

    def score(self, name: str, raw: bytes) -> dict:
        path = self.rspamd.folder / (re.sub(r"\W+", "-", name) + ".eml")
        path.write_bytes(raw)
        answer = self.rspamd.check(path)
        symbols = {k: round(v["score"], 2) for k, v in answer["symbols"].items() if v["score"]}
        print(f"\n{name}: {answer['score']:.2f} {sorted(symbols.items())}", file=sys.stderr)
        return answer

    def test_utf8_forms_score_no_higher_than_the_email_package(self):
        for name, fields in FORMS:
            status, _, page = self.post(form(POSTFIX_ADDRESS, **fields))
            self.assertEqual(status, 302, page[:500])
            written = baseline(fields)
            written["X-Baseline"] = "yes"
            with smtplib.SMTP(POSTFIX_ADDRESS, 25, local_hostname="[127.0.0.1]", timeout=30) as smtp:
                smtp.send_message(written)
        raws = self.postfix.wait_for_messages(2 * len(FORMS), timeout_s=60)
        for name, fields in FORMS:
            with self.subTest(name):
                ours = self.copy_for(raws, recipient_of(fields), "ours")
                theirs = self.copy_for(raws, recipient_of(fields), "baseline")
                ours_answer = self.score(f"{name} (larkpost)", ours)
                theirs_answer = self.score(f"{name} (email package)", theirs)
                self.assertEqual(set(ours_answer["symbols"]) & FORBIDDEN_SYMBOLS, set(),
                                 sorted(ours_answer["symbols"]))
                self.assertLessEqual(ours_answer["score"], theirs_answer["score"] + 1e-6,
                                     (sorted(ours_answer["symbols"]),
                                      sorted(theirs_answer["symbols"])))
                self.assertIsNone(re.search(rb"[\x80-\xff]", header_block(ours)),
                                  header_block(ours).decode(errors="replace"))
                parsed = email.message_from_bytes(ours, policy=email.policy.strict)
                self.assertEqual(str(parsed["Subject"]), fields["subjectprefix"] + fields["subject"])
                self.assertEqual(str(parsed["To"].addresses[0]).replace('"', ""), fields["to"])

    def test_an_8bit_body_to_a_server_without_8bitmime_arrives_quoted_printable(self):
        name, fields = FORMS[0]
        before = len(self.sink.raw_messages())
        status, _, page = self.post(form(NO_8BITMIME_ADDRESS, **fields))
        self.assertEqual(status, 302, page[:500])
        raw = self.sink.wait_for_messages(before + 1)[-1]
        self.assertIsNone(re.search(rb"[\x80-\xff]", raw), raw[:2000])
        message = email.message_from_bytes(raw, policy=email.policy.strict)
        self.assertEqual(message["Content-Transfer-Encoding"], "quoted-printable")
        self.assertEqual(message.get_content_charset(), "utf-8")
        # smtp-sink's file ends with a line end of its own after the text's.
        self.assertEqual(message.get_content().replace("\r\n", "\n").rstrip("\n"),
                         fields["body"].replace("\r\n", "\n").rstrip("\n"))
        self.assertEqual(str(message["Subject"]), fields["subjectprefix"] + fields["subject"])
        answer = self.score(f"{name} (quoted-printable)", raw)
        self.assertEqual(set(answer["symbols"]) & FORBIDDEN_SYMBOLS, set(), sorted(answer["symbols"]))


if __name__ == "__main__":
    harness.run_tests()
