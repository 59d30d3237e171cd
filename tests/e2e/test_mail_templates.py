"""A form's mail made from its Mustache templates, through the real
larkpost-host into a strict private Postfix (127.0.0.212): with both
templates the mail is multipart/alternative, the text part first, both
parsed by Python's email package without defect; a field holding
<script>alert(1)</script> arrives escaped in the HTML part, and one holding
{{id}} arrives as typed in both; with an attachment the mail is
multipart/mixed, the alternative first and the file after it. SpamAssassin's
local rules fire no MIME rule on any of them; rspamd (started privately)
none on a mail of plain values, and on the others none that the same texts
in parts Python's email package writes do not raise too (a text part full of
the visitor's tags reads as HTML to it). A template that does not parse
refuses --check with its file and line."""

import email
import email.message
import email.policy
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

import harness
import postfix_peer
import rspamd_peer
from test_delivered_mail import FORBIDDEN_RULES, SPAMASSASSIN, _ClassLevel, spamassassin_rules
from test_modern_forms import multipart

POSTFIX_ADDRESS = "127.0.0.212"
SENDER = "forms@larkpost.test"
OKPAGE = "https://www.example.org/thanks"

# The same message in both templates, so no filter finds the parts differ.
TEXT_TEMPLATE = """A message from {{name}} sent with the {{form}} form.

{{#fields}}
{{name}}: {{value}}
{{/fields}}

Submission {{id}} received at {{time}}.
"""
HTML_TEMPLATE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>The {{form}} form</title></head>
<body>
<p>A message from {{name}} sent with the {{form}} form.</p>
<table>
{{#fields}}
<tr><th>{{name}}:</th><td>{{value}}</td></tr>
{{/fields}}
</table>
<p>Submission {{id}} received at {{time}}.</p>
</body></html>
"""

SCRIPT = "<script>alert(1)</script>"
FIELDS = {"form": "contact", "name": SCRIPT, "email": "ann@visitor.example",
          "subject": "A question about the order",
          "body": "Hello, could you tell me when the order {{id}} ships? Thank you.",
          "phone": "555 0100"}

# SpamAssassin's rules about the parts we write: besides those every mail
# of ours must keep off (FORBIDDEN_RULES), any rule named MIME, and these.
SPAMASSASSIN_PART_RULES = {"MIME_HTML_ONLY", "MIME_HTML_MOSTLY", "MPART_ALT_DIFF",
                           "MPART_ALT_DIFF_COUNT", "MIME_HEADER_CTYPE_ONLY", "HTML_MIME_NO_HTML_TAG",
                           "CTYPE_001C", "MIME_BASE64_TEXT", "MIME_QP_LONG_LINE"}
# rspamd's symbols about MIME structure, charsets and encodings; besides
# these, any scored symbol whose name begins MIME_, CTYPE_ or MPART_.
RSPAMD_PART_SYMBOLS = {"MIME_HTML_ONLY", "MIME_BAD", "MIME_BAD_ATTACHMENT", "MIME_BAD_EXTENSION",
                       "CTYPE_MISSING_DISPOSITION", "CTYPE_MIXED_BOGUS", "R_PARTS_DIFFER",
                       "MPART_ALT_DIFF", "R_MISSING_CHARSET", "BROKEN_CONTENT_TYPE",
                       "R_BAD_CTE_7BIT", "BROKEN_HEADERS", "MISSING_MIME_VERSION",
                       "R_MIXED_CHARSET", "MIME_BASE64_TEXT", "MIME_BASE64_TEXT_BOGUS"}


def spamassassin_part_rules(fired: set) -> set:
    return {rule for rule in fired if "MIME" in rule} | (
        fired & (FORBIDDEN_RULES | SPAMASSASSIN_PART_RULES))


def policy(text_template: str, html_template: str) -> str:
    return f"""server = {POSTFIX_ADDRESS}
sender = {SENDER}
allow-missing-origin = yes

[form contact]
to = team@example.org
subject-prefix = [Contact]
okpage = {OKPAGE}
reply-to-field = email
text-template = {text_template}
html-template = {html_template}
"""


class MailTemplatesToAStrictPostfix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postfix = cls.rspamd = cls.host = None
        cls.dir = tempfile.mkdtemp(prefix="lp-templates-")
        postfix_peer.require_postfix(_ClassLevel())
        try:
            cls.postfix = postfix_peer.PostfixPeer(POSTFIX_ADDRESS, strict=True).start()
            text = cls.write("contact.txt", TEXT_TEMPLATE)
            html = cls.write("contact.html", HTML_TEMPLATE)
            cls.host = harness.HostProcess(harness.real_module(), "--policy",
                                           cls.write("policy", policy(text, html))).start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for peer in (cls.host, cls.postfix, cls.rspamd):
            if peer is not None:
                peer.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def write(cls, name: str, text: str) -> str:
        path = os.path.join(cls.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def deliver(self, body: bytes, content_type: str) -> bytes:
        before = len(self.postfix.raw_messages())
        status, headers, page = self.host.request(
            "POST", self.host.mount + "?SendForm", body=body,
            headers={"Content-Type": content_type}, timeout_s=60)
        self.assertEqual((status, headers.get("Location")), (302, OKPAGE), page[:500])
        raws = self.postfix.wait_for_messages(before + 1, timeout_s=60)
        self.assertEqual(len(raws), before + 1, self.postfix.log()[-3000:])
        return raws[-1]

    def check_alternative(self, alternative) -> None:
        """The two parts of the alternative: text first, each as its template
        made it, the values escaped in HTML and never read as tags."""
        self.assertEqual(alternative.get_content_type(), "multipart/alternative")
        text, html = alternative.get_payload()
        self.assertEqual((text.get_content_type(), html.get_content_type()),
                         ("text/plain", "text/html"))
        for part in (text, html):
            self.assertEqual(part.defects, [])
            self.assertEqual(part["Content-Transfer-Encoding"], "quoted-printable")
        plain = text.get_content().replace("\r\n", "\n")
        markup = html.get_content().replace("\r\n", "\n")
        submission = re.search(r"Submission (sub_[0-9a-f]{32}) received at "
                               r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\.", plain)
        self.assertIsNotNone(submission, plain)
        self.assertIn(f"Submission {submission.group(1)} received at {submission.group(2)}.",
                      markup)
        self.assertIn(f"A message from {SCRIPT} sent with the contact form.\n", plain)
        self.assertIn("\nbody: " + FIELDS["body"] + "\nname: " + SCRIPT + "\nemail: ", plain)
        self.assertIn("<p>A message from &lt;script&gt;alert(1)&lt;/script&gt; sent", markup)
        self.assertIn("<tr><th>name:</th><td>&lt;script&gt;alert(1)&lt;/script&gt;</td></tr>",
                      markup)
        self.assertNotIn("<script", markup)
        for shown in (plain, markup):
            self.assertIn("the order {{id}} ships", shown)
            self.assertIn("phone: 555 0100" if shown is plain else "<th>phone:</th><td>555 0100",
                          shown)

    def test_both_templates_make_an_alternative_with_and_without_a_file(self):
        raw = self.deliver(urllib.parse.urlencode(FIELDS).encode(),
                           "application/x-www-form-urlencoded")
        message = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(message.defects, [])
        self.assertEqual(message["Subject"], "[Contact] " + FIELDS["subject"])
        self.assertEqual(message["MIME-Version"], "1.0")
        self.check_alternative(message)

        picture = bytes(range(256)) * 4
        body, content_type = multipart([*FIELDS.items(),
                                        ("file", picture, "chart.png", "image/png")])
        raw_mixed = self.deliver(body, content_type)
        mixed = email.message_from_bytes(raw_mixed, policy=email.policy.default)
        self.assertEqual(mixed.defects, [])
        self.assertEqual(mixed.get_content_type(), "multipart/mixed")
        alternative, attached = mixed.get_payload()
        self.check_alternative(alternative)
        self.assertEqual((attached.get_filename(), attached.get_content_type(),
                          attached.get_content_disposition()),
                         ("chart.png", "image/png", "attachment"))
        self.assertEqual(attached.get_payload(decode=True), picture)

        # The same templates with values a filter has no reason to doubt.
        plain_fields = {**FIELDS, "name": "Ann Example", "body": "Hello, when does the order ship?"}
        raw_plain = self.deliver(urllib.parse.urlencode(plain_fields).encode(),
                                 "application/x-www-form-urlencoded")
        files = {"alternative": raw, "mixed": raw_mixed, "plain values": raw_plain}
        paths = {}
        for name, data in files.items():
            paths[name] = os.path.join(self.dir, re.sub(r"\W+", "-", name) + ".eml")
            with open(paths[name], "wb") as f:
                f.write(data)

        if not os.access(SPAMASSASSIN, os.X_OK):
            harness.cannot_run(self, f"{SPAMASSASSIN} is not installed (Debian package spamassassin)")
        fired = spamassassin_rules(list(paths.values()))
        for name, path in paths.items():
            with self.subTest(f"SpamAssassin: {name}"):
                print(f"\nSpamAssassin {name}: {sorted(fired[path])}", file=sys.stderr)
                self.assertTrue(fired[path], "SpamAssassin reported no rule at all")
                self.assertEqual(spamassassin_part_rules(fired[path]), set(), sorted(fired[path]))

        rspamd_peer.require_rspamd(self)
        if self.rspamd is None:
            type(self).rspamd = rspamd_peer.RspamdPeer().start()
        for name, path in paths.items():
            with self.subTest(f"rspamd: {name}"):
                ours = self.rspamd_symbols(name, path)
                # rspamd takes a text/plain part whose text is full of tags
                # for HTML (MIME_HTML_ONLY), whoever wrote the mail: the
                # visitor's <script> in the text part does that. Our parts
                # may raise only what the same texts in parts Python's email
                # package writes raise; with plain values, nothing.
                allowed = set()
                if name != "plain values":
                    allowed = self.rspamd_symbols(f"{name} (email package)",
                                                  self.rewritten(name, files[name]))
                self.assertLessEqual(ours, allowed)
                if name == "plain values":
                    self.assertEqual(ours, set())

    def rspamd_symbols(self, name: str, path: str) -> set:
        """rspamd's symbols about MIME parts on the file at `path`."""
        answer = self.rspamd.check(path)
        symbols = answer["symbols"]
        print(f"\nrspamd {name}: {answer['score']:.2f} "
              f"{sorted((k, round(v['score'], 2)) for k, v in symbols.items())}", file=sys.stderr)
        return {s for s, v in symbols.items()
                if s in RSPAMD_PART_SYMBOLS
                or (v["score"] > 0 and s.startswith(("MIME_", "CTYPE_", "MPART_")))}

    def rewritten(self, name: str, raw: bytes) -> str:
        """The delivered mail's header, texts and file as Python's email
        package writes them, in a file."""
        ours = email.message_from_bytes(raw, policy=email.policy.default)
        alternative = ours if ours.get_content_type() == "multipart/alternative" \
            else ours.get_payload()[0]
        text, html = alternative.get_payload()
        theirs = email.message.EmailMessage()
        for field in ("Return-Path", "Received", "From", "To", "Subject", "Date", "Reply-To",
                      "Message-ID"):
            theirs[field] = ours[field]
        theirs.set_content(text.get_content())
        theirs.add_alternative(html.get_content(), subtype="html")
        if alternative is not ours:
            attached = ours.get_payload()[1]
            theirs.add_attachment(attached.get_payload(decode=True),
                                  *attached.get_content_type().split("/"),
                                  filename=attached.get_filename())
        path = os.path.join(self.dir, re.sub(r"\W+", "-", name) + "-email-package.eml")
        with open(path, "wb") as f:
            f.write(theirs.as_bytes())
        return path

    def test_a_template_that_does_not_parse_refuses_check(self):
        good_text = self.write("good.txt", TEXT_TEMPLATE)
        good_html = self.write("good.html", HTML_TEMPLATE)
        unclosed = self.write("unclosed.txt", "Hello\n\n{{#fields}}\n{{name}}\n")
        unescaped = self.write("unescaped.html", "<html><body>\n<p>{{{name}}}</p>\n</body></html>\n")
        partial = self.write("partial.html", "<html>\n\n\n{{> body}}</html>\n")
        rows = [
            ("an unclosed section", unclosed, good_html, 10,
             f"text-template {unclosed}, line 3: Unclosed section \"fields\""),
            ("an unescaped value in HTML", good_text, unescaped, 11,
             f"html-template {unescaped}, line 2: an unescaped value"),
            ("a partial", good_text, partial, 11, f"html-template {partial}, line 4: a partial"),
            ("a missing file", good_text, f"{self.dir}/missing.html", 11,
             f"html-template {self.dir}/missing.html: cannot read the template"),
        ]
        for name, text, html, line, expected in rows:
            with self.subTest(name):
                path = self.write("check.policy", policy(text, html))
                result = subprocess.run(
                    [harness.host_binary(), "--check", "--config", os.devnull,
                     "--module", harness.real_module(), "--policy", path],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=30, text=True)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertIn(f"larkpost: policy {path}, line {line}: the form \"contact\": "
                              + expected, result.stderr)
        result = subprocess.run(
            [harness.host_binary(), "--check", "--config", os.devnull, "--module",
             harness.real_module(), "--policy", self.write("ok.policy", policy(good_text, good_html))],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=30, text=True)
        self.assertEqual((result.returncode, result.stdout), (0, "ok\n"), result.stderr)


if __name__ == "__main__":
    harness.run_tests()
