"""Signed webhooks through the real larkpost-host: each form's submission,
committed to the spool, is POSTed to a receiver in node that verifies it
with the npm standardwebhooks library (Webhook.verify): the JSON carries the
form, the id, the time, the fields in order and the files' names, types and
sizes, never their bytes; the same delivery with one byte of its body
changed, or replayed after the receiver's five-minute tolerance, is refused
by it, and the signature is recomputed here with Python's hmac. A receiver
that answers 500 then 200 gets the webhook once more with the same
webhook-id and a fresh timestamp and signature; one that answers 410 gets no
more of them, across a restart too, and /metrics counts it, until the
operator's `larkpost-host webhooks enable` (after `webhooks list` shows it
disabled) lets the next submission reach it; one that never
answers is tried again within the request's time-out and fails when the
lifetime ends; an https receiver whose certificate nobody trusts is never
delivered to."""

import base64
import hashlib
import hmac
import json
import os
import re
import shutil
import socket
import sqlite3
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import harness
import mail_peers
from test_delivered_mail import _ClassLevel

SOURCE_DIR = os.environ.get("LARKPOST_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))
RECEIVER_DIR = os.path.join(SOURCE_DIR, "tests", "e2e", "webhook_receiver")
NODE = shutil.which("node")
RELAY = "127.0.0.240"
# A retry a second after the first attempt, so that its timestamp (whole
# seconds) is a new one; a lifetime that lets a silent receiver be tried
# twice (each attempt waits kWebhookRequestTimeoutMs, 15 s) and no more.
SCHEDULE = "spool-retry = 1s\nspool-retry-max = 2s\nspool-lifetime = 25s\n"
REQUEST_TIMEOUT_S = 15
SUBMISSION_ID = re.compile(r"^sub_[0-9a-f]{32}$")
WEBHOOK_ID = re.compile(r"^msg_[0-9a-f]{32}$")
FILE_BYTES = b"%PDF-1.4 the attachment's own bytes, never in a webhook\n"


class Receiver:
    """The node receiver (webhook_receiver/receiver.mjs) and the requests it saw."""

    def __init__(self, secret: str):
        self.process = subprocess.Popen([NODE, os.path.join(RECEIVER_DIR, "receiver.mjs"), secret],
                                        cwd=RECEIVER_DIR, stdout=subprocess.PIPE, text=True)
        first = json.loads(self.process.stdout.readline())
        self.port = first["port"]
        self.entries = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self._lock:
                self.entries.append(json.loads(line))

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def seen(self, path: str) -> list:
        with self._lock:
            return [entry for entry in self.entries if entry["path"] == path]

    def wait_for(self, path: str, count: int, timeout_s: float) -> list:
        harness.wait_until(lambda: len(self.seen(path)) >= count,
                           f"{count} requests to {path}", timeout_s)
        return self.seen(path)

    def send(self, path: str, body: str, headers: dict) -> int:
        """A request of the test's own (a tampered or replayed delivery)."""
        conn = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        try:
            lines = [f"POST {path} HTTP/1.1", "Host: 127.0.0.1", "Connection: close",
                     f"Content-Length: {len(body.encode())}"]
            lines += [f"{name}: {value}" for name, value in headers.items()]
            conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body.encode())
            answer = b""
            while chunk := conn.recv(4096):
                answer += chunk
            return int(answer.split(b" ", 2)[1])
        finally:
            conn.close()

    def move_clock(self, seconds: int) -> None:
        self.send("/clock", str(seconds), {})

    def stop(self):
        self.process.kill()
        self.process.wait()


class UntrustedTlsServer:
    """An https server with a self-signed certificate: counts the handshakes
    tried and the requests read after one (none should ever be)."""

    def __init__(self, directory: str):
        cert = os.path.join(directory, "self-signed.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", cert, "-out", cert], check=True, capture_output=True)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.handshakes = 0
        self.requests = 0
        self._stopping = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self._stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.handshakes += 1
            try:
                with self.context.wrap_socket(conn, server_side=True) as tls:
                    tls.settimeout(5)
                    if tls.recv(1):
                        self.requests += 1
                        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            except (ssl.SSLError, OSError):
                pass

    def stop(self):
        self._stopping = True
        self.listener.close()


def multipart(fields: list, files: list) -> tuple:
    boundary = "lp-webhook-boundary"
    out = b""
    for name, value in fields:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n"
                f"{value}\r\n").encode()
    for name, filename, content_type, data in files:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; "
                f"filename=\"{filename}\"\r\nContent-Type: {content_type}\r\n\r\n").encode()
        out += data + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return out, f"multipart/form-data; boundary={boundary}"


class WebhooksThroughTheHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.receiver = None
        if NODE is None:
            harness.cannot_run(_ClassLevel(), "node is not installed (scripts/install-deps.sh "
                               "test installs it)")
        if not os.path.isdir(os.path.join(RECEIVER_DIR, "node_modules", "standardwebhooks")):
            harness.cannot_run(_ClassLevel(), "standardwebhooks is not installed (npm ci in "
                               "tests/e2e/webhook_receiver; scripts/install-deps.sh test)")
        cls.key = os.urandom(32)
        cls.secret = "whsec_" + base64.b64encode(cls.key).decode()
        cls.receiver = Receiver(cls.secret)

    @classmethod
    def tearDownClass(cls):
        if cls.receiver is not None:
            cls.receiver.stop()

    def setUp(self):
        self.module = harness.require_real_module(self)
        mail_peers.require_port_25(self)
        self.dir = tempfile.mkdtemp(prefix="larkpost-webhooks-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.spool = os.path.join(self.dir, "spool.sqlite")
        self.secret_file = os.path.join(self.dir, "webhook.secret")
        with open(os.open(self.secret_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(self.secret + "\n")
        sink = mail_peers.SmtpSink(RELAY)
        self.assertTrue(sink.start_owning(), f"smtp-sink could not take {RELAY}:25")
        self.addCleanup(sink.stop)
        self.receiver.move_clock(0)

    def policy(self, url: str) -> str:
        path = os.path.join(self.dir, "policy.conf")
        with open(path, "w") as f:
            f.write(f"server = {RELAY}\nsender = forms@larkpost.test\n"
                    f"allow-missing-origin = yes\nspool = {self.spool}\n{SCHEDULE}\n"
                    f"[form contact]\nto = team@example.org\nwebhook = {url}\n"
                    f"webhook-secret-file = {self.secret_file}\nwebhook-allow-http = loopback\n")
        return path

    def host(self, url: str, *options: str) -> harness.HostProcess:
        host = harness.HostProcess(self.module, "--policy", self.policy(url),
                                   "--metrics", "127.0.0.1:0", *options).start()
        self.addCleanup(host.stop)
        return host

    def submit(self, host, **fields):
        body, content_type = multipart(
            [("form", "contact"), ("name", fields.get("name", "Ann")),
             ("subject", "Hello"), ("body", fields.get("body", "The text"))],
            [("cv", "cv.pdf", "application/pdf", FILE_BYTES)])
        status, _, answer = host.request("POST", host.mount + "?SendForm", body=body,
                                         headers={"Content-Type": content_type,
                                                  "Accept": "application/json"}, timeout_s=30)
        self.assertEqual(status, 200, answer)

    def webhook_counts(self, host) -> dict:
        metrics = host.metrics()
        counts = {outcome: metrics.get(f'larkpost_webhook_attempts_total{{outcome="{outcome}"}}')
                  for outcome in ("delivered", "retried", "failed", "disabled")}
        counts["queued"] = metrics.get("larkpost_webhooks_queued")
        return counts

    def rows(self, table: str) -> list:
        with sqlite3.connect(f"file:{self.spool}?mode=ro", uri=True) as db:
            return db.execute(f"SELECT * FROM {table}").fetchall()

    def test_a_delivery_verifies_and_a_tampered_or_replayed_one_does_not(self):
        host = self.host(self.receiver.url("/hook/ok"))
        self.submit(host, name="Zoë", body="Line one\r\nline two")
        [delivery] = self.receiver.wait_for("/hook/ok", 1, timeout_s=30)
        self.assertTrue(delivery["verified"], delivery)
        self.assertEqual(delivery["contentType"], "application/json")
        headers, body = delivery["headers"], delivery["body"]
        self.assertRegex(headers["webhook-id"], WEBHOOK_ID)
        self.assertLessEqual(abs(int(headers["webhook-timestamp"]) - time.time()), 60)
        event = json.loads(body)
        self.assertEqual(event["type"], "submission.created")
        data = event["data"]
        self.assertEqual(data["form"], "contact")
        self.assertRegex(data["id"], SUBMISSION_ID)
        self.assertRegex(data["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(event["timestamp"], data["time"])
        names = [field["name"] for field in data["fields"]]
        self.assertEqual(names[:2], ["subject", "body"])
        self.assertIn({"name": "name", "value": "Zoë"}, data["fields"])
        self.assertIn({"name": "body", "value": "Line one\r\nline two"}, data["fields"])
        self.assertEqual(data["files"], [{"name": "cv.pdf", "type": "application/pdf",
                                          "size": len(FILE_BYTES)}])
        self.assertNotIn("attachment's own bytes", body)
        self.assertNotIn(base64.b64encode(FILE_BYTES).decode()[:20], body)

        # The signature, recomputed here with the key the secret encodes.
        content = f"{headers['webhook-id']}.{headers['webhook-timestamp']}.{body}".encode()
        expected = base64.b64encode(hmac.new(self.key, content, hashlib.sha256).digest())
        self.assertEqual(headers["webhook-signature"], "v1," + expected.decode())

        # The same headers with one byte of the body changed: refused.
        tampered = body.replace("Zo", "Zz", 1)
        self.assertEqual(self.receiver.send("/hook/ok", tampered, headers), 401)
        # The very delivery again, within the tolerance, verifies (the id is
        # what a receiver drops a repeat by); six minutes later it does not.
        self.assertEqual(self.receiver.send("/hook/ok", body, headers), 200)
        self.receiver.move_clock(360)
        self.assertEqual(self.receiver.send("/hook/ok", body, headers), 401)
        # Nor does one signed properly but six minutes ago.
        old = str(int(time.time()) - 360)
        content = f"{headers['webhook-id']}.{old}.{body}".encode()
        signature = "v1," + base64.b64encode(hmac.new(self.key, content, hashlib.sha256)
                                             .digest()).decode()
        self.receiver.move_clock(0)
        self.assertEqual(self.receiver.send("/hook/ok", body, {**headers, "webhook-timestamp": old,
                                                               "webhook-signature": signature}),
                         401)
        errors = [entry.get("error") for entry in self.receiver.seen("/hook/ok")[1:]]
        self.assertEqual(errors, ["No matching signature found", None,
                                  "Message timestamp too old", "Message timestamp too old"])

        harness.wait_until(lambda: self.webhook_counts(host)["delivered"] == 1, "delivered")
        self.assertEqual(self.webhook_counts(host),
                         {"delivered": 1, "retried": 0, "failed": 0, "disabled": 0, "queued": 0})
        self.assertEqual(self.rows("webhook_queue"), [])
        self.assertNotIn(self.secret, host.log())
        self.assertNotIn(self.secret[6:], host.log())

    def test_a_500_is_tried_again_with_the_same_id_and_a_fresh_signature(self):
        host = self.host(self.receiver.url("/hook/flaky"))
        self.submit(host)
        first, second = self.receiver.wait_for("/hook/flaky", 2, timeout_s=30)
        self.assertEqual((first["status"], second["status"]), (500, 200))
        self.assertTrue(first["verified"] and second["verified"])
        self.assertEqual(first["headers"]["webhook-id"], second["headers"]["webhook-id"])
        self.assertEqual(first["body"], second["body"])
        self.assertGreater(int(second["headers"]["webhook-timestamp"]),
                           int(first["headers"]["webhook-timestamp"]))
        self.assertNotEqual(first["headers"]["webhook-signature"],
                            second["headers"]["webhook-signature"])
        harness.wait_until(lambda: self.webhook_counts(host)["delivered"] == 1, "delivered")
        self.assertEqual(self.webhook_counts(host),
                         {"delivered": 1, "retried": 1, "failed": 0, "disabled": 0, "queued": 0})
        host.wait_for_log(r"webhook: msg_\w+ of form contact to http://127\.0\.0\.1:\d+ "
                          r"deferred: HTTP 500")
        # Delivered once: no third request comes.
        time.sleep(3)
        self.assertEqual(len(self.receiver.seen("/hook/flaky")), 2)

    def test_a_410_disables_the_webhook_for_good(self):
        url = self.receiver.url("/hook/gone")
        host = self.host(url)
        self.submit(host)
        self.receiver.wait_for("/hook/gone", 1, timeout_s=30)
        host.wait_for_log(r"answered 410: this webhook is disabled for the form")
        harness.wait_until(lambda: self.webhook_counts(host)["disabled"] == 1, "disabled")
        self.assertEqual(self.webhook_counts(host),
                         {"delivered": 0, "retried": 0, "failed": 0, "disabled": 1, "queued": 0})
        self.assertEqual([row[:2] for row in self.rows("webhook_disabled")], [("contact", url)])
        self.submit(host)
        self.assertEqual(self.rows("webhook_queue"), [])
        # Across a restart on the same spool, still disabled.
        host.stop()
        host = self.host(url)
        self.submit(host)
        self.assertEqual(self.rows("webhook_queue"), [])
        time.sleep(3)  # a retry interval and more: nothing comes
        self.assertEqual(len(self.receiver.seen("/hook/gone")), 1)
        self.assertEqual(self.webhook_counts(host)["disabled"], 0)

    def test_the_operator_lists_the_webhooks_and_enables_a_disabled_one(self):
        url = self.receiver.url("/hook/gone-once")
        # A second webhook whose receiver refuses connections: its row stays queued.
        closed = "http://127.0.0.1:1/hook/closed"
        admin = os.path.join(self.dir, "admin.sock")
        host = self.host(f"{url}\nwebhook = {closed}", "--admin-socket", admin)

        def webhooks(*words, socket_path=admin):
            done = subprocess.run([harness.host_binary(), "webhooks", "--admin-socket",
                                   socket_path, *words], capture_output=True, text=True,
                                  timeout=30)
            return done.returncode, done.stdout, done.stderr

        code, listing, _ = webhooks("list")
        self.assertEqual((code, listing),
                         (0, f"form=contact url={url} state=active queued=0\n"
                             f"form=contact url={closed} state=active queued=0\n"))
        self.submit(host)
        [gone] = self.receiver.wait_for("/hook/gone-once", 1, timeout_s=30)
        self.assertEqual(gone["status"], 410)
        harness.wait_until(lambda: self.webhook_counts(host)["disabled"] == 1, "disabled")
        code, listing, _ = webhooks("list")
        self.assertEqual(code, 0)
        self.assertRegex(listing, rf"^form=contact url={re.escape(url)} state=disabled "
                                  r"since=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ queued=0\n"
                                  rf"form=contact url={re.escape(closed)} state=active "
                                  r"queued=1\n$")
        [(since,)] = [row[2:] for row in self.rows("webhook_disabled")]
        self.assertIn(time.strftime("since=%Y-%m-%dT%H:%M:%SZ", time.gmtime(since // 1000)),
                      listing)

        for name, words, want in (
                ("not disabled", ("enable", "contact", closed), 1),
                ("no such form", ("enable", "other", url), 1),
                ("a usage error", ("enable", "contact"), 2),
                ("an unknown command", ("frobnicate",), 2),
                ("no words", (), 2)):
            with self.subTest(name):
                code, _, error = webhooks(*words)
                self.assertEqual(code, want, error)
        code, _, error = webhooks("list", socket_path=os.path.join(self.dir, "none.sock"))
        self.assertEqual(code, 3, error)
        self.assertEqual([row[:2] for row in self.rows("webhook_disabled")], [("contact", url)])

        code, answer, error = webhooks("enable", "contact", url)
        self.assertEqual(code, 0, error)
        self.assertIn("enabled again", answer)
        self.assertEqual(self.rows("webhook_disabled"), [])
        code, _, _ = webhooks("enable", "contact", url)
        self.assertEqual(code, 1)
        code, listing, _ = webhooks("list")
        self.assertEqual(code, 0)
        self.assertIn(f"form=contact url={url} state=active queued=0\n", listing)

        # The next submission reaches it again.
        self.submit(host)
        first, second = self.receiver.wait_for("/hook/gone-once", 2, timeout_s=30)
        self.assertEqual(second["status"], 200)
        self.assertTrue(second["verified"], second)
        self.assertNotEqual(first["headers"]["webhook-id"], second["headers"]["webhook-id"])
        harness.wait_until(lambda: self.webhook_counts(host)["delivered"] == 1, "delivered")

    def test_a_receiver_that_never_answers_is_tried_again_then_failed(self):
        host = self.host(self.receiver.url("/hook/silent"))
        self.submit(host)
        first, second = self.receiver.wait_for("/hook/silent", 2,
                                               timeout_s=REQUEST_TIMEOUT_S * 3)
        self.assertEqual(first["headers"]["webhook-id"], second["headers"]["webhook-id"])
        # The second attempt began once the first had waited its time-out.
        self.assertGreaterEqual(int(second["headers"]["webhook-timestamp"]) -
                                int(first["headers"]["webhook-timestamp"]), REQUEST_TIMEOUT_S - 1)
        host.wait_for_log(r"webhook: msg_\w+ of form contact to http://127\.0\.0\.1:\d+ failed: "
                          r"no answer within 15000 ms", timeout_s=REQUEST_TIMEOUT_S * 3)
        self.assertEqual(self.webhook_counts(host),
                         {"delivered": 0, "retried": 1, "failed": 1, "disabled": 0, "queued": 0})
        self.assertEqual(self.rows("webhook_queue"), [])

    def test_an_untrusted_certificate_is_never_delivered_to(self):
        server = UntrustedTlsServer(self.dir)
        self.addCleanup(server.stop)
        host = self.host(f"https://127.0.0.1:{server.port}/hook")
        self.submit(host)
        harness.wait_until(lambda: self.webhook_counts(host)["retried"] >= 2, "two attempts",
                           timeout_s=30)
        host.wait_for_log(r"of form contact to https://127\.0\.0\.1:\d+ deferred: .*certificate")
        self.assertGreaterEqual(server.handshakes, 2)
        self.assertEqual(server.requests, 0)
        counts = self.webhook_counts(host)
        self.assertEqual((counts["delivered"], counts["queued"]), (0, 1))


if __name__ == "__main__":
    harness.run_tests()
