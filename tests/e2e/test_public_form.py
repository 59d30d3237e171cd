"""A form on the open web, through the real larkpost-host and Postfix's
smtp-sink: a post from another origin is refused with 403 and its page and no
mail server hears of it; a client's sixth Send under 5/minute gets 429 with
Retry-After while another client still sends (clients told apart by a trusted
proxy's X-Forwarded-For, while an untrusted peer's changes nothing); behind
nginx the client is nginx's REMOTE_ADDR; /metrics after a known mix of
requests counts exactly what was sent and passes promtool; and every Send
leaves one audit line that names no address, subject or body."""

import collections
import http.client
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import harness
import mail_peers
import nginx_peer
from test_fastcgi_nginx import Gateway, site_for

# Mail servers on addresses of their own; clients post from .134-.136.
ORIGIN_SINK, RATE_SINK, METRICS_SINK, NGINX_SINK = ("127.0.0.130", "127.0.0.131",
                                                    "127.0.0.132", "127.0.0.133")
CLIENT_A, CLIENT_B, CLIENT_C = "127.0.0.134", "127.0.0.135", "127.0.0.136"
NOBODY_LISTENS = "127.0.0.139"

SOURCE_DIR = os.environ.get("LARKPOST_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PAGES = os.path.join(SOURCE_DIR, "gateway", "pages")
PROMTOOL = "/usr/bin/promtool"
SITE = "https://www.example.org"
OKPAGE = "http://example.org/thanks"
ORIGIN_REFUSED, RATE_EXCEEDED = 123, 124
_METRICS_LINE = r"serving metrics on http://[\d.]+:(\d+)/metrics"
_AUDIT = re.compile(r"^\S+Z send client=(\S+) outcome=(\S+) page=(\S+)( error=\d+)? "
                    r"recipients=(\d+) server=(\S+) smtp=\d+\.\d{3}ms$")


def form(**changes) -> bytes:
    fields = {"server": ORIGIN_SINK, "to": "Ann <ann@example.org>", "cc": "", "bcc": "",
              "from": "visitor@example.org", "subject": "Public form", "body": "Hello there\r\n",
              "subjectprefix": "", "okpage": OKPAGE}
    fields.update(changes)
    return urllib.parse.urlencode(fields).encode("ascii")


def page(number: int, first: str = "") -> bytes:
    with open(os.path.join(PAGES, f"{number}.html"), "rb") as f:
        return f.read().replace(b"%1", first.encode())


def post(port: int, body: bytes, headers: dict = None, source: str = None,
         target: str = "/larkpost.dll?Send"):
    """One POST on a new connection, from `source` (a loopback address) when
    given: returns (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request("POST", target, body=body,
                     headers={"Content-Type": "application/x-www-form-urlencoded",
                              **(headers or {})})
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


def audit_lines(text: str) -> list:
    """The audit lines in `text`, each as a match of _AUDIT."""
    lines = [line for line in text.splitlines() if " send client=" in line]
    matches = [_AUDIT.match(line.replace("larkpost-host: ", "")) for line in lines]
    assert all(matches), lines
    return matches


def wait_for_audit_lines(host: harness.HostProcess, count: int, timeout_s: float = 10.0) -> list:
    """The host's audit lines on stderr once `count` of them have been read
    (the log is read by a thread of its own, a little after the host wrote it)."""
    deadline = time.monotonic() + timeout_s
    while True:
        lines = audit_lines(host.log())
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.02)


class PublicFormTest(unittest.TestCase):
    """A host with a policy text and the sink of one address, for each test."""

    def setUp(self):
        self.module = harness.require_real_module(self)
        mail_peers.require_port_25(self)
        self.dir = tempfile.TemporaryDirectory(prefix="larkpost-public-")
        self.addCleanup(self.dir.cleanup)

    def policy(self, text: str) -> str:
        path = os.path.join(self.dir.name, "policy.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def host(self, policy_text: str, *flags: str) -> harness.HostProcess:
        host = harness.HostProcess(self.module, "--policy", self.policy(policy_text), *flags)
        host.start()
        self.addCleanup(host.stop)
        return host

    def sink(self, address: str) -> mail_peers.SmtpSink:
        sink = mail_peers.SmtpSink(address).start()
        self.addCleanup(sink.stop)
        return sink

    def assertRefused(self, response, status: int, body: bytes):
        self.assertEqual(response[0], status, response[2])
        self.assertEqual(response[1].get("Content-Type"), "text/html")
        self.assertEqual(response[2], body)

    def assertRateRefused(self, response) -> int:
        """A 429 with its page; returns the Retry-After it told."""
        wait = int(response[1].get("Retry-After", "0"))
        self.assertRefused(response, 429, page(RATE_EXCEEDED, str(wait)))
        return wait


class OriginRefusals(PublicFormTest):
    def test_another_origin_is_refused_and_nothing_is_sent(self):
        sink = self.sink(ORIGIN_SINK)
        host = self.host(f"allow-origin = {SITE}\n")
        refusals = {
            "another site's page": {"Origin": "https://evil.example"},
            "the listed host over http": {"Origin": "http://www.example.org"},
            "a sandboxed page": {"Origin": "null", "Referer": f"{SITE}/form"},
            "another site's Referer": {"Referer": "https://evil.example/www.example.org/"},
            "neither header": {},
        }
        for name, headers in refusals.items():
            with self.subTest(name):
                self.assertRefused(post(host.port, form(), headers), 403, page(ORIGIN_REFUSED))
        allowed = {
            "the listed origin": {"Origin": "https://WWW.example.org:443"},
            "a listed page's Referer": {"Referer": f"{SITE}/contact.html?x=1"},
        }
        for name, headers in allowed.items():
            with self.subTest(name):
                status, fields, body = post(host.port, form(), headers)
                self.assertEqual((status, fields.get("Location")), (302, OKPAGE), body)
        # Sends are answered after the mail server took the mail: the two
        # allowed ones are there, and nothing from the refused ones.
        self.assertEqual(len(sink.wait_for_messages(2)), 2)
        outcomes = [(m.group(2), m.group(3)) for m in wait_for_audit_lines(host, 7)]
        self.assertEqual(outcomes, [("refused", "123")] * 5 + [("delivered", "-")] * 2)


class RateBound(PublicFormTest):
    def test_sixth_send_in_a_minute_is_refused_and_other_clients_still_send(self):
        sink = self.sink(RATE_SINK)
        host = self.host("send-rate = 5/minute\ntrust-proxy = 127.0.0.1\n")
        body = form(server=RATE_SINK)

        # Over the HTTP front every client is 127.0.0.1, a trusted proxy here,
        # so X-Forwarded-For tells two clients apart.
        first = {"X-Forwarded-For": "192.0.2.50, 198.51.100.1"}
        for i in range(5):
            with self.subTest(send=i + 1):
                self.assertEqual(post(host.port, body, first)[0], 302)
        wait = self.assertRateRefused(post(host.port, body, first))
        self.assertTrue(1 <= wait <= 12, wait)  # one Send comes back every 12 s
        self.assertEqual(post(host.port, body, {"X-Forwarded-For": "198.51.100.2"})[0], 302)
        # A field spelt with "_" is not X-Forwarded-For: the proxy itself sends.
        self.assertEqual(post(host.port, body, {"X_Forwarded_For": "198.51.100.1"})[0], 302)

        # From an address that is no trusted proxy, a new X-Forwarded-For on
        # every Send changes nothing: the sixth is refused all the same.
        for i in range(5):
            spoofed = {"X-Forwarded-For": f"203.0.113.{i + 1}"}
            self.assertEqual(post(host.port, body, spoofed, source=CLIENT_A)[0], 302)
        self.assertRateRefused(post(host.port, body, {"X-Forwarded-For": "203.0.113.9"},
                                    source=CLIENT_A))

        self.assertEqual(len(sink.wait_for_messages(12)), 12)
        clients = collections.Counter((m.group(1), m.group(2))
                                      for m in wait_for_audit_lines(host, 14))
        self.assertEqual(clients, {("198.51.100.1", "delivered"): 5,
                                   ("198.51.100.1", "refused"): 1,
                                   ("198.51.100.2", "delivered"): 1,
                                   ("127.0.0.1", "delivered"): 1,
                                   (CLIENT_A, "delivered"): 5, (CLIENT_A, "refused"): 1})


class BehindNginx(PublicFormTest):
    def test_the_client_is_nginx_remote_addr(self):
        nginx_peer.require_nginx(self)
        sink = self.sink(NGINX_SINK)
        # X-Forwarded-For never counts over FastCGI, not even from an address
        # listed as a proxy: nginx's REMOTE_ADDR is the client.
        gateway = Gateway(self.module, "--policy", self.policy(
            f"allow-origin = {SITE}\nsend-rate = 2/minute\ntrust-proxy = {CLIENT_B}\n"
            "trust-proxy = 127.0.0.1\n")).start()
        self.addCleanup(gateway.stop)
        nginx = nginx_peer.NginxPeer(site_for([gateway.fastcgi_port] * 2)).start()
        self.addCleanup(nginx.stop)
        body = form(server=NGINX_SINK)
        ours = {"Origin": SITE, "X-Forwarded-For": "198.51.100.3"}

        self.assertRefused(post(nginx.port, body, {"Origin": "https://evil.example"},
                                source=CLIENT_B), 403, page(ORIGIN_REFUSED))
        for _ in range(2):
            status, _, text = post(nginx.port, body, ours, source=CLIENT_B)
            self.assertEqual(status, 302, text)
        self.assertRateRefused(post(nginx.port, body, ours, source=CLIENT_B))
        self.assertEqual(post(nginx.port, body, ours, source=CLIENT_C)[0], 302)

        self.assertEqual(len(sink.wait_for_messages(3)), 3)
        clients = [(m.group(1), m.group(3)) for m in wait_for_audit_lines(gateway, 5)]
        self.assertEqual(clients, [(CLIENT_B, "123"), (CLIENT_B, "-"), (CLIENT_B, "-"),
                                   (CLIENT_B, "124"), (CLIENT_C, "-")])


class MetricsAndAudit(PublicFormTest):
    def scrape(self, port: int, method: str = "GET", path: str = "/metrics"):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            conn.request(method, path)
            response = conn.getresponse()
            return response.status, response.getheader("Content-Type"), response.read()
        finally:
            conn.close()

    def test_counters_equal_what_was_sent_and_promtool_accepts_them(self):
        if not os.access(PROMTOOL, os.X_OK):
            harness.cannot_run(self, f"{PROMTOOL} is not installed (Debian package prometheus)")
        sink = self.sink(METRICS_SINK)
        audit = os.path.join(self.dir.name, "audit.log")
        host = self.host(f"allow-origin = {SITE}\nallow-missing-origin = yes\n"
                         "send-rate = 3/minute\n", "--metrics", "127.0.0.1:0",
                         "--audit-log", audit)
        metrics_port = int(host.wait_for_log(_METRICS_LINE).group(1))

        # A known mix; each answer's status is counted as it comes.
        statuses = collections.Counter()
        sends = collections.Counter()

        def send(want_status: int, outcome: str, headers=None, **changes):
            status = post(host.port, form(**{"server": METRICS_SINK, **changes}), headers)[0]
            self.assertEqual(status, want_status, outcome)
            statuses[status] += 1
            sends[outcome] += 1

        for target in ("/larkpost.dll", "/larkpost.dll?Default", "/no-such-page"):
            statuses[host.request("GET", target)[0]] += 1
        statuses[post(host.port, b"server=x", target="/larkpost.dll?Send")[0]] += 1  # 400
        send(302, 'outcome="delivered"')
        send(302, 'outcome="delivered"', {"Origin": SITE})
        send(403, 'outcome="refused",page="123"', {"Origin": "https://evil.example"})
        send(200, 'outcome="refused",page="115"', **{"from": ""})
        send(200, 'outcome="failed",page="111"', server=NOBODY_LISTENS)
        send(429, 'outcome="refused",page="124"')
        self.assertEqual(len(sink.wait_for_messages(2)), 2)

        status, content_type, text = self.scrape(metrics_port)
        self.assertEqual(status, 200)
        self.assertEqual(content_type, "text/plain; version=0.0.4; charset=utf-8")
        scrape = text.decode()
        got_requests = {int(s): int(n) for s, n in re.findall(
            r'^larkpost_requests_total\{front="http",status="(\d+)"\} (\d+)$', scrape, re.M)}
        self.assertEqual(got_requests, dict(statuses), scrape)
        got_sends = {labels: int(n) for labels, n in re.findall(
            r'^larkpost_sends_total\{(.*)\} (\d+)$', scrape, re.M)}
        self.assertEqual(got_sends, dict(sends), scrape)
        exchanges = sends['outcome="delivered"'] + sends['outcome="failed",page="111"']
        for line in (f"larkpost_smtp_exchange_duration_seconds_count {exchanges}",
                     f'larkpost_smtp_exchange_duration_seconds_bucket{{le="+Inf"}} {exchanges}',
                     'larkpost_workers_busy{front="http"} 0',
                     'larkpost_queue_length{front="http"} 0',
                     'larkpost_queue_full_total{front="http"} 0'):
            self.assertIn("\n" + line + "\n", scrape)
        self.assertRegex(scrape, r'\nlarkpost_connections_open\{front="http"\} \d+\n')
        self.assertRegex(scrape, r"\nprocess_resident_memory_bytes [1-9]\d*\n")
        checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True,
                                 timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(self.scrape(metrics_port, path="/other")[0], 404)
        self.assertEqual(self.scrape(metrics_port, method="POST")[0], 405)

        # One line per Send in the audit file, none on stderr, and nothing
        # of the form's addresses, subject or body.
        with open(audit) as f:
            written = f.read()
        lines = audit_lines(written)
        self.assertEqual([(m.group(2), m.group(3)) for m in lines],
                         [("delivered", "-"), ("delivered", "-"), ("refused", "123"),
                          ("refused", "115"), ("failed", "111"), ("refused", "124")])
        self.assertEqual({m.group(1) for m in lines}, {"127.0.0.1"})
        self.assertEqual(lines[4].group(4), " error=10061")
        self.assertEqual([m.group(6) for m in lines][3:5], [METRICS_SINK, NOBODY_LISTENS])
        for private in ("example.org", "Public form", "Hello there"):
            self.assertNotIn(private, written)
        host.stop()  # every line it wrote to stderr has been read
        self.assertEqual(audit_lines(host.log()), [])

    def test_beyond_loopback_is_said_and_quiet_writes_no_audit_line(self):
        host = self.host("", "--metrics", "0.0.0.0:0", "--quiet")
        host.wait_for_log(r"warning: serving metrics on 0\.0\.0\.0:0 beyond loopback")
        host.wait_for_log(_METRICS_LINE)
        self.assertEqual(post(host.port, form(server=""))[2], page(112))
        host.stop()  # every line it wrote to stderr has been read
        self.assertEqual(audit_lines(host.log()), [])


if __name__ == "__main__":
    harness.run_tests()
