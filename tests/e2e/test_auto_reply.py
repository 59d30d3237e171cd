"""The gated auto-reply through the real larkpost-host into a strict private
Postfix (127.0.0.247): a form with an ALTCHA check the test solves itself,
a send-rate and the spool. One auto-reply per address per interval: a second
submission within it gets the form's mail and no auto-reply, also after a
restart; a form with a 3 s interval replies again once it has passed. On
the wire the reply's envelope sender is empty (Postfix logs from=<> and
writes Return-Path: <>), its header carries Auto-Submitted: auto-replied,
and nothing the visitor wrote (subject, body, fields, a marker in each) is
anywhere in it, though its template asks for all of them. The outcomes are
counted in the metrics; a submission that fills the honeypot or fails its
bot check gets none."""

import base64
import email
import email.policy
import hashlib
import json
import os
import re
import shutil
import tempfile
import time
import unittest
import urllib.parse

import harness
import postfix_peer
from test_delivered_mail import _ClassLevel

POSTFIX_ADDRESS = "127.0.0.247"
MARKER = "Zq7visitorMarker"
TEAM = "team@larkpost.test"
SENDER = "forms@larkpost.test"
SUBJECT = "Thank you for writing to us"
SHORT_INTERVAL_S = 3
# Every tag a template could name the visitor's text with: an auto-reply's
# rendering must leave each of them empty.
TEMPLATE = (
    "Hello,\n\nwe have your message {{id}} of {{time}} through the form {{form}}.\n"
    "{{subject}}{{body}}{{name}}{{email}}{{{body}}}{{&name}}\n"
    "{{#fields}}{{name}}: {{value}}\n{{/fields}}"
    "-- \nThe team\n")


def solve_altcha(challenge: dict) -> str:
    """The `altcha` field of a solved challenge: the counter whose PBKDF2 key
    starts with the key prefix, as the widget finds it."""
    p = challenge["parameters"]
    nonce, salt = bytes.fromhex(p["nonce"]), bytes.fromhex(p["salt"])
    for counter in range(0, 1 << 20):
        key = hashlib.pbkdf2_hmac("sha256", nonce + counter.to_bytes(4, "big"), salt,
                                  p["cost"], p["keyLength"])
        if key.hex().startswith(p["keyPrefix"]):
            payload = {"challenge": challenge,
                       "solution": {"counter": counter, "derivedKey": key.hex(), "time": 1}}
            return base64.b64encode(json.dumps(payload).encode()).decode()
    raise AssertionError("no counter solves the challenge")


