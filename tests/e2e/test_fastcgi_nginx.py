"""Real nginx in front of two larkpost-host gateways speaking FastCGI, with
the configuration from deploy/nginx/: pages come through byte for byte and
equal to what the gateways' own HTTP front gives, both gateways serve, a Send
reaches a real mail server, and stopping one gateway mid-run loses no request
that nginx could hand to the other while the rest get a clear error."""

import http.client
import os
import re
import signal
import threading
import unittest
import urllib.parse

import harness
import mail_peers
import nginx_peer

# Mail servers on addresses of their own, apart from the other tests' peers.
SINK_ADDRESS = "127.0.0.61"
SLOW_SINK_ADDRESS = "127.0.0.62"

SOURCE_DIR = os.environ.get("LARKPOST_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DEPLOY_CONF = os.path.join(SOURCE_DIR, "deploy", "nginx", "larkpost.conf")
PAGES = os.path.join(SOURCE_DIR, "gateway", "pages")
OKPAGE = "http://example.org/thanks?from=nginx&x=1"
_FASTCGI_LINE = r"serving fastcgi://[\d.]+:(\d+)"


def page(name: str) -> bytes:
    with open(os.path.join(PAGES, name), "rb") as f:
        return f.read()


def site_for(gateway_ports) -> str:
    """The tree's nginx configuration with the test's ports put in, and its
    second gateway's line uncommented as its comments say."""
    with open(DEPLOY_CONF) as f:
        text = f.read()
    for placeholder, port in zip(("server 127.0.0.1:9001 ", "# server 127.0.0.1:9002 "),
                                 gateway_ports):
        assert text.count(placeholder) == 1, placeholder
        text = text.replace(placeholder, f"server 127.0.0.1:{port} ")
    assert text.count("listen 127.0.0.1:8081;") == 1
    return text.replace("listen 127.0.0.1:8081;", f"listen {nginx_peer.LISTEN_TOKEN};")


def form(**changes) -> bytes:
    fields = {"server": "127.0.0.1", "to": "Ann <ann@example.org>", "cc": "", "bcc": "",
              "from": "webform@example.org", "subject": "through nginx", "body": "Hello\r\n",
              "subjectprefix": "[web] ", "okpage": OKPAGE}
    fields.update(changes)
    return urllib.parse.urlencode(fields).encode("ascii")


class Gateway(harness.HostProcess):
    """larkpost-host with both fronts: FastCGI for nginx, HTTP to compare with."""

    def __init__(self, module: str, *flags: str):
        super().__init__(module, "--fastcgi", "127.0.0.1:0", *flags)
        self.fastcgi_port = None

    def start(self, timeout_s: float = harness.START_TIMEOUT_S) -> "Gateway":
        super().start(timeout_s)
        self.fastcgi_port = int(self.wait_for_log(_FASTCGI_LINE).group(1))
        return self


def fetch(port: int, method: str, target: str, body: bytes = None, timeout_s: float = 30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout_s)
    try:
        headers = {"Content-Type": "application/x-www-form-urlencoded"} if body is not None else {}
        conn.request(method, target, body=body, headers=headers)
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


class Front:
    """Two gateways and nginx before them, started together and stopped by pid."""

    def __init__(self, module: str, *flags: str):
        self.gateways = [Gateway(module, *flags), Gateway(module, *flags)]

    def start(self) -> "Front":
        try:
            for g in self.gateways:
                g.start()
            self.nginx = nginx_peer.NginxPeer(site_for([g.fastcgi_port for g in self.gateways]))
            self.nginx.start()
        except Exception:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        if getattr(self, "nginx", None):
            self.nginx.stop()
        for g in self.gateways:
            g.stop()

    def get(self, target: str = "/larkpost.dll"):
        return fetch(self.nginx.port, "GET", target)

    def post(self, body: bytes, target: str = "/larkpost.dll?Send"):
        return fetch(self.nginx.port, "POST", target, body)


class ThroughNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        nginx_peer.require_nginx(cls)
        cls.module = harness.real_module()
        cls.front = Front(cls.module).start()

    @classmethod
    def tearDownClass(cls):
        cls.front.stop()

    def test_pages_are_byte_exact_and_the_same_as_the_http_front(self):
        direct = self.front.gateways[0]
        cases = [
            ("Default", "GET", "/larkpost.dll", None),
            ("Default by name", "GET", "/larkpost.dll?Default", None),
            ("unknown parameter: 400", "GET", "/larkpost.dll?Default&nosuch=1", None),
            ("missing server: page 112", "GET", "/larkpost.dll?Send&" + form(server="").decode(), None),
            ("unresolvable server: page 111", "POST", "/larkpost.dll?Send",
             form(server="no-such-host.invalid")),
            ("no from: page 115", "POST", "/larkpost.dll?Send", form(**{"from": ""})),
            ("unknown POST command: 501", "POST", "/larkpost.dll?Nope", b"a=1"),
            ("other method: 200, no body", "PUT", "/larkpost.dll", b"x"),
        ]
        for name, method, target, body in cases:
            with self.subTest(name):
                via = fetch(self.front.nginx.port, method, target, body)
                own = fetch(direct.port, method, target, body)
                self.assertEqual(via[0], own[0])
                self.assertEqual(via[2], own[2])
                for field in ("Content-Type", "Location", "Retry-After"):
                    self.assertEqual(via[1].get(field), own[1].get(field), field)
        status, headers, body = self.front.get()
        self.assertEqual((status, body), (200, page("104.html")))
        # The module sends none; the gateway names its pages UTF-8 HTML.
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        status, _, body = self.front.post(form(server="no-such-host.invalid"))
        expected = page("111.html").replace(b"%1", b"10022").replace(b"%2", b"")
        self.assertEqual((status, body), (200, expected))
        status, headers, _ = self.front.get("/")
        self.assertEqual((status, headers.get("Location", "").rsplit("/", 1)[-1]), (302, "larkpost.dll"))
        self.assertEqual(self.front.get("/elsewhere")[0], 404)

    def test_both_gateways_serve_requests(self):
        before = [len(g.access_lines()) for g in self.front.gateways]
        for _ in range(20):
            status, _, body = self.front.get()
            self.assertEqual((status, body), (200, page("104.html")))
        # A gateway writes its access line once the answer is out.
        def served_since():
            return [len(g.access_lines()) - b for g, b in zip(self.front.gateways, before)]
        harness.wait_until(lambda: sum(served_since()) >= 20, "twenty access lines")
        served = served_since()
        self.assertEqual(sum(served), 20, served)
        self.assertGreater(min(served), 0, served)
        line = self.front.gateways[0].access_lines()[-1]
        self.assertRegex(line, r" 127\.0\.0\.1 GET /larkpost\.dll 200 \d+ ")

    def test_send_through_nginx_reaches_a_real_mail_server(self):
        mail_peers.require_port_25(self)
        with mail_peers.SmtpSink(SINK_ADDRESS) as sink:
            status, headers, _ = self.front.post(form(server=SINK_ADDRESS, subject="via nginx"))
            self.assertEqual(status, 302)
            self.assertEqual(headers.get("Location"), OKPAGE)
            raws = sink.wait_for_messages(1)
        self.assertEqual(len(raws), 1)
        message = mail_peers.parse_message(raws[0])
        self.assertEqual(message["Subject"], "[web] via nginx")
        self.assertEqual(message["From"], "webform@example.org")
        self.assertIn(b"X-Rcpt-Args: <ann@example.org>", raws[0])

    def test_a_body_over_the_limit_is_refused(self):
        status, _, _ = self.front.post(b"x" * ((4 << 20) + 1))  # one byte past both limits
        self.assertEqual(status, 413)


class StoppingOneGateway(unittest.TestCase):
    """Clients send Default and Send through nginx while one gateway stops:
    once it has served and has a Send with the mail server, and until the
    clients have had a dozen more answers after the stop."""

    CLIENTS = 6
    ANSWERS_AFTER_STOP = 12

    def setUp(self):
        nginx_peer.require_nginx(self)
        mail_peers.require_port_25(self)
        # Each message waits 1 s for its DATA reply, so a Send is in flight when the stop comes.
        self.sink = mail_peers.SmtpSink(SLOW_SINK_ADDRESS, extra_args=["-w", "1"]).start()
        self.addCleanup(self.sink.stop)
        self.front = Front(harness.real_module()).start()
        self.addCleanup(self.front.stop)

    def run_clients(self, stop):
        results = []
        lock = threading.Lock()
        done = threading.Event()
        counter = iter(range(1_000_000))

        def client(index):
            while not done.is_set():
                n = next(counter)
                if n % 3 == 0:
                    subject = f"load {n}"
                    got = self.front.post(form(server=SLOW_SINK_ADDRESS, subject=subject))
                    with lock:
                        results.append(("POST", subject, got))
                else:
                    got = self.front.get()
                    with lock:
                        results.append(("GET", None, got))

        threads = [threading.Thread(target=client, args=(i,)) for i in range(self.CLIENTS)]
        for t in threads:
            t.start()
        stopped = self.front.gateways[1]
        try:
            harness.wait_until(lambda: stopped.access_lines() and self.sending(stopped),
                               "the gateway to stop has served and has a Send in flight", 30)
            served_before = len(stopped.access_lines())
            stop(stopped)
            with lock:
                answered = len(results)
            harness.wait_until(lambda: len(results) >= answered + self.ANSWERS_AFTER_STOP,
                               "answers after the stop", 60)
        finally:
            done.set()
            for t in threads:
                t.join(60)
        return results, served_before

    @staticmethod
    def sending(gateway) -> bool:
        """Whether the gateway holds a connection to the slow mail server."""
        return any(state == harness.TCP_ESTABLISHED and remote == (SLOW_SINK_ADDRESS, 25)
                   for state, _, remote in harness.tcp_sockets(gateway.process.pid))

    def check(self, results, refused_statuses):
        gets = [got for method, _, got in results if method == "GET"]
        posts = [(subject, got) for method, subject, got in results if method == "POST"]
        self.assertGreater(len(gets), 10)
        for status, _, body in gets:
            self.assertEqual((status, body), (200, page("104.html")))  # none lost
        delivered_ok = []
        for subject, (status, headers, body) in posts:
            if status == 302:
                self.assertEqual(headers.get("Location"), OKPAGE)
                delivered_ok.append(subject)
            else:
                self.assertIn(status, refused_statuses, body)
                self.assertIn(str(status).encode(), body)  # an error page that says so
        self.assertGreater(len(delivered_ok), 0)
        subjects = [m["Subject"] for m in self.sink.messages()]
        # Every form answered with the redirect was delivered, and none twice.
        for subject in delivered_ok:
            self.assertEqual(subjects.count("[web] " + subject), 1, subject)
        self.assertEqual(len(subjects), len(set(subjects)))

    def test_killed_gateway(self):
        results, served = self.run_clients(lambda g: g.kill())
        self.assertGreater(served, 0)  # it did serve before it went
        self.check(results, refused_statuses=(502,))

    def test_gateway_stopped_with_sigterm_finishes_its_requests(self):
        def stop(gateway):
            gateway.signal(signal.SIGTERM)
            self.assertEqual(gateway.wait(40), 0)

        results, served = self.run_clients(stop)
        self.assertGreater(served, 0)
        self.assertIn("stopped", self.front.gateways[1].log())
        self.check(results, refused_statuses=(502, 503))


if __name__ == "__main__":
    harness.run_tests()
