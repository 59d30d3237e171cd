"""What an operator does with a submission, end to end, as README.md's
"After a submission" tells it: the policy pieced together from the README's
own examples (the contact form of "A contact form in three steps", the
templates, the stored submissions, the auto-reply, the webhooks; only their
paths and addresses changed) and its templates as the README prints them,
one form behind an ALTCHA check. The shipped contact page with its ALTCHA
snippet taken in is served on 127.0.0.251 and posted from Chromium with the
real widget, into a strict private Postfix (127.0.0.250), twice from the
same visitor's address.

The form's mail arrives multipart/alternative with both templates rendered;
each of the form's two webhooks arrives at the node receiver and verifies
with standardwebhooks; one auto-reply, with MAIL FROM:<> and
Auto-Submitted: auto-replied, arrives for the first post and none for the
second; the one submission id is the same in all of them. `larkpost-host
submissions export --form contact` gives a CSV that LibreOffice reads
without evaluating a formula, with a visitor's =HYPERLINK(...) and +1+1
among its cells."""

import csv
import email
import email.policy
import io
import json
import os
import re
import shutil
import subprocess
import tempfile
import textwrap
import unittest

import harness
import postfix_peer
from test_bot_checks import (BROWSER_DIR, CONTACT_PAGE, SHIPPED_ACTION, WIDGET, serve_files,
                             with_widget)
from test_delivered_mail import _ClassLevel
from test_submissions import SOFFICE, calc_round_trip, unguarded
from test_webhooks import NODE, RECEIVER_DIR, Receiver

POSTFIX_ADDRESS = "127.0.0.250"
PAGE_ADDRESS = "127.0.0.251"
README = os.path.join(os.environ.get("LARKPOST_SOURCE_DIR",
                                     os.path.join(os.path.dirname(__file__), "..", "..")),
                      "README.md")
VISITOR = "ann@visitor.example"
HYPERLINK = '=HYPERLINK("http://x","y")'
# The altcha field's solution is posted this long after the widget found it,
# past the default altcha-min-seconds (2) the README's policy keeps.
LINGER_MS = 2500
SUBMISSION_ID = re.compile(r"sub_[0-9a-f]{32}")
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"


def readme_block(after: str) -> str:
    """The first fenced block of README.md after the text `after`, dedented
    as a list item's block is."""
    with open(README, encoding="utf-8") as f:
        readme = f.read()
    at = readme.index(after)
    start = readme.index("\n", readme.index("```", at)) + 1
    end = readme.index("```", start)
    return textwrap.dedent(readme[start:end].rstrip(" "))


def merge_policies(blocks: list) -> str:
    """The README's policy examples as one file: their global settings, then
    one [form contact] with each example's form settings. A setting the
    examples repeat with the same value (the spool, `to`) is written once."""
    sections = {"": [], "[form contact]": []}
    for block in blocks:
        section = ""
        for line in block.splitlines():
            setting = line.split("#", 1)[0].strip()
            if setting.startswith("["):
                section = setting
                continue
            if setting and setting not in (s.split("#", 1)[0].strip() for s in sections[section]):
                sections[section].append(line)
    return "\n".join(sections[""] + ["", "[form contact]"] + sections["[form contact]"]) + "\n"