class AutoReplyToAStrictPostfix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postfix = None
        cls.module = harness.require_real_module(_ClassLevel())
        postfix_peer.require_postfix(_ClassLevel())
        cls.postfix = postfix_peer.PostfixPeer(POSTFIX_ADDRESS, strict=True).start()
        cls.dir = tempfile.mkdtemp(prefix="lp-autoreply-")

    @classmethod
    def tearDownClass(cls):
        if cls.postfix is not None:
            cls.postfix.stop()
        if getattr(cls, "dir", None):
            shutil.rmtree(cls.dir, ignore_errors=True)

    def write(self, name: str, text: str, mode: int = 0o644) -> str:
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def policy(self) -> str:
        key = self.write("altcha.key", "an ALTCHA key of the test's own\n", 0o600)
        template = self.write("thanks.txt", TEMPLATE)
        form = (f"to = {TEAM}\nreply-to-field = email\nbot-check = altcha\n"
                f"altcha-key-file = {key}\naltcha-min-seconds = 0\naltcha-cost = 1\n"
                f"auto-reply-template = {template}\nauto-reply-subject = {SUBJECT}\n")
        return self.write("policy.conf", (
            f"server = {POSTFIX_ADDRESS}\nsender = {SENDER}\npage-recipients = no\n"
            f"spool = {os.path.join(self.dir, 'spool.sqlite')}\n"
            "spool-retry = 200ms\nspool-retry-max = 1s\nsend-rate = 50/minute\n"
            "honeypot = website\n"
            f"[form contact]\n{form}"
            f"[form quick]\n{form}auto-reply-interval = {SHORT_INTERVAL_S}s\n"))

    def host(self, policy: str) -> harness.HostProcess:
        host = harness.HostProcess(self.module, "--policy", policy, "--metrics", "127.0.0.1:0")
        host.start()
        self.addCleanup(host.stop)
        return host

    def submit(self, host, form: str, address: str, n: int, want=(200, True), **extra) -> None:
        status, _, body = host.request("GET", host.mount + f"?Challenge&form={form}")
        self.assertEqual(status, 200, body)
        fields = {
            "form": form, "email": address, "name": f"Ann {MARKER}name{n}",
            "subject": f"Question {MARKER}subject{n}", "body": f"Hello {MARKER}body{n}\r\n",
            "altcha": solve_altcha(json.loads(body))}
        fields.update(extra)
        status, _, body = host.request(
            "POST", host.mount + "?SendForm", body=urllib.parse.urlencode(fields).encode(),
            headers={"Content-Type": "application/x-www-form-urlencoded",
                     "Accept": "application/json"})
        self.assertEqual((status, json.loads(body).get("ok")), want, body)

    def outcomes(self, host) -> dict:
        metrics = host.metrics()
        return {outcome: metrics[f'larkpost_auto_replies_total{{outcome="{outcome}"}}']
                for outcome in ("sent", "suppressed", "no_address", "failed")}

    def all_delivered(self, host, delivered: int, total: int) -> list:
        """Waits until the host's spool has delivered `delivered` messages and
        holds none, and Postfix has put `total` in the mailbox; returns them."""
        def done():
            metrics = host.metrics()
            return (metrics['larkpost_spool_delivery_attempts_total{outcome="delivered"}']
                    == delivered and metrics['larkpost_spool_messages{state="queued"}'] == 0)
        harness.wait_until(done, f"the spool delivering {delivered} messages", timeout_s=30)
        raw = self.postfix.wait_for_messages(total, timeout_s=30)
        self.assertEqual(len(raw), total)
        return raw

    def test_once_per_address_per_interval_with_a_null_sender_and_none_of_the_visitors_text(self):
        policy = self.policy()
        host = self.host(policy)
        self.submit(host, "contact", "ann@larkpost.test", 1)
        self.submit(host, "contact", "ANN@Larkpost.Test", 2)  # the same mailbox, within 7 days
        self.submit(host, "contact", "bob@larkpost.test", 3)
        # A bot's submissions get none: the honeypot filled (told it went),
        # the bot check failed.
        self.submit(host, "contact", "dan@larkpost.test", 8, website="http://spam.example/")
        self.submit(host, "contact", "eve@larkpost.test", 9, want=(403, False), altcha="e30=")
        self.assertEqual(self.outcomes(host),
                         {"sent": 2, "suppressed": 1, "no_address": 0, "failed": 0})
        self.all_delivered(host, 5, 5)  # three for the team, two replies

        # A restart forgets nothing: the ledger is in the spool's database.
        host.stop()
        host = self.host(policy)
        self.submit(host, "contact", "ann@larkpost.test", 4)
        self.assertEqual(self.outcomes(host),
                         {"sent": 0, "suppressed": 1, "no_address": 0, "failed": 0})
        # The short interval: once, then again after it.
        started = time.monotonic()
        self.submit(host, "quick", "cid@larkpost.test", 5)
        self.submit(host, "quick", "cid@larkpost.test", 6)
        self.assertLess(time.monotonic() - started, SHORT_INTERVAL_S,
                        "two submissions took longer than the interval: the row proves nothing")
        # The interval passing is what is tested.
        time.sleep(max(0.0, started + SHORT_INTERVAL_S + 0.5 - time.monotonic()))
        self.submit(host, "quick", "cid@larkpost.test", 7)
        self.assertEqual(self.outcomes(host),
                         {"sent": 2, "suppressed": 2, "no_address": 0, "failed": 0})
        raw = self.all_delivered(host, 1 + 3 + 2, 5 + 1 + 3 + 2)
        messages = [email.message_from_bytes(r, policy=email.policy.default) for r in raw]

        team = [m for m in messages if m["To"] == TEAM]
        replies = [(r, m) for r, m in zip(raw, messages) if m["To"] != TEAM]
        self.assertEqual(len(team), 7)
        for n in range(1, 8):  # every form's mail went, with the visitor's text
            self.assertTrue(any(f"{MARKER}body{n}" in m.get_content() for m in team), n)
        self.assertFalse(any(f"{MARKER}body{n}" in m.get_content() for m in team for n in (8, 9)))
        self.assertEqual(sorted(m["To"].lower() for _, m in replies),
                         ["ann@larkpost.test", "bob@larkpost.test", "cid@larkpost.test",
                          "cid@larkpost.test"])
        for raw_reply, reply in replies:
            with self.subTest(to=reply["To"]):
                self.assertEqual(reply["Auto-Submitted"], "auto-replied")
                self.assertEqual(reply["X-Auto-Response-Suppress"], "All")
                self.assertEqual(reply["Return-Path"], "<>")  # MAIL FROM:<>
                self.assertEqual(reply["From"], SENDER)
                self.assertEqual(reply["Subject"], SUBJECT)
                self.assertIsNone(reply["Reply-To"])
                text = reply.get_content()
                self.assertRegex(text, r"we have your message sub_[0-9a-f]{32} of "
                                       r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ through the form "
                                       r"(contact|quick)\.")
                self.assertNotIn(MARKER.lower(), raw_reply.decode("latin-1").lower())
                self.assertNotIn(MARKER.lower(), text.lower())
                self.assertNotIn("Ann", text)
        # Postfix saw the null reverse-path for each reply, the sender for the rest.
        log = self.postfix.log()
        self.assertEqual(len(re.findall(r"qmgr.*: from=<>,", log)), 4, log)
        self.assertEqual(len(re.findall(rf"qmgr.*: from=<{SENDER}>,", log)), 7, log)


if __name__ == "__main__":
    harness.run_tests()
