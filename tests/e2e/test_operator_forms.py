"""The operator's forms through the real larkpost-host into a strict private
Postfix (127.0.0.170): a page that names its form reaches exactly the form's
To, Cc and Bcc (Bcc in no header), with the form's subject prefix, Reply-To
from its reply-to-field and From the relay's sender; a page that brings its
own to, okpage or server, leaves a required field empty, names a form not
defined, or sends without a form while page-recipients is off is refused
with nothing delivered; a form's own rate, origins and honeypot; okpage and
errorpage redirects and JSON; the form's name in the audit line and the
metrics; the shipped policy refuses page-named recipients; the warning when
pages may choose any recipient beyond loopback; and the shipped contact
page in Chromium, on an origin of its own, posts with fetch() and shows
success, while a page on an origin not listed is refused and nothing is
delivered."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import harness
import postfix_peer
from test_delivered_mail import _ClassLevel

POSTFIX_ADDRESS = "127.0.0.170"
NOBODY_LISTENS = "127.0.0.171"
PAGE_ADDRESS = "127.0.0.172"
OTHER_PAGE_ADDRESS = "127.0.0.173"
SITE = "https://www.example.org"
OKPAGE = "https://www.example.org/thanks"
ERRORPAGE = "https://www.example.org/sorry"
SENDER = "forms@larkpost.test"
SOURCE_DIR = os.environ.get("LARKPOST_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BROWSER_DIR = os.path.join(SOURCE_DIR, "tests", "browser")
CONTACT_PAGE = os.path.join(SOURCE_DIR, "deploy", "examples", "contact-form.html")
SHIPPED_SPOOL = "spool = /var/lib/larkpost/spool.sqlite"  # the package's; a test's own here
SHIPPED_POLICY = os.path.join(SOURCE_DIR, "deploy", "etc", "policy.conf")
SHIPPED_ACTION = "http://127.0.0.1:8080/larkpost.dll"

FORMS = f"""server = {POSTFIX_ADDRESS}
sender = {SENDER}
allow-origin = {SITE}
allow-missing-origin = yes
honeypot = website

[form contact]
to = team@example.org
to = boss@example.org
cc = copy@example.org
bcc = archive@example.org
subject-prefix = [Contact form]
okpage = {OKPAGE}
errorpage = {ERRORPAGE}
required = name,body
reply-to-field = email