class AfterASubmission(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postfix = cls.receiver = None
        harness.require_real_module(_ClassLevel())
        postfix_peer.require_postfix(_ClassLevel())
        if NODE is None:
            harness.cannot_run(_ClassLevel(), "node is not installed (scripts/install-deps.sh "
                               "test installs it)")
        for folder, package in ((BROWSER_DIR, "playwright-core"), (BROWSER_DIR, "altcha"),
                                (RECEIVER_DIR, "standardwebhooks")):
            if not os.path.isdir(os.path.join(folder, "node_modules", package)):
                harness.cannot_run(_ClassLevel(), f"{package} is not installed "
                                   "(scripts/install-deps.sh test)")
        if not (os.environ.get("LARKPOST_CHROMIUM") or shutil.which("chromium")):
            harness.cannot_run(_ClassLevel(), "no chromium on PATH (scripts/install-deps.sh "
                               "test installs it)")
        if not os.access(SOFFICE, os.X_OK):
            harness.cannot_run(_ClassLevel(), "no soffice (libreoffice-calc-nogui: "
                               "scripts/install-deps.sh test)")
        cls.dir = tempfile.mkdtemp(prefix="lp-after-")
        try:
            cls.postfix = postfix_peer.PostfixPeer(POSTFIX_ADDRESS, strict=True).start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for peer in (cls.receiver, cls.postfix):
            if peer is not None:
                peer.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def etc(self, text: str) -> str:
        """`text` with the README's /etc/larkpost and /var/lib/larkpost in the test's folder."""
        return (text.replace("/etc/larkpost/", self.dir + "/")
                .replace("/var/lib/larkpost/", self.dir + "/"))

    def write(self, name: str, text: str, mode: int = 0o644) -> str:
        path = os.path.join(self.dir, name)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as f:
            f.write(text)
        return path

    def serve_page(self) -> str:
        self.files = {}
        return serve_files(self, PAGE_ADDRESS, self.files)

    def policy(self, origin: str) -> str:
        """The README's examples with the test's peers in place of its hosts."""
        blocks = [readme_block(after) for after in (
            "1. **The form section.**", "### Mail templates", "### Stored submissions and exports",
            "### Auto-reply", "### Webhooks")]
        changes = {
            "server = 127.0.0.1 ": f"server = {POSTFIX_ADDRESS} ",
            "server = smtp.example.net": f"server = {POSTFIX_ADDRESS}",
            "allow-origin = https://www.example.org": f"allow-origin = {origin}",
            "https://crm.example.org/hooks/larkpost": self.receiver.url("/hooks/larkpost"),
            "https://chat.example.org/in/3f9a": self.receiver.url("/in/3f9a"),
            "# webhook-allow-http = loopback": "webhook-allow-http = loopback",
        }
        for old, new in changes.items():
            self.assertEqual(sum(block.count(old) for block in blocks), 1, old)
            blocks = [block.replace(old, new) for block in blocks]
        return self.write("policy.conf", self.etc(merge_policies(blocks)))

    def secrets(self) -> str:
        """The webhook secret and the ALTCHA key made as the README says;
        returns the secret."""
        with open(README, encoding="utf-8") as f:
            readme = f.read().replace("\n", " ")
        made = [re.search(r"Make the secret with `(echo [^`]+)`", readme).group(1),
                "chmod 600 /etc/larkpost/webhook.secret"]
        made += re.search(r"Make its key with `(openssl rand [^`]+)` and `(chmod [^`]+)`",
                          readme).groups()
        for command in made:
            subprocess.run(["sh", "-c", self.etc(command)], check=True)
        with open(os.path.join(self.dir, "webhook.secret")) as f:
            return f.read().strip()

    def post_from_chromium(self, origin: str, fields: dict) -> dict:
        command = ["node", os.path.join(BROWSER_DIR, "fetch_form.mjs"),
                   "--url", origin + "/contact-form.html", "--wait-for", 'input[name="altcha"]',
                   "--linger-ms", str(LINGER_MS)]
        for name, value in fields.items():
            command += ["--field", f"{name}={value}"]
        run = subprocess.run(command, capture_output=True, text=True, timeout=180,
                             stdin=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 0, run.stderr)
        seen = json.loads(run.stdout.strip().splitlines()[-1])
        self.assertEqual((seen["status"], seen["answer"]), (200, {"ok": True}), seen)
        return seen

    def delivered(self, host, count: int) -> list:
        """Waits until the spool has delivered `count` messages in all and
        holds none; returns the Postfix mailbox's messages, parsed."""
        def done():
            metrics = host.metrics()
            return (metrics['larkpost_spool_delivery_attempts_total{outcome="delivered"}']
                    == count and metrics['larkpost_spool_messages{state="queued"}'] == 0)
        harness.wait_until(done, f"the spool delivering {count} messages", timeout_s=60)
        raws = self.postfix.wait_for_messages(count, timeout_s=30)
        self.assertEqual(len(raws), count, self.postfix.log()[-3000:])
        return [email.message_from_bytes(raw, policy=email.policy.default) for raw in raws]

    def test_a_form_with_templates_webhooks_an_auto_reply_and_kept_submissions(self):
        secret = self.secrets()
        type(self).receiver = Receiver(secret)
        origin = self.serve_page()
        for name, marker in (("contact.txt", "`/etc/larkpost/contact.txt`:"),
                             ("contact.html", "`/etc/larkpost/contact.html`:"),
                             ("thanks.txt", "with `/etc/larkpost/thanks.txt`")):
            self.write(name, readme_block(marker))
        policy = self.policy(origin)
        admin = os.path.join(self.dir, "admin.sock")
        check = subprocess.run([harness.host_binary(), "--policy", policy, "--check"],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual((check.returncode, check.stdout.strip()), (0, "ok"), check.stderr)
        host = harness.HostProcess(harness.real_module(), "--policy", policy, "--metrics",
                                   "127.0.0.1:0", "--admin-socket", admin).start()
        self.addCleanup(host.stop)

        with open(CONTACT_PAGE, encoding="utf-8") as f:
            page = with_widget(f.read()).replace(SHIPPED_ACTION, host.url())
        self.assertIn("<altcha-widget", page)
        with open(WIDGET, "rb") as f:
            self.files["/altcha.min.js"] = ("text/javascript", f.read())
        self.files["/contact-form.html"] = ("text/html; charset=utf-8", page.encode())

        first = {"name": HYPERLINK, "email": VISITOR, "subject": "A question",
                 "phone": "+1+1", "body": "Hello,\nwhen does the order ship?"}
        seen = self.post_from_chromium(origin, first)
        [mail, reply] = sorted(self.delivered(host, 2), key=lambda m: m["To"] == VISITOR)
        hooks = self.receiver.wait_for("/hooks/larkpost", 1, timeout_s=30) + \
            self.receiver.wait_for("/in/3f9a", 1, timeout_s=30)

        # The form's mail: both templates, text first, the values escaped in HTML.
        self.assertEqual(mail["To"], "team@example.org")
        self.assertEqual(mail["Subject"], "[contact] A question")
        self.assertEqual(mail["Reply-To"], VISITOR)
        self.assertEqual(mail.get_content_type(), "multipart/alternative")
        self.assertEqual(mail.defects, [])
        text, html = mail.get_payload()
        self.assertEqual((text.get_content_type(), html.get_content_type()),
                         ("text/plain", "text/html"))
        plain = text.get_content().replace("\r\n", "\n")
        markup = html.get_content().replace("\r\n", "\n")
        found = re.search(rf"\nSubmission ({SUBMISSION_ID.pattern}), ({TIME})\n", plain)
        self.assertIsNotNone(found, plain)
        sub_id, sub_time = found.groups()
        self.assertTrue(plain.startswith(f"{HYPERLINK} wrote with the contact form:\n\n"
                                         "Hello,\nwhen does the order ship?\n"), plain)
        self.assertIn("\nname: " + HYPERLINK + "\n", plain)
        self.assertIn("\nphone: +1+1\n", plain)
        self.assertIn("<p>=HYPERLINK(&quot;http://x&quot;,&quot;y&quot;) wrote with the contact "
                      "form:</p>", markup)
        self.assertIn("<tr><th>phone</th><td>+1+1</td></tr>", markup)
        self.assertIn(f"<p>Submission {sub_id}, {sub_time}</p>", markup)
        self.assertNotIn(seen["waited"], mail.as_string())
        self.assertNotIn("altcha", plain + markup)

        # The auto-reply: to the visitor alone, from the null sender, with
        # the README's thank-you text and none of the visitor's.
        self.assertEqual(reply["To"], VISITOR)
        self.assertEqual(reply["Auto-Submitted"], "auto-replied")
        self.assertEqual(reply["Return-Path"], "<>")
        self.assertEqual(reply["Subject"], "Thank you for writing to us")
        self.assertEqual(reply["From"], "forms@example.org")
        self.assertIsNone(reply["Reply-To"])
        # (The end-of-data mark after the template's last line end gives the
        # text one empty last line, as for any body that ends with one.)
        self.assertEqual(reply.get_content().replace("\r\n", "\n").rstrip("\n"),
                         f"Hello,\n\nwe have your message {sub_id} of {sub_time} and will answer "
                         "soon.\n-- \nThe team at example.org")

        # The webhooks: verified by standardwebhooks, the same submission.
        for hook in hooks:
            with self.subTest(path=hook["path"]):
                self.assertTrue(hook["verified"], hook)
                data = json.loads(hook["body"])["data"]
                self.assertEqual((data["form"], data["id"], data["time"]),
                                 ("contact", sub_id, sub_time))
                self.assertEqual([f["name"] for f in data["fields"]],
                                 ["subject", "body", "name", "email", "phone"])
                self.assertIn({"name": "name", "value": HYPERLINK}, data["fields"])
                self.assertEqual(data["files"], [])

        # The same visitor again: the mail and the webhooks, no auto-reply.
        second = {**first, "name": "Ann", "subject": "Again", "phone": "", "body": "One more."}
        self.post_from_chromium(origin, second)
        messages = self.delivered(host, 3)
        self.receiver.wait_for("/hooks/larkpost", 2, timeout_s=30)
        self.receiver.wait_for("/in/3f9a", 2, timeout_s=30)
        self.assertEqual(sorted(m["To"] for m in messages),
                         [VISITOR, "team@example.org", "team@example.org"])
        self.assertEqual(messages[-1]["Subject"], "[contact] Again")
        self.assertTrue(all(hook["verified"] for hook in self.receiver.entries), self.receiver.entries)
        metrics = host.metrics()
        self.assertEqual({outcome: metrics[f'larkpost_auto_replies_total{{outcome="{outcome}"}}']
                          for outcome in ("sent", "suppressed")}, {"sent": 1, "suppressed": 1})
        harness.wait_until(lambda: host.metrics()['larkpost_webhook_attempts_total'
                                                  '{outcome="delivered"}'] == 4,
                           "the four webhooks counted as delivered")
        log = self.postfix.log()
        self.assertEqual(len(re.findall(r"qmgr.*: from=<>,", log)), 1, log)
        self.assertEqual(len(re.findall(r"qmgr.*: from=<forms@example\.org>,", log)), 2, log)

        # The export, as the README runs it, read by Python and by LibreOffice.
        done = subprocess.run([harness.host_binary(), "submissions", "export", "--form",
                               "contact", "--admin-socket", admin],
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        exported = done.stdout
        rows = list(csv.reader(io.StringIO(exported.decode("utf-8-sig"), newline="")))
        self.assertEqual(rows[0], ["id", "time", "form", "client", "bot_check", "flag",
                                   "subject", "body", "name", "email", "phone"])
        self.assertEqual(len(rows), 3)
        cells = dict(zip(rows[0], rows[1]))
        self.assertEqual((cells["id"], cells["time"], cells["bot_check"], cells["flag"]),
                         (sub_id, sub_time, "passed", "mailed"))
        self.assertEqual((cells["name"], cells["phone"]), ("'" + HYPERLINK, "'+1+1"))
        self.assertEqual([unguarded(cell) for cell in rows[1][6:]],
                         ["A question", "Hello,\r\nwhen does the order ship?", HYPERLINK,
                          VISITOR, "+1+1"])  # the line end as the browser sent it

        content, calc = calc_round_trip(self, exported, os.path.join(self.dir, "calc"))
        self.assertNotIn("table:formula", content)
        self.assertEqual(len(calc), 3)
        read = dict(zip(calc[0], calc[1]))
        self.assertIn(read["name"], {"'" + HYPERLINK, HYPERLINK})
        self.assertIn(read["phone"], {"'+1+1", "+1+1"})
        self.assertNotIn("y", (read["name"], read["phone"]))
        self.assertNotIn("2", (read["name"], read["phone"]))


if __name__ == "__main__":
    harness.run_tests()
