"""SendForm through the real larkpost-host into a strict private Postfix
(127.0.0.180): a form with fields of its own and two files, a PNG and a
text file with a UTF-8 name, arrives with the fields after the body and the
files decoded by Python's email package byte for byte, under a boundary of
its own when the body holds the fixed one, well formed and with no
SpamAssassin rule about MIME firing; the policy's limits refuse files with
nothing delivered, and so does the host's --max-body; every outcome has its
JSON answer; the honeypot is answered as a success, nothing is delivered,
and the metrics and the audit line count it; and the sample contact page in
Chromium posts a FormData with a file through fetch(), shows the JSON answer
inline, and the mail arrives with the file."""

import email
import email.policy
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import threading
import unittest
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import harness
import postfix_peer
from test_delivered_mail import FORBIDDEN_RULES, SPAMASSASSIN, _ClassLevel, spamassassin_rules

POSTFIX_ADDRESS = "127.0.0.180"
NOBODY_LISTENS = "127.0.0.181"
PAGE_ADDRESS = "127.0.0.182"
RATE_CLIENT = "127.0.0.187"
OKPAGE = "http://example.org/thanks"
SITE = "https://forms.example.org"
SOURCE_DIR = os.environ.get("LARKPOST_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BROWSER_DIR = os.path.join(SOURCE_DIR, "tests", "browser")
CONTACT_PAGE = os.path.join(SOURCE_DIR, "deploy", "examples", "contact-form.html")
MAX_LINE_OCTETS = 998


def png(width: int = 16, height: int = 16) -> bytes:
    """A real PNG whose bytes hold CR, LF, dots and zeros."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes((x * 13 + y * 7) % 256 for x in range(width * 3))
                    for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def multipart(parts, boundary: str = "----larkpostFormBoundaryQ3v9"):
    """(body, content type) of multipart/form-data: each part is (name,
    value) or (name, bytes, file name, type)."""
    body = b""
    for part in parts:
        name, value = part[0], part[1]
        body += f"--{boundary}\r\n".encode()
        disposition = f'Content-Disposition: form-data; name="{name}"'
        if len(part) > 2:
            body += (disposition + f'; filename="{part[2]}"\r\nContent-Type: {part[3]}\r\n').encode()
        else:
            body += (disposition + "\r\n").encode()
        body += b"\r\n" + (value if isinstance(value, bytes) else value.encode()) + b"\r\n"
    return body + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def nine(**changes):
    fields = {"server": POSTFIX_ADDRESS, "to": "team@example.org", "from": "visitor@example.org",
              "subject": "Contact", "body": "Hello", "okpage": OKPAGE}
    fields.update(changes)
    return [(name, value) for name, value in fields.items() if value is not None]


class ModernFormsToAStrictPostfix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postfix = None
        postfix_peer.require_postfix(_ClassLevel())
        cls.postfix = postfix_peer.PostfixPeer(POSTFIX_ADDRESS, strict=True).start()
        cls.dir = tempfile.mkdtemp(prefix="lp-forms-")

    @classmethod
    def tearDownClass(cls):
        if cls.postfix is not None:
            cls.postfix.stop()
        if getattr(cls, "dir", None):
            shutil.rmtree(cls.dir, ignore_errors=True)

    def host(self, policy: str = None, *flags: str) -> harness.HostProcess:
        args = list(flags)
        if policy is not None:
            path = tempfile.mktemp(prefix="policy-", dir=self.dir)
            with open(path, "w") as f:
                f.write(policy)
            args += ["--policy", path]
        host = harness.HostProcess(harness.real_module(), *args).start()
        self.addCleanup(host.stop)
        return host

    def post(self, host, body: bytes, content_type: str, accept: str = None, origin: str = None,
             source: str = None):
        headers = {"Content-Type": content_type}
        if accept:
            headers["Accept"] = accept
        if origin:
            headers["Origin"] = origin
        conn = host.connection(60)
        if source:
            conn.source_address = (source, 0)
        try:
            conn.request("POST", host.mount + "?SendForm", body=body, headers=headers)
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def delivered_copy(self, recipient: str, expected_total: int) -> bytes:
        raws = self.postfix.wait_for_messages(expected_total, timeout_s=60)
        for raw in reversed(raws):
            if re.search(rb"^Delivered-To: " + re.escape(recipient.encode()) + rb"\r?$", raw, re.M):
                return raw
        self.fail(f"no copy for {recipient} among {len(raws)} files:\n{self.postfix.log()[-3000:]}")

    def well_formed(self, raw: bytes):
        message = email.message_from_bytes(raw, policy=email.policy.strict)
        self.assertEqual(message.defects, [])
        for part in message.walk():
            self.assertEqual(part.defects, [], part.get_content_type())
        for line in raw.split(b"\n"):
            self.assertLessEqual(len(line.rstrip(b"\r")), MAX_LINE_OCTETS, line[:80])
        self.assertRegex(message["Message-ID"], r"^<[^<>@\s]+@[^<>@\s]+>$")
        return message

    def connections(self) -> int:
        return self.postfix.log().count(" connect from ")

    def test_fields_and_files_arrive_as_sent(self):
        host = self.host()
        start = len(self.postfix.raw_messages())
        picture = png()
        notes_name = "Grüße – Notizen ☕.txt"
        notes = "Zeile eins\n.zwei mit Punkt\r\nПривет ☕\n--#BOUNDARY#--\n".encode()
        body, content_type = multipart(nine(
            to="files@example.org", body="Hello team,\r\n--#BOUNDARY#\r\nthe fixed boundary, typed.",
            okpage=None) + [("phone", "+49 30 1234567"), ("company", "Müller & Söhne"),
                            ("topic", "sales"), ("topic", "support"),
                            ("picture", picture, "C:\\fakepath\\chart.png", "image/png"),
                            ("notes", notes, notes_name, "text/plain"),
                            ("more", b"", "", "application/octet-stream")])
        status, headers, answer = self.post(host, body, content_type, accept="application/json")
        self.assertEqual((status, answer), (200, b'{"ok":true}'))
        self.assertEqual(headers.get("Content-Type"), "application/json")
        self.assertNotIn("Access-Control-Allow-Origin", headers)  # no allow-origin set

        form, form_type = (urllib.parse.urlencode(nine(to="plain@example.org", body="Hi",
                                                      **{"zip": "10115"})).encode(),
                           "application/x-www-form-urlencoded")
        status, headers, _ = self.post(host, form, form_type)
        self.assertEqual((status, headers.get("Location")), (302, OKPAGE))

        raw = self.delivered_copy("files@example.org", start + 2)
        message = self.well_formed(raw)
        self.assertTrue(message.is_multipart())
        self.assertNotIn(b'boundary="#BOUNDARY#"', raw)
        text, *files = message.iter_parts()
        self.assertEqual(text.get_content_type(), "text/plain")
        self.assertEqual(text.get_content().replace("\r\n", "\n"),
                         "Hello team,\n--#BOUNDARY#\nthe fixed boundary, typed.\n\n"
                         "phone: +49 30 1234567\ncompany: Müller & Söhne\ntopic: sales\n"
                         "topic: support\n")
        self.assertEqual([(f.get_filename(), f.get_content_type()) for f in files],
                         [("chart.png", "image/png"), (notes_name, "text/plain")])
        self.assertEqual(files[0].get_payload(decode=True), picture)
        self.assertEqual(files[1].get_payload(decode=True), notes)
        self.assertEqual([f.get_content_disposition() for f in files], ["attachment"] * 2)

        plain = self.well_formed(self.delivered_copy("plain@example.org", start + 2))
        self.assertFalse(plain.is_multipart())
        self.assertEqual(plain.get_content().replace("\r\n", "\n"), "Hi\n\nzip: 10115\n")

        if not os.access(SPAMASSASSIN, os.X_OK):
            harness.cannot_run(self, f"{SPAMASSASSIN} is not installed (Debian package spamassassin)")
        path = os.path.join(self.dir, "attachments.eml")
        with open(path, "wb") as f:
            f.write(raw)
        fired = spamassassin_rules([path])[path]
        mime_rules = {rule for rule in fired if "MIME" in rule} | (fired & FORBIDDEN_RULES)
        self.assertEqual(mime_rules, set(), sorted(fired))
        self.assertTrue(fired, "SpamAssassin reported no rule at all")

    def test_limits_refuse_with_nothing_delivered(self):
        host = self.host("max-attachments = 1\nmax-attachment-bytes = 1000\n", "--max-body", "64k")
        rows = [
            ("two files, one allowed", [("a", b"1", "a.txt", "text/plain"),
                                        ("b", b"2", "b.txt", "text/plain")], 403, 125),
            ("a byte past the bytes allowed", [("a", b"x" * 1001, "a.bin", "application/pdf")], 403, 126),
        ]
        connections, delivered = self.connections(), len(self.postfix.raw_messages())
        for name, files, status, page in rows:
            with self.subTest(name):
                body, content_type = multipart(nine(to="limits@example.org") + files)
                got_status, headers, answer = self.post(host, body, content_type,
                                                        accept="application/json")
                self.assertEqual(got_status, status)
                self.assertEqual(json.loads(answer)["page"], page)
                got_status, headers, answer = self.post(host, body, content_type)
                self.assertEqual((got_status, headers.get("Content-Type")), (status, "text/html"))
        with self.subTest("a body over the host's --max-body"):
            body, content_type = multipart(nine(to="limits@example.org")
                                           + [("a", b"y" * 70000, "big.bin", "application/pdf")])
            self.assertEqual(self.post(host, body, content_type, accept="application/json")[0], 413)
        self.assertEqual(self.connections(), connections)
        self.assertEqual(len(self.postfix.raw_messages()), delivered)

        with self.subTest("a file of exactly the bytes allowed"):
            exact = bytes(range(256)) * 3 + b"." * 232
            body, content_type = multipart(nine(to="exact@example.org")
                                           + [("a", exact, "exact.bin", "application/octet-stream")])
            self.assertEqual(self.post(host, body, content_type, accept="application/json")[2],
                             b'{"ok":true}')
            message = self.well_formed(self.delivered_copy("exact@example.org", delivered + 1))
            self.assertEqual(list(message.iter_attachments())[0].get_payload(decode=True), exact)

    def test_json_answers_for_each_outcome(self):
        host = self.host(f"allow-origin = {SITE}\nallow-missing-origin = yes\n"
                         f"allow-server = {POSTFIX_ADDRESS}\nallow-server = {NOBODY_LISTENS}\n"
                         "honeypot = website\n", "--metrics", "127.0.0.1:0")
        rate_host = self.host("send-rate = 1/minute\n")
        ok = {"ok": True}
        rows = [
            ("delivered, to a listed origin", host, nine(to="json@example.org"), SITE, 200, ok),
            ("the form's own error", host, nine(server=""), SITE, 400, (112, 0)),
            ("no recipient", host, nine(to=" , "), None, 400, (109, 0)),
            ("a field refused", host, nine() + [("note", "a\x01b")], None, 400, (127, 0)),
            ("a server the policy refuses", host, nine(server="127.0.0.9"), None, 403, (120, 0)),
            ("an origin not listed", host, nine(), "https://evil.example", 403, (123, 0)),
            ("nothing listens", host, nine(server=NOBODY_LISTENS), None, 502, (111, 10061)),
            ("the mail server refuses", host, nine(to="bob"), None, 502, (108, 22)),
            ("the honeypot filled", host, nine(to="bot@example.org") + [("website", "http://x")],
             None, 200, ok),
            ("the first in a minute", rate_host, nine(to="rate@example.org"), None, 200, ok),
            ("the second in a minute", rate_host, nine(to="rate@example.org"), None, 429, (124, 0)),
        ]
        before = len(self.postfix.raw_messages())
        for name, target, fields, origin, status, expected in rows:
            with self.subTest(name):
                body, content_type = multipart(fields)
                got, headers, answer = self.post(target, body, content_type,
                                                 accept="application/json", origin=origin,
                                                 source=RATE_CLIENT if target is rate_host else None)
                self.assertEqual(got, status, answer)
                self.assertEqual(headers.get("Content-Type"), "application/json")
                parsed = json.loads(answer)
                if expected is ok:
                    self.assertEqual(parsed, ok)
                else:
                    self.assertEqual((parsed["ok"], parsed["page"], parsed["error"]),
                                     (False,) + expected)
                    self.assertIsInstance(parsed["message"], str)
                self.assertEqual(headers.get("Access-Control-Allow-Origin"),
                                 SITE if origin == SITE else None)
                if status == 429:
                    self.assertRegex(headers.get("Retry-After", ""), r"^\d+$")
                if expected == (108, 22):
                    self.assertIn("need fully-qualified address", parsed["message"])
        # Delivered: the first row and the rate host's first; the honeypot's never.
        raws = self.postfix.wait_for_messages(before + 2, timeout_s=60)
        self.assertEqual(len(raws), before + 2)
        self.assertFalse(any(b"bot@example.org" in raw for raw in raws))
        host.wait_for_log(r" send client=\S+ outcome=honeypot page=- recipients=1 ")
        self.assertEqual(host.metrics().get('larkpost_sends_total{outcome="honeypot"}'), 1)

    def test_a_contact_page_in_chromium_posts_with_fetch(self):
        if not shutil.which("node"):
            harness.cannot_run(self, "node is not installed (scripts/install-deps.sh installs it)")
        if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
            harness.cannot_run(self, "playwright-core is not installed (scripts/install-deps.sh installs it)")
        if not (os.environ.get("LARKPOST_CHROMIUM") or shutil.which("chromium")):
            harness.cannot_run(self, "no chromium on PATH (scripts/install-deps.sh installs it)")

        # The sample page on an origin of its own, posting across origins.
        page = {}

        class Page(BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page["html"])))
                self.end_headers()
                self.wfile.write(page["html"])

            def log_message(self, *args):
                pass

        server = ThreadingHTTPServer((PAGE_ADDRESS, 0), Page)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 5)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        origin = f"http://{PAGE_ADDRESS}:{server.server_address[1]}"
        host = self.host(f"server = {POSTFIX_ADDRESS}\nhoneypot = website\n"
                         "[form contact]\nto = browser@example.org\nsubject-prefix = [contact]\n"
                         f"reply-to-field = email\nallow-origin = {origin}\n")
        with open(CONTACT_PAGE, encoding="utf-8") as f:
            html = f.read()
        page["html"] = html.replace("http://127.0.0.1:8080/larkpost.dll", host.url()).encode()

        folder = tempfile.mkdtemp(dir=self.dir)
        picture = png(24, 12)
        upload = os.path.join(folder, "Übersicht ☕.png")
        with open(upload, "wb") as f:
            f.write(picture)
        before = len(self.postfix.raw_messages())
        run = subprocess.run(
            ["node", os.path.join(BROWSER_DIR, "fetch_form.mjs"), "--url", origin + "/contact.html",
             "--file", upload, "--field", "email=visitor@example.org", "--field", "subject=From Chromium",
             "--field", "phone=030 1234", "--field", "name=Acme", "--field", "body=Hello\nthere"],
            capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 0, run.stderr)
        seen = json.loads(run.stdout.strip().splitlines()[-1])
        self.assertEqual((seen["status"], seen["answer"]), (200, {"ok": True}), seen)
        self.assertEqual(seen["shown"], "Thank you, your message was sent.")

        message = self.well_formed(self.delivered_copy("browser@example.org", before + 1))
        self.assertEqual(str(message["Subject"]), "[contact] From Chromium")
        text, attachment = message.iter_parts()
        self.assertEqual(text.get_content().replace("\r\n", "\n"),
                         "Hello\nthere\n\nname: Acme\nemail: visitor@example.org\nphone: 030 1234\n")
        self.assertEqual(attachment.get_filename(), "Übersicht ☕.png")
        self.assertEqual(attachment.get_content_type(), "image/png")
        self.assertEqual(attachment.get_payload(decode=True), picture)


if __name__ == "__main__":
    harness.run_tests()
