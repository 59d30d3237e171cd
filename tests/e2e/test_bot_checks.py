"""Bot checks through the real larkpost-host into a strict private Postfix
(127.0.0.175): the shipped contact page with its ALTCHA snippet taken in and
the policy's [form contact] set to bot-check = altcha, in Chromium with the
real widget of npm altcha served beside the page (127.0.0.176): the widget
fetches its challenge from the Challenge command, solves it, the form posts
and the mail arrives. The same page without the widget, the solved field
posted again, and a Turnstile check whose verifier accepts and never
answers deliver nothing: refused with 403, or 503 with Retry-After within the
check's timeout, each counted as its own outcome in the audit line and the
metrics."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import harness
import postfix_peer
from test_delivered_mail import _ClassLevel

POSTFIX_ADDRESS = "127.0.0.175"
PAGE_ADDRESS = "127.0.0.176"
SOURCE_DIR = os.environ.get("LARKPOST_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BROWSER_DIR = os.path.join(SOURCE_DIR, "tests", "browser")
WIDGET = os.path.join(BROWSER_DIR, "node_modules", "altcha", "dist", "main", "altcha.min.js")
CONTACT_PAGE = os.path.join(SOURCE_DIR, "deploy", "examples", "contact-form.html")
SHIPPED_SPOOL = "spool = /var/lib/larkpost/spool.sqlite"  # the package's; a test's own here
SHIPPED_POLICY = os.path.join(SOURCE_DIR, "deploy", "etc", "policy.conf")
SHIPPED_ACTION = "http://127.0.0.1:8080/larkpost.dll"
SNIPPET_START = "  <!-- bot-check = altcha:"
SNIPPET_END = "       bot-check -->\n"


def with_widget(html: str) -> str:
    """The shipped page with its ALTCHA snippet taken in, as the README says."""
    start = html.index(SNIPPET_START)
    first_end = html.index("\n", html.index("form then carries", start)) + 1
    end = html.index(SNIPPET_END)
    return html[:start] + html[first_end:end] + html[end + len(SNIPPET_END):]


def serve_files(test: unittest.TestCase, address: str, files: dict) -> str:
    """Serves files[path] = (type, bytes), as they are when asked, on a port
    of its own at `address` until the test ends; returns its origin."""
    class Site(BaseHTTPRequestHandler):
        def do_GET(self):
            found = files.get(self.path)
            if found is None:
                self.send_error(404)
                return
            kind, data = found
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer((address, 0), Site)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    test.addCleanup(thread.join, 5)
    test.addCleanup(server.server_close)
    test.addCleanup(server.shutdown)
    return f"http://{address}:{server.server_address[1]}"


class SilentVerifier:
    """A siteverify endpoint on loopback that accepts and reads, and never answers."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.connections = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self) -> str:
        return f"http://127.0.0.1:{self.listener.getsockname()[1]}/siteverify"

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(conn)

    def stop(self):
        self.listener.close()
        for conn in self.connections:
            conn.close()


