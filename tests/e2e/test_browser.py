"""The sample form in a real browser: Debian's Chromium, driven by
playwright-core, opens the default page from the running host; the page's own
checks stop incomplete forms with their alerts, and a complete form is mailed
through a real smtp-sink and ends on the ok page, with a policy that lets only
the host's own pages post (the browser's Origin header must name it). A
screenshot of the default page is kept among the build's test artefacts."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
import mail_peers
import nginx_peer

SOURCE_DIR = os.environ.get("LARKPOST_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BROWSER_DIR = os.path.join(SOURCE_DIR, "tests", "browser")
ARTIFACTS = os.environ.get("LARKPOST_ARTIFACTS", os.path.join(SOURCE_DIR, "build", "artifacts"))


class SampleFormInChromium(unittest.TestCase):
    def setUp(self):
        mail_peers.require_port_25(self)
        if not shutil.which("node"):
            harness.cannot_run(self, "node is not installed (scripts/install-deps.sh test installs it)")
        if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
            harness.cannot_run(self, "playwright-core is not installed (scripts/install-deps.sh test installs it)")
        if not (os.environ.get("LARKPOST_CHROMIUM") or shutil.which("chromium")):
            harness.cannot_run(self, "no chromium on PATH (scripts/install-deps.sh test installs it)")

    def own_origin_host(self) -> harness.HostProcess:
        """The host, started and stopped at the test's end, on a port chosen
        first so that its policy can name its own origin; another try when
        someone takes the port in between."""
        policy_dir = tempfile.TemporaryDirectory(prefix="larkpost-browser-")
        self.addCleanup(policy_dir.cleanup)
        policy = os.path.join(policy_dir.name, "policy.conf")
        for attempt in range(3):
            port = nginx_peer.free_port()
            with open(policy, "w") as f:
                f.write(f"allow-origin = http://127.0.0.1:{port}\n")
            host = harness.HostProcess(harness.real_module(), "--policy", policy,
                                       listen=f"127.0.0.1:{port}")
            try:
                host.start()
                self.addCleanup(host.stop)
                return host
            except RuntimeError:
                if attempt == 2:
                    raise
        raise AssertionError("unreachable")

    def test_checks_and_delivery(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        screenshot = os.path.join(ARTIFACTS, "default-page.png")
        with mail_peers.SmtpSink("127.0.0.4") as sink:
            host = self.own_origin_host()
            okpage = host.url() + "?Default"
            run = subprocess.run(
                ["node", os.path.join(BROWSER_DIR, "sample_form.mjs"), "--url", host.url(),
                 "--server", "127.0.0.4", "--okpage", okpage, "--to", "Ann <ann@example.org>",
                 "--from", "visitor@example.org", "--screenshot", screenshot],
                capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
            self.assertEqual(run.returncode, 0, run.stderr)
            seen = json.loads(run.stdout.strip().splitlines()[-1])
            mails = sink.wait_for_messages(1)

        self.assertEqual(seen["title"], "Larkpost.dll v1.22 - An ISAPI module to send SMTP mail.")
        expected_alerts = {
            "empty server": ["Please enter a mail server"],
            "from without domain": ["Please enter a valid email address"],
            "empty subject": ["Please enter a subject line"],
            "empty body": ["Please enter a message body"],
        }
        for name, alerts in expected_alerts.items():
            with self.subTest(name):
                self.assertEqual(seen["refused"][name]["alerts"], alerts)
                self.assertEqual(seen["refused"][name]["stayedOn"], host.url())
        self.assertEqual(seen["endedAt"], okpage)
        self.assertTrue(os.path.getsize(screenshot) > 0)

        self.assertEqual(len(mails), 1)
        message = mail_peers.parse_message(mails[0])
        self.assertEqual(message["Subject"], "[form] Hello from the browser")
        self.assertEqual(message["From"], "visitor@example.org")
        body = mails[0].split(b"\n\n", 1)[1]
        self.assertTrue(body.startswith(b"First line\n.a line that starts with a dot\nLast line"),
                        body)


if __name__ == "__main__":
    harness.run_tests()