[form jobs]
to = jobs@example.org
reply-to-field = email
allow-origin = https://jobs.example.org
send-rate = 1/hour
honeypot = url
"""


def encoded(**fields) -> bytes:
    return urllib.parse.urlencode({k: v for k, v in fields.items() if v is not None}).encode()


def contact(**changes) -> bytes:
    fields = {"form": "contact", "name": "Ann", "email": "Ann Visitor <ann@visitor.example>",
              "subject": "Hello", "body": "The text", "phone": "555 0100"}
    fields.update(changes)
    return encoded(**fields)


class OperatorFormsToAStrictPostfix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postfix = None
        postfix_peer.require_postfix(_ClassLevel())
        cls.postfix = postfix_peer.PostfixPeer(POSTFIX_ADDRESS, strict=True).start()
        cls.dir = tempfile.mkdtemp(prefix="lp-opforms-")

    @classmethod
    def tearDownClass(cls):
        if cls.postfix is not None:
            cls.postfix.stop()
        if getattr(cls, "dir", None):
            shutil.rmtree(cls.dir, ignore_errors=True)

    def policy_file(self, text: str) -> str:
        path = tempfile.mktemp(prefix="policy-", dir=self.dir)
        with open(path, "w") as f:
            f.write(text)
        return path

    def host(self, policy: str, *flags: str, listen: str = "127.0.0.1:0") -> harness.HostProcess:
        host = harness.HostProcess(harness.real_module(), "--policy", self.policy_file(policy),
                                   *flags, listen=listen).start()
        self.addCleanup(host.stop)
        return host

    def post(self, host, body: bytes, command: str = "SendForm", accept: str = None,
             origin: str = None):
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if accept:
            headers["Accept"] = accept
        if origin:
            headers["Origin"] = origin
        return host.request("POST", host.mount + "?" + command, body=body, headers=headers,
                            timeout_s=60)

    def copies(self, count: int) -> list:
        raws = self.postfix.wait_for_messages(count, timeout_s=60)
        self.assertEqual(len(raws), count, self.postfix.log()[-3000:])
        return raws

    def connections(self) -> int:
        return self.postfix.log().count(" connect from ")

    def test_a_form_reaches_exactly_its_recipients(self):
        host = self.host(FORMS, "--metrics", "127.0.0.1:0")
        before = len(self.postfix.raw_messages())
        status, headers, _ = self.post(host, contact(), origin=SITE)
        self.assertEqual((status, headers.get("Location")), (302, OKPAGE))
        raws = self.copies(before + 4)[before:]
        delivered_to = sorted(re.search(rb"^Delivered-To: (\S+)\r?$", raw, re.M).group(1).decode()
                              for raw in raws)
        self.assertEqual(delivered_to, ["archive@example.org", "boss@example.org",
                                        "copy@example.org", "team@example.org"])
        for raw in raws:
            message = postfix_peer.mail_peers.parse_message(raw)
            self.assertEqual(message["Return-Path"], f"<{SENDER}>")
            self.assertEqual(message["From"], SENDER)
            self.assertEqual(message["Reply-To"], "Ann Visitor <ann@visitor.example>")
            self.assertEqual(message["To"], "team@example.org, boss@example.org")
            self.assertEqual(message["Cc"], "copy@example.org")
            self.assertEqual(message["Subject"], "[Contact form] Hello")
            self.assertIsNone(message["Bcc"])
            # Bcc is in the envelope alone: no header of ours names it.
            for key, value in message.items():
                if key not in ("Received", "Delivered-To", "X-Original-To", "Return-Path"):
                    self.assertNotIn("archive@", value, key)
            text = message.get_payload().replace("\r\n", "\n")
            self.assertEqual(text, "The text\n\nname: Ann\nemail: Ann Visitor <ann@visitor.example>\n"
                                   "phone: 555 0100\n")
        host.wait_for_log(r" send client=127\.0\.0\.1 outcome=delivered page=- recipients=4 "
                          rf"server={re.escape(POSTFIX_ADDRESS)} smtp=\S+ form=contact\n")
        metrics = host.metrics()
        self.assertEqual(metrics.get('larkpost_form_sends_total{form="contact",outcome="delivered"}'), 1)

    def test_refusals_deliver_nothing(self):
        host = self.host(FORMS, "--metrics", "127.0.0.1:0")
        json_type = "application/json"
        rows = [
            ("a page's to, as a page", contact(to="outsider@example.net"), "SendForm", None, 302, 129,
             ERRORPAGE),
            ("a page's to, as JSON", contact(to="outsider@example.net"), "SendForm", json_type, 400,
             129, None),
            ("a page's okpage", contact(okpage="https://evil.example/"), "SendForm", json_type, 400,
             129, None),
            ("a page's server", contact(server=NOBODY_LISTENS), "SendForm", json_type, 400, 129, None),
            ("a required field missing, as a page", contact(name=None), "SendForm", None, 302, 127,
             ERRORPAGE),
            ("a required field blank, as JSON", contact(body="  "), "SendForm", json_type, 400, 127,
             None),
            ("Reply-To with a header in it", contact(email="a@visitor.example\r\nBcc: x@example.net"),
             "SendForm", json_type, 400, 127, None),
            ("an unknown form, as JSON", contact(form="Contact"), "SendForm", json_type, 404, 130, None),
            ("an unknown form, as a page", contact(form="nope"), "SendForm", None, 404, 130, None),
            ("SendForm without a form", encoded(to="outsider@example.net", **{"from": "a@b.example"},
                                                okpage=OKPAGE), "SendForm", json_type, 403, 131, None),
            ("Send", encoded(server="", to="outsider@example.net", cc="", bcc="",
                             **{"from": "a@b.example"}, subject="s", body="b", subjectprefix="",
                             okpage=OKPAGE), "Send", None, 403, 131, None),
            ("a form's origin not listed", contact(form="jobs"), "SendForm", json_type, 403, 123,
             None),
        ]
        connections, delivered = self.connections(), len(self.postfix.raw_messages())
        for name, body, command, accept, status, page, location in rows:
            with self.subTest(name):
                got, headers, answer = self.post(host, body, command, accept=accept, origin=SITE)
                self.assertEqual(got, status, answer)
                if location:
                    self.assertEqual(headers.get("Location"), location)
                elif accept:
                    parsed = json.loads(answer)
                    self.assertEqual((parsed["ok"], parsed["page"]), (False, page), parsed)
                else:
                    self.assertEqual(headers.get("Content-Type"), "text/html")
                host.wait_for_log(rf" outcome=refused page={page} ")
        self.assertEqual(self.connections(), connections)
        self.assertEqual(len(self.postfix.raw_messages()), delivered)
        metrics = host.metrics()
        self.assertEqual(metrics.get('larkpost_form_sends_total{form="contact",outcome="refused"}'), 7)
        self.assertFalse([key for key in metrics if 'form="Contact"' in key or 'form="nope"' in key])

    def test_a_forms_own_rate_origin_and_honeypot(self):
        host = self.host(FORMS)
        jobs = "https://jobs.example.org"
        json_type = "application/json"
        before = len(self.postfix.raw_messages())
        rows = [
            ("the global honeypot is no field of jobs: delivered", contact(form="jobs", website="x"),
             jobs, 200, {"ok": True}),
            ("the rate of jobs: one an hour", contact(form="jobs"), jobs, 429, 124),
            ("jobs' own honeypot, answered as delivered", contact(form="jobs", url="http://spam"),
             jobs, 429, 124),  # the rate comes first
            ("contact's honeypot", contact(website="http://spam"), SITE, 200, {"ok": True}),
            ("contact from jobs' origin", contact(), jobs, 403, 123),
            ("contact from its own, JSON", contact(subject="json"), SITE, 200, {"ok": True}),
        ]
        for name, body, origin, status, expected in rows:
            with self.subTest(name):
                got, headers, answer = self.post(host, body, accept=json_type, origin=origin)
                self.assertEqual(got, status, answer)
                parsed = json.loads(answer)
                self.assertEqual(parsed if isinstance(expected, dict) else parsed["page"], expected)
                self.assertEqual(headers.get("Access-Control-Allow-Origin"),
                                 origin if status != 403 else None)
        # Delivered: jobs once, contact's JSON row to its four recipients.
        raws = self.copies(before + 5)[before:]
        self.assertEqual(sum(b"Delivered-To: jobs@example.org" in raw for raw in raws), 1)
        self.assertFalse(any(b"http://spam" in raw for raw in raws))
        self.assertTrue(any(b"website: x" in raw for raw in raws))
        host.wait_for_log(r" outcome=honeypot page=- recipients=4 \S+ \S+ form=contact\n")

    def test_the_shipped_policy_lets_no_page_choose_a_recipient(self):
        with open(SHIPPED_POLICY) as f:
            shipped = f.read()
        # Its own mail server is the test's Postfix, and its example recipient
        # one the strict Postfix takes (it wants fully-qualified addresses).
        self.assertIn("\nserver = 127.0.0.1\n", shipped)
        self.assertIn("\nto = postmaster@localhost\n", shipped)
        spool = "spool = " + tempfile.mktemp(suffix=".sqlite", dir=self.dir)
        host = self.host(shipped.replace("server = 127.0.0.1", f"server = {POSTFIX_ADDRESS}")
                         .replace(SHIPPED_SPOOL, spool)
                         .replace("postmaster@localhost", "postmaster@larkpost.test"))
        connections, before = self.connections(), len(self.postfix.raw_messages())
        send = encoded(server="", to="outsider@example.net", cc="", bcc="",
                       **{"from": "boss@bank.example"}, subject="s", body="b", subjectprefix="",
                       okpage=OKPAGE)
        status, _, page = self.post(host, send, "Send")
        self.assertEqual(status, 403, page)
        self.assertIn(b"only through the forms it defines", page)
        status, _, answer = self.post(host, encoded(to="outsider@example.net", **{"from": "a@b.example"},
                                                    body="b"), accept="application/json")
        self.assertEqual((status, json.loads(answer)["page"]), (403, 131))
        status, _, answer = self.post(host, encoded(form="contact", to="outsider@example.net",
                                                    email="a@visitor.example", body="b"),
                                      accept="application/json")
        self.assertEqual((status, json.loads(answer)["page"]), (400, 129))
        self.assertEqual(self.connections(), connections)
        # The page's form, from the origin it lists, reaches the configured
        # recipient, and only it.
        status, _, answer = self.post(host, encoded(form="contact", email="a@visitor.example",
                                                    subject="Hi", body="Hello"),
                                      accept="application/json", origin="http://127.0.0.1:8000")
        self.assertEqual((status, answer), (200, b'{"ok":true}'))
        raw = self.copies(before + 1)[-1]
        self.assertIn(b"Delivered-To: postmaster@larkpost.test", raw)
        self.assertIn(b"Subject: [contact] Hi", raw)

    def test_the_warning_beyond_loopback(self):
        open_policy = f"server = {POSTFIX_ADDRESS}\n"
        rows = [
            # name, policy, flags, the warning expected
            ("pages choose, HTTP beyond", open_policy, ["--listen", "192.0.2.1:0"],
             "serving 192.0.2.1:0 beyond loopback, and the policy"),
            ("pages choose, FastCGI beyond", open_policy,
             ["--listen", "127.0.0.1:0", "--fastcgi", "192.0.2.1:0"],
             "serving FastCGI on 192.0.2.1:0 beyond loopback, and the policy"),
            ("forms: page-recipients off", FORMS, ["--listen", "192.0.2.1:0"], None),
            ("forms, page-recipients yes", "page-recipients = yes\n" + FORMS,
             ["--listen", "192.0.2.1:0"], "beyond loopback, and the policy"),
            ("an allow-recipient list", open_policy + "allow-recipient = *@example.org\n",
             ["--listen", "192.0.2.1:0"], None),
            ("loopback only", open_policy, ["--listen", "127.0.0.1:0"], None),
        ]
        for name, policy, flags, warning in rows:
            with self.subTest(name):
                path = self.policy_file(policy)
                # 192.0.2.1 is a documentation address: the host warns, then
                # can't bind it, so nothing listens beyond loopback.
                argv = [harness.host_binary(), "--module", harness.real_module(), "--policy", path,
                        *flags]
                process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.PIPE, text=True)
                if "192.0.2.1:0" in flags:
                    _, stderr = process.communicate(timeout=30)
                    self.assertEqual(process.returncode, 1, stderr)
                else:
                    stderr = ""
                    for line in process.stderr:
                        stderr += line
                        if "serving http" in line:
                            break
                    process.terminate()
                    process.communicate(timeout=30)
                self.assertIn("loaded ", stderr)
                if warning is None:
                    self.assertNotIn("warning", stderr)
                else:
                    self.assertIn("larkpost: warning: serving ", stderr)
                    self.assertIn(warning, stderr)
                    self.assertIn(path, stderr)
                    self.assertIn("can send mail to anyone", stderr)


class ShippedContactPageInChromium(unittest.TestCase):
    """The shipped page on an origin of its own (as the README serves it),
    posting to the shipped policy's form through fetch()."""

    @classmethod
    def setUpClass(cls):
        cls.postfix = None
        postfix_peer.require_postfix(_ClassLevel())
        if not shutil.which("node"):
            harness.cannot_run(_ClassLevel(), "node is not installed (scripts/install-deps.sh test installs it)")
        if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
            harness.cannot_run(_ClassLevel(), "playwright-core is not installed (scripts/install-deps.sh test)")
        if not (os.environ.get("LARKPOST_CHROMIUM") or shutil.which("chromium")):
            harness.cannot_run(_ClassLevel(), "no chromium on PATH (scripts/install-deps.sh test installs it)")
        cls.postfix = postfix_peer.PostfixPeer(POSTFIX_ADDRESS, strict=True).start()
        cls.dir = tempfile.mkdtemp(prefix="lp-contact-")

    @classmethod
    def tearDownClass(cls):
        if cls.postfix is not None:
            cls.postfix.stop()
        if getattr(cls, "dir", None):
            shutil.rmtree(cls.dir, ignore_errors=True)

    def serve_page(self, address: str, page: dict) -> str:
        """Serves page["html"], as it is when asked, on a port of its own."""
        class Page(BaseHTTPRequestHandler):
            def do_GET(self):
                html = page["html"]
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(html)))
                self.end_headers()
                self.wfile.write(html)

            def log_message(self, *args):
                pass

        server = ThreadingHTTPServer((address, 0), Page)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 5)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return f"http://{address}:{server.server_address[1]}"

    def fill_in(self, origin: str) -> dict:
        run = subprocess.run(
            ["node", os.path.join(BROWSER_DIR, "fetch_form.mjs"), "--url", origin + "/contact-form.html",
             "--field", "name=Ann", "--field", "email=ann@visitor.example",
             "--field", "subject=From Chromium", "--field", "body=Hello\nthere"],
            capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout.strip().splitlines()[-1])

    def test_its_own_origin_succeeds_and_another_is_refused(self):
        with open(CONTACT_PAGE, encoding="utf-8") as f:
            html = f.read()
        self.assertIn(f'action="{SHIPPED_ACTION}?SendForm"', html)
        with open(SHIPPED_POLICY) as f:
            shipped = f.read()
        # Both pages first, so that the policy can name one origin; the page
        # then gets the gateway's address, which the system chose.
        page = {"html": b""}
        origin = self.serve_page(PAGE_ADDRESS, page)
        other = self.serve_page(OTHER_PAGE_ADDRESS, page)
        self.assertIn("\nallow-origin = http://127.0.0.1:8000\n", shipped)
        policy = (shipped.replace("server = 127.0.0.1", f"server = {POSTFIX_ADDRESS}")
                  .replace(SHIPPED_SPOOL, "spool = " + tempfile.mktemp(suffix=".sqlite", dir=self.dir))
                  .replace("postmaster@localhost", "contact@larkpost.test")
                  .replace("allow-origin = http://127.0.0.1:8000", f"allow-origin = {origin}"))
        path = os.path.join(self.dir, "policy.conf")
        with open(path, "w") as f:
            f.write(policy)
        host = harness.HostProcess(harness.real_module(), "--policy", path).start()
        self.addCleanup(host.stop)
        page["html"] = html.replace(SHIPPED_ACTION, host.url()).encode()

        before = len(self.postfix.raw_messages())
        seen = self.fill_in(origin)
        self.assertEqual((seen["status"], seen["answer"]), (200, {"ok": True}), seen)
        self.assertEqual(seen["shown"], "Thank you, your message was sent.")
        raws = self.postfix.wait_for_messages(before + 1, timeout_s=60)
        self.assertEqual(len(raws), before + 1)
        self.assertIn(b"Delivered-To: contact@larkpost.test", raws[-1])
        self.assertIn(b"Subject: [contact] From Chromium", raws[-1])

        # The same page on an origin the form does not list: the browser
        # can't read the answer, and nothing went.
        seen = self.fill_in(other)
        self.assertEqual((seen["status"], seen["answer"]), (0, None), seen)
        self.assertEqual(seen["shown"], "The form could not be sent (Failed to fetch).")
        host.wait_for_log(r" outcome=refused page=123 recipients=0 \S+ \S+ form=contact\n")
        self.assertEqual(len(self.postfix.raw_messages()), before + 1)


if __name__ == "__main__":
    harness.run_tests()
