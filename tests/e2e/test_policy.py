"""The operator policy through the real larkpost-host (--policy FILE) with real
mail servers on port 25 of 127.0.0.N: each setting lets through what it names
and refuses what it doesn't with its own page, a refusal reaches no mail server
at all (a scripted peer counts its connections, a sink its messages), and a
malformed policy stops the host with the file's line number."""

import html
import os
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import harness
import mail_peers

PAGES = os.path.join(os.environ.get("LARKPOST_SOURCE_DIR", "../.."), "gateway", "pages")
SERVER_REFUSED, RECIPIENT_REFUSED, TOO_MANY_RECIPIENTS = 120, 121, 122
OKPAGE = "http://example.org/thanks"
ADDRESS_WAIT_S = 120  # another suite may hold a shared address's port 25 for a while


def form(**changes) -> bytes:
    fields = {"server": "127.0.0.41", "to": "Ann <ann@example.org>", "cc": "", "bcc": "",
              "from": "webform@example.org", "subject": "Policy", "body": "Hello\r\n",
              "subjectprefix": "", "okpage": OKPAGE}
    fields.update(changes)
    return urllib.parse.urlencode(fields).encode("ascii")


def page_with(number: int, first: str = "", second: str = "") -> bytes:
    with open(os.path.join(PAGES, f"{number}.html"), "rb") as f:
        page = f.read()
    escape = lambda text: html.escape(text, quote=True).replace("&#x27;", "'").encode()
    return page.replace(b"%1", escape(first)).replace(b"%2", escape(second))


def start_sink(address: str) -> mail_peers.SmtpSink:
    """An smtp-sink that holds `address`:25 itself, once no other server
    does (another suite may hold a shared address's port for a while)."""
    deadline = time.monotonic() + ADDRESS_WAIT_S
    while True:
        sink = mail_peers.SmtpSink(address)
        if sink.start_owning():
            return sink
        sink.stop()  # it exited: the port is taken
        if time.monotonic() > deadline:
            raise RuntimeError(f"smtp-sink could not take {address}:25 in {ADDRESS_WAIT_S} s")
        time.sleep(0.2)  # the next try


