"""A form posted over HTTP to the running larkpost-host is delivered to real
mail servers that nobody here wrote (Postfix's smtp-sink and aiosmtpd), and
each failure comes back as its page with the error number and reply text."""

import email.utils
import html
import re
import time
import unittest
import urllib.parse

import harness
import mail_peers

PAGES = harness.os.path.join(harness.os.environ.get("LARKPOST_SOURCE_DIR", "../.."),
                             "gateway", "pages")


def form(**changes) -> bytes:
    fields = {
        "server": "127.0.0.1", "to": "Ann Example <ann@example.org>, bob@example.org",
        "cc": "Carol <carol@example.net>", "bcc": "hidden@example.com",
        "from": "webform@example.org", "subject": "Order 42 – größer",
        "body": "Dear team,\r\n.a line that starts with a dot\r\n..two dots\r\n.\r\nBye\r\n",
        "subjectprefix": "[web] ", "okpage": "http://example.org/thanks?from=form&x=1",
    }
    fields.update(changes)
    return urllib.parse.urlencode(fields, encoding="utf-8").encode("ascii")


def page_with(number: int, first: str, second: str) -> bytes:
    with open(harness.os.path.join(PAGES, f"{number}.html"), "rb") as f:
        page = f.read()
    escaped = html.escape(second, quote=True).replace("&#x27;", "'")
    return page.replace(b"%1", first.encode()).replace(b"%2", escaped.encode("latin-1"))


class SendThroughTheHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.module = harness.real_module()
        cls.host = harness.HostProcess(cls.module).start()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def post(self, body: bytes):
        return self.host.request("POST", self.host.mount + "?Send", body=body,
                                 headers={"Content-Type": "application/x-www-form-urlencoded"},
                                 timeout_s=30)

    def check_delivered(self, peer, address: str, envelope):
        body = form(server=address)
        started = time.time()
        status, headers, page = self.post(body)
        self.assertEqual(status, 302, page)
        self.assertEqual(headers.get("Location"), "http://example.org/thanks?from=form&x=1")
        raws = peer.wait_for_messages(1)
        self.assertEqual(len(raws), 1)
        message = mail_peers.parse_message(raws[0])

        self.assertEqual(message["From"], "webform@example.org")
        self.assertIn(b"\nTo: Ann Example <ann@example.org>,bob@example.org\n", raws[0].replace(b"\r\n", b"\n"))
        self.assertEqual([a.addr_spec for a in message["To"].addresses], ["ann@example.org", "bob@example.org"])
        self.assertEqual(message["Cc"], "Carol <carol@example.net>")
        self.assertIsNone(message["Bcc"])
        # Our header block (From through X-Mailer; servers add their own trace
        # lines around it) never names a Bcc recipient.
        ours = re.search(rb"^From: .*?^X-Mailer: [^\n]*", raws[0], re.M | re.S).group(0)
        self.assertNotIn(b"hidden@example.com", ours)
        self.assertEqual(message["X-Mailer"], "Tavimere v1.3")
        # The subject's 8-bit words go as RFC 2047 encoded-words (UTF-8 here),
        # its ASCII words as typed, and it decodes to the text typed.
        subject_line = re.search(rb"^Subject: (.*)$", raws[0], re.M).group(1)
        self.assertEqual(subject_line.rstrip(b"\r"), b"[web] Order 42 =?utf-8?Q?=E2=80=93_gr=C3=B6=C3=9Fer?=")
        self.assertEqual(str(message["Subject"]), "[web] Order 42 – größer")
        # The Date line carries the local time and the real zone offset.
        sent_at = email.utils.parsedate_to_datetime(message["Date"]).timestamp()
        self.assertLess(abs(sent_at - started), 5)
        self.assertRegex(message["Date"], r"^\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4}$")

        # The body as the browser sent it, dot-stuffing undone by the server.
        text = raws[0].split(b"\n\n", 1)[1].replace(b"\r\n", b"\n")
        expected = b"Dear team,\n.a line that starts with a dot\n..two dots\n.\nBye\n"
        self.assertTrue(text.startswith(expected), text)
        envelope(raws[0])

    def test_delivered_to_smtp_sink(self):
        mail_peers.require_port_25(self)
        with mail_peers.SmtpSink("127.0.0.5") as sink:
            def envelope(raw):
                self.assertIn(b"X-Mail-Args: <webform@example.org>", raw)
                rcpts = re.findall(rb"X-Rcpt-Args: <([^>]*)>", raw)
                self.assertEqual(rcpts, [b"ann@example.org", b"bob@example.org",
                                         b"carol@example.net", b"hidden@example.com"])
            self.check_delivered(sink, "127.0.0.5", envelope)

    def test_delivered_to_aiosmtpd(self):
        mail_peers.require_port_25(self)
        with mail_peers.AioSmtpd("127.0.0.6") as server:
            def envelope(raw):
                self.assertIn(b"X-MailFrom: webform@example.org", raw)
                self.assertIn(b"X-RcptTo: ann@example.org, bob@example.org, carol@example.net, "
                              b"hidden@example.com", raw)
            self.check_delivered(server, "127.0.0.6", envelope)

    def test_unresolvable_server_gives_page_111(self):
        status, _, page = self.post(form(server="no-such-host.invalid"))
        self.assertEqual(status, 200)
        self.assertEqual(page, page_with(111, "10022", ""))

    def test_nothing_listening_gives_page_111(self):
        status, _, page = self.post(form(server="127.0.0.9"))  # connecting needs no root
        self.assertEqual(status, 200)
        self.assertEqual(page, page_with(111, "10061", ""))

    def test_refused_recipient_gives_page_108_and_sends_no_data(self):
        mail_peers.require_port_25(self)
        refusal = "550 5.1.1 <ann@example.org>: Recipient address rejected & \"unknown\""
        with mail_peers.ScriptedPeer("127.0.0.10", replies={"RCPT": refusal}) as peer:
            status, _, page = self.post(form(server="127.0.0.10"))
        self.assertEqual(status, 200)
        self.assertEqual(page, page_with(108, "22", refusal))
        self.assertIn(b"&lt;ann@example.org&gt;", page)
        self.assertNotIn("DATA", peer.received)
        self.assertEqual(peer.received[-1], "QUIT")


if __name__ == "__main__":
    harness.run_tests()