class BotChecksToAStrictPostfix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postfix = None
        postfix_peer.require_postfix(_ClassLevel())
        if not shutil.which("node"):
            harness.cannot_run(_ClassLevel(), "node is not installed (scripts/install-deps.sh test installs it)")
        for package in ("playwright-core", "altcha"):
            if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", package)):
                harness.cannot_run(_ClassLevel(), f"{package} is not installed (scripts/install-deps.sh test)")
        if not (os.environ.get("LARKPOST_CHROMIUM") or shutil.which("chromium")):
            harness.cannot_run(_ClassLevel(), "no chromium on PATH (scripts/install-deps.sh test installs it)")
        cls.postfix = postfix_peer.PostfixPeer(POSTFIX_ADDRESS, strict=True).start()
        cls.dir = tempfile.mkdtemp(prefix="lp-botcheck-")
        cls.key = os.path.join(cls.dir, "altcha.key")
        cls.secret = os.path.join(cls.dir, "turnstile.secret")
        for path, text in ((cls.key, "an ALTCHA key of the test's own\n"),
                           (cls.secret, "a-turnstile-secret\n")):
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o600)

    @classmethod
    def tearDownClass(cls):
        if cls.postfix is not None:
            cls.postfix.stop()
        if getattr(cls, "dir", None):
            shutil.rmtree(cls.dir, ignore_errors=True)

    def serve_site(self, files: dict) -> str:
        return serve_files(self, PAGE_ADDRESS, files)

    def host(self, origin: str, check: str) -> harness.HostProcess:
        with open(SHIPPED_POLICY) as f:
            shipped = f.read()
        self.assertIn("\nallow-origin = http://127.0.0.1:8000\n", shipped)
        policy = (shipped.replace("server = 127.0.0.1", f"server = {POSTFIX_ADDRESS}")
                  .replace(SHIPPED_SPOOL, "spool = " + tempfile.mktemp(suffix=".sqlite", dir=self.dir))
                  .replace("postmaster@localhost", "contact@larkpost.test")
                  .replace("allow-origin = http://127.0.0.1:8000", f"allow-origin = {origin}"))
        path = tempfile.mktemp(prefix="policy-", dir=self.dir)
        with open(path, "w") as f:
            f.write(policy + check)
        host = harness.HostProcess(harness.real_module(), "--policy", path,
                                   "--metrics", "127.0.0.1:0").start()
        self.addCleanup(host.stop)
        return host

    def fill_in(self, origin: str, wait_for_widget: bool) -> dict:
        command = ["node", os.path.join(BROWSER_DIR, "fetch_form.mjs"), "--url", origin + "/contact-form.html",
                   "--field", "name=Ann", "--field", "email=ann@visitor.example",
                   "--field", "subject=Solved in Chromium", "--field", "body=Hello\nthere"]
        if wait_for_widget:
            command += ["--wait-for", 'input[name="altcha"]']
        run = subprocess.run(command, capture_output=True, text=True, timeout=180,
                             stdin=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout.strip().splitlines()[-1])

    def post(self, host, fields: dict, origin: str):
        return host.request("POST", host.mount + "?SendForm",
                            body=urllib.parse.urlencode(fields).encode(),
                            headers={"Content-Type": "application/x-www-form-urlencoded",
                                     "Accept": "application/json", "Origin": origin},
                            timeout_s=60)

    def test_the_widget_solves_and_only_a_solved_challenge_delivers_once(self):
        with open(CONTACT_PAGE, encoding="utf-8") as f:
            shipped_page = f.read()
        with open(WIDGET, "rb") as f:
            widget = f.read()
        files = {}
        origin = self.serve_site(files)
        host = self.host(origin, f"bot-check = altcha\naltcha-key-file = {self.key}\n"
                                 "altcha-min-seconds = 0\n")
        page = with_widget(shipped_page).replace(SHIPPED_ACTION, host.url())
        self.assertIn("<altcha-widget", page)
        self.assertNotIn("bot-check -->", page)
        files["/contact-form.html"] = ("text/html; charset=utf-8", page.encode())
        files["/altcha.min.js"] = ("text/javascript", widget)

        before = len(self.postfix.raw_messages())
        seen = self.fill_in(origin, wait_for_widget=True)
        self.assertEqual((seen["status"], seen["answer"]), (200, {"ok": True}), seen)
        raws = self.postfix.wait_for_messages(before + 1, timeout_s=60)
        self.assertEqual(len(raws), before + 1)
        self.assertIn(b"Subject: [contact] Solved in Chromium", raws[-1])
        self.assertNotIn(seen["waited"].encode(), raws[-1])

        # The solved field again: a replay. Neither it nor the next post
        # opens a connection to the Postfix.
        connections = self.postfix.log().count(" connect from ")
        fields = {"form": "contact", "email": "ann@visitor.example", "body": "Again",
                  "altcha": seen["waited"]}
        status, _, body = self.post(host, fields, origin)
        self.assertEqual((status, json.loads(body)["page"]), (403, 133), body)
        # The shipped page as it is, without the widget: no proof.
        files["/contact-form.html"] = ("text/html; charset=utf-8",
                                       shipped_page.replace(SHIPPED_ACTION, host.url()).encode())
        seen = self.fill_in(origin, wait_for_widget=False)
        self.assertEqual(seen["status"], 403, seen)
        self.assertEqual(seen["shown"], "The form's check that it was sent by a person did not pass.")
        host.wait_for_log(r" outcome=bot_check_failed page=133 .* form=contact\n")
        self.assertEqual(host.metrics().get('larkpost_sends_total{outcome="bot_check_failed",page="133"}'), 2)
        self.assertEqual(self.postfix.log().count(" connect from "), connections)
        self.assertEqual(len(self.postfix.raw_messages()), before + 1)

    def test_a_turnstile_verifier_that_never_answers_delivers_nothing(self):
        verifier = SilentVerifier()
        self.addCleanup(verifier.stop)
        origin = "https://www.example.org"
        host = self.host(origin, f"bot-check = turnstile\nturnstile-secret-file = {self.secret}\n"
                                 f"bot-check-timeout = 2s\nbot-check-verify-url = {verifier.url()}\n")
        before = len(self.postfix.raw_messages())
        connections = self.postfix.log().count(" connect from ")
        start = time.monotonic()
        status, headers, body = self.post(
            host, {"form": "contact", "email": "ann@visitor.example", "body": "Hi",
                   "cf-turnstile-response": "a-token-of-the-widget"}, origin)
        elapsed = time.monotonic() - start
        self.assertEqual((status, headers.get("Retry-After")), (503, "30"), body)
        self.assertEqual(json.loads(body)["page"], 134)
        self.assertLess(elapsed, 30)
        line = host.wait_for_log(r"larkpost: bot check of form contact could not be made for .*\n")
        self.assertNotIn("a-token-of-the-widget", host.log())
        self.assertIn("no answer within 2000 ms", line.group(0))
        host.wait_for_log(r" outcome=verifier_error page=134 .* form=contact\n")
        self.assertEqual(host.metrics().get('larkpost_sends_total{outcome="verifier_error",page="134"}'), 1)
        self.assertEqual(len(self.postfix.raw_messages()), before)
        self.assertEqual(self.postfix.log().count(" connect from "), connections)


if __name__ == "__main__":
    harness.run_tests()