class PolicyThroughTheHost(unittest.TestCase):
    def setUp(self):
        self.module = harness.require_real_module(self)
        mail_peers.require_port_25(self)
        self.dir = tempfile.TemporaryDirectory(prefix="larkpost-policy-")
        self.addCleanup(self.dir.cleanup)

    def policy(self, text: str) -> str:
        path = os.path.join(self.dir.name, "policy.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def host(self, policy_text: str) -> harness.HostProcess:
        host = harness.HostProcess(self.module, "--policy", self.policy(policy_text)).start()
        self.addCleanup(host.stop)
        return host

    def peer(self, address: str) -> mail_peers.ScriptedPeer:
        peer = mail_peers.ScriptedPeer(address).start()
        self.addCleanup(peer.stop)
        return peer

    def sink(self, address: str) -> mail_peers.SmtpSink:
        sink = start_sink(address)
        self.addCleanup(sink.stop)
        return sink

    def post(self, host, **changes):
        status, headers, body = host.request(
            "POST", host.mount + "?Send", body=form(**changes),
            headers={"Content-Type": "application/x-www-form-urlencoded"}, timeout_s=30)
        return status, headers.get("Location"), body

    def assertDelivered(self, host, sink, count, **changes):
        status, location, body = self.post(host, **changes)
        self.assertEqual((status, location), (302, OKPAGE), body)
        self.assertEqual(len(sink.wait_for_messages(count)), count)
        return sink.raw_messages()[count - 1]

    def assertRefused(self, host, page, **changes):
        status, location, body = self.post(host, **changes)
        self.assertEqual((status, location), (200, None))
        self.assertEqual(body, page)

    def test_allow_server(self):
        host = self.host("# relays a form may name\n"
                         "allow-server = 127.0.0.41\nallow-server = MAIL.Example.invalid\n")
        sink, other = self.sink("127.0.0.41"), self.peer("127.0.0.42")
        self.assertDelivered(host, sink, 1, server="127.0.0.41")
        for server in ("127.0.0.42", "127.0.0.041", "mail.example.invalid.", "<b>x</b>&"):
            with self.subTest(server=server):
                self.assertRefused(host, page_with(SERVER_REFUSED, server), server=server)
        # A listed name in other letters passes the policy and then fails to resolve.
        status, _, body = self.post(host, server="mail.example.INVALID")
        self.assertIn(b"Last error was 10022.", body)
        self.assertEqual(other.connections, 0)
        self.assertEqual(len(sink.raw_messages()), 1)

    def test_allow_recipient(self):
        host = self.host("allow-recipient = *@example.org\nallow-recipient = Boss@example.net\n")
        sink, other = self.sink("127.0.0.43"), self.peer("127.0.0.44")
        raw = self.assertDelivered(host, sink, 1, server="127.0.0.43", cc="Boss@EXAMPLE.NET",
                                   bcc="x@Example.Org; y@example.org")
        self.assertEqual(raw.count(b"X-Rcpt-Args:"), 4)
        rows = {
            "a Bcc outside the list": (dict(bcc="eve@evil.example"), "eve@evil.example"),
            "a subdomain": (dict(to="ann@mail.example.org"), "ann@mail.example.org"),
            "local part in other letters": (dict(cc="boss@example.net"), "boss@example.net"),
            "a quoted route": (dict(to='"eve@evil.example"@example.org'),
                               '"eve@evil.example"@example.org'),
            "a percent hack": (dict(to="victim%evil.example@example.org"),
                               "victim%evil.example@example.org"),
            "a bang path": (dict(bcc="evil.example!victim@example.org"),
                            "evil.example!victim@example.org"),
            "the first refused one is named": (
                dict(to="ann@example.org, one@evil.example", cc="two@evil.example"),
                "one@evil.example"),
        }
        for name, (changes, refused) in rows.items():
            with self.subTest(name):
                self.assertRefused(host, page_with(RECIPIENT_REFUSED, refused),
                                   server="127.0.0.44", **changes)
        self.assertEqual(other.connections, 0)
        self.assertEqual(len(sink.raw_messages()), 1)

    def test_max_recipients(self):
        host = self.host("max-recipients = 2\n")
        sink, other = self.sink("127.0.0.45"), self.peer("127.0.0.46")
        self.assertDelivered(host, sink, 1, server="127.0.0.45", to="a@example.org",
                             bcc="b@example.net")
        self.assertRefused(host, page_with(TOO_MANY_RECIPIENTS, "3", "2"), server="127.0.0.46",
                           to="a@example.org, b@example.org", cc="c@example.org")
        self.assertEqual(other.connections, 0)
        self.assertEqual(len(sink.raw_messages()), 1)

    def test_fixed_server(self):
        host = self.host("server = 127.0.0.47\n")
        sink, named = self.sink("127.0.0.47"), self.peer("127.0.0.48")
        # The form's server may be empty (no page 112) or name anything.
        for count, server in enumerate(("", "127.0.0.48", "no-such-host.invalid"), start=1):
            with self.subTest(server=server):
                self.assertDelivered(host, sink, count, server=server)
        self.assertEqual(named.connections, 0)

    def test_example_org_and_one_relay(self):
        host = self.host("allow-recipient = *@example.org\nallow-server = 127.0.0.2\n")
        sink, other = self.sink("127.0.0.2"), self.peer("127.0.0.49")
        self.assertRefused(host, page_with(SERVER_REFUSED, "127.0.0.49"), server="127.0.0.49")
        self.assertRefused(host, page_with(RECIPIENT_REFUSED, "eve@example.com"),
                           server="127.0.0.2", cc="Eve <eve@example.com>")
        self.assertEqual(other.connections, 0)
        self.assertEqual(sink.raw_messages(), [])
        # The sink was there all along: what the policy names goes through.
        self.assertDelivered(host, sink, 1, server="127.0.0.2")


class PolicyAtStartUp(unittest.TestCase):
    def setUp(self):
        self.module = harness.require_real_module(self)
        self.dir = tempfile.TemporaryDirectory(prefix="larkpost-policy-")
        self.addCleanup(self.dir.cleanup)

    def run_host(self, *flags, listen="127.0.0.1:0"):
        return subprocess.run([harness.host_binary(), "--module", self.module, "--listen", listen,
                               *flags], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30, text=True)

    def test_bad_policy_stops_the_host_with_its_line(self):
        path = os.path.join(self.dir.name, "policy.conf")
        with open(path, "w") as f:
            f.write("# mail policy\nallow-server = 127.0.0.2\nallow-recipients = *@example.org\n")
        cases = {
            "unknown setting on line 3": (
                path, f"larkpost: policy {path}, line 3: unknown setting \"allow-recipients\""),
            "no such file": (
                path + ".missing",
                f"larkpost: policy {path}.missing: cannot open it: No such file or directory"),
        }
        for name, (policy, reason) in cases.items():
            with self.subTest(name):
                result = self.run_host("--policy", policy)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertIn("refused to start", result.stderr)
                self.assertIn(f"refused to load with the policy {policy}", result.stderr)
                self.assertNotIn("serving", result.stderr)

    def test_environment_names_the_policy_too(self):
        path = os.path.join(self.dir.name, "policy.conf")
        with open(path, "w") as f:
            f.write("max-recipients = none\n")
        result = subprocess.run(
            [harness.host_binary(), "--module", self.module, "--listen", "127.0.0.1:0"],
            env=dict(os.environ, LARKPOST_POLICY=path), stdin=subprocess.DEVNULL,
            capture_output=True, timeout=30, text=True)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"policy {path}, line 1: max-recipients wants", result.stderr)

    def test_warning_beyond_loopback_without_a_policy(self):
        # 192.0.2.1 is a documentation address: the host warns, then can't bind
        # it, so nothing ever listens beyond loopback.
        warning = "warning: serving 192.0.2.1:0 beyond loopback with no --policy"
        result = self.run_host(listen="192.0.2.1:0")
        self.assertIn(warning, result.stderr)
        path = os.path.join(self.dir.name, "policy.conf")
        with open(path, "w") as f:
            f.write("allow-recipient = *@example.org\n")
        self.assertNotIn("warning", self.run_host("--policy", path, listen="192.0.2.1:0").stderr)
        with harness.HostProcess(self.module) as host:
            pass
        self.assertNotIn("warning", host.log())


if __name__ == "__main__":
    harness.run_tests()
