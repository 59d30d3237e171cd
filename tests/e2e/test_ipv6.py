"""Mail servers over IPv6 through the real larkpost-host: an IPv6 literal in
the form, a name with an IPv6 and an IPv4 address tried in the resolver's
order (the first that answers, the other when it refuses or never answers,
the last one's failure on the page when none does), a dotted IPv4 server as
before, and the policy's bracketed server and IPv6 allow-server, with
smtp-sink and aiosmtpd listening on [::1]:25; and IPv6 clients of the public
form, shown, counted by their /64 and matched against trust-proxy as
addresses, over HTTP on [::1] and FastCGI on both families.

The script runs itself in a network and mount namespace of its own (root and
unshare needed): there ::1:25 is its own, and its hosts file, bind-mounted
over /etc/hosts, gives the names the rows use."""

import concurrent.futures
import html
import os
import pathlib
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

import harness
import mail_peers

INSIDE = "LARKPOST_IPV6_NAMESPACE"  # set once the script runs in its own namespaces
PAGES = pathlib.Path(os.environ.get("LARKPOST_SOURCE_DIR", "../..")) / "gateway" / "pages"

V4_SERVER = "127.0.0.190"  # a real server, beside the IPv6 one
V4_NOBODY = "127.0.0.191"  # nothing listens here
BOTH = "both.larkpost.test"  # ::1 and 127.0.0.190
NOBODY = "nobody.larkpost.test"  # ::1 and 127.0.0.191
HOSTS = f"""127.0.0.1 localhost
{V4_SERVER} {BOTH}
::1 {BOTH}
{V4_NOBODY} {NOBODY}
::1 {NOBODY}
"""
CONNECT_BOUND_S = 10.0  # each connect's bound in the module (the send stall bound)
FALLBACK_BOUND_S = 10.0  # all addresses after a name's first, together
OKPAGE = "http://example.org/thanks"
_AUDIT_CLIENT = re.compile(r"^\S+Z send client=(\S+) outcome=(\S+) page=", re.M)


def enter_own_namespaces() -> None:
    """Runs this script again in new network and mount namespaces (as root),
    with the loopback up and the test's hosts file over /etc/hosts; without
    root or unshare it goes on as it is, and every test says why it cannot run."""
    if os.environ.get(INSIDE) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        folder = tempfile.mkdtemp(prefix="larkpost-ipv6-")
        hosts = pathlib.Path(folder) / "hosts"
        hosts.write_text(HOSTS)
        hosts.chmod(0o644)
        subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)
        return
    if os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"):
        env = dict(os.environ, **{INSIDE: "1"})
        script = os.path.abspath(sys.argv[0])
        os.execvpe("unshare", ["unshare", "--mount", "--net", "--", sys.executable, script,
                               *sys.argv[1:]], env)


def require_own_namespaces(test) -> None:
    if os.environ.get(INSIDE) != "1":
        harness.cannot_run(test, "a network and mount namespace of its own is needed "
                                 "(root, and unshare and ip from util-linux and iproute2)")


def form(server: str) -> bytes:
    return urllib.parse.urlencode({
        "server": server, "to": "ann@example.org", "cc": "", "bcc": "",
        "from": "webform@example.org", "subject": "over IPv6", "body": "Hello\r\n",
        "subjectprefix": "", "okpage": OKPAGE,
    }).encode("ascii")


def page_with(number: int, first: str, second: str) -> bytes:
    page = (PAGES / f"{number}.html").read_bytes()
    escaped = html.escape(second, quote=True).replace("&#x27;", "'")
    return page.replace(b"%1", first.encode()).replace(b"%2", escaped.encode("latin-1"))


def post(host: harness.HostProcess, server: str, headers: dict = None):
    return host.request("POST", host.mount + "?Send", body=form(server),
                        headers={"Content-Type": "application/x-www-form-urlencoded",
                                 **(headers or {})}, timeout_s=60)


def fastcgi_request(port: int, params: dict, body: bytes = b"") -> bytes:
    """One FastCGI request from 127.0.0.1 to the host's front on [::]:`port`
    (a responder, one record each for params and body); the front's
    records back, read until it closes."""
    def record(kind: int, content: bytes) -> bytes:
        return struct.pack("!BBHHBB", 1, kind, 1, len(content), 0, 0) + content
    pairs = b"".join(bytes([len(k), len(v)]) + k.encode() + v.encode()
                     for k, v in params.items())
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        conn.sendall(record(1, struct.pack("!HB5x", 1, 0)) + record(4, pairs) + record(4, b"")
                     + (record(5, body) if body else b"") + record(5, b""))
        answer = b""
        while chunk := conn.recv(65536):
            answer += chunk
    return answer


def host_named_without_domain(module: str, *flags: str) -> harness.HostProcess:
    """A host whose machine name is not fully qualified, so HELO names the
    connection's address literal whatever this machine is called."""
    return harness.HostProcess(module, *flags, prefix=[
        "unshare", "--uts", "sh", "-c", 'hostname larkpost-ipv6 && exec "$0" "$@"']).start()


class NeverAnswers:
    """A listener on [::1]:25 whose accept queue is full: every further
    connect is dropped unanswered, as a dead host's would be."""

    def __enter__(self):
        self.listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past TIME_WAITs
        self.listener.bind(("::1", 25))
        self.listener.listen(0)  # room for one connection, which the filler takes
        self.filler = socket.create_connection(("::1", 25), timeout=5)
        return self

    def __exit__(self, *exc):
        self.filler.close()
        self.listener.close()


def refused(address: str, port: int = 25) -> bool:
    try:
        socket.create_connection((address, port), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


class ServersOverIPv6(unittest.TestCase):
    """The form names the server; an smtp-sink on 127.0.0.190 the whole time,
    and on [::1]:25 whatever a row needs."""

    @classmethod
    def setUpClass(cls):
        require_own_namespaces(cls)
        cls.module = harness.require_real_module(cls)
        cls.v4 = mail_peers.SmtpSink(V4_SERVER).start()
        try:
            cls.host = host_named_without_domain(cls.module)
        except Exception:
            cls.v4.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        cls.v4.stop()

    def setUp(self):
        self.seen = len(self.v4.raw_messages())
        self.assertTrue(refused("::1"), "nothing may hold [::1]:25 between rows")

    def assert_delivered_to(self, sink, client_address: str, helo: str) -> None:
        raws = sink.wait_for_messages(1)
        self.assertEqual(len(raws), 1)
        self.assertIn(f"X-Client-Addr: {client_address}\n".encode(), raws[0])
        self.assertIn(f"X-Helo-Args: {helo}\n".encode(), raws[0])
        self.assertIn(b"X-Rcpt-Args: <ann@example.org>", raws[0])

    def assert_v4_got(self, count: int) -> None:
        self.assertEqual(len(self.v4.wait_for_messages(self.seen + count, timeout_s=2)),
                         self.seen + count)

    def test_an_ipv6_literal_and_a_name_whose_first_address_answers(self):
        self.assertTrue(refused("127.0.0.1"), "nothing on 127.0.0.1:25")
        for server in ("::1", "0:0:0:0:0:0:0:1", BOTH):
            with self.subTest(server), mail_peers.SmtpSink("::1") as v6:
                status, headers, page = post(self.host, server)
                self.assertEqual(status, 302, page)
                self.assertEqual(headers.get("Location"), OKPAGE)
                # The HELO address literal in RFC 5321's IPv6 form.
                self.assert_delivered_to(v6, "ipv6:::1", "[IPv6:::1]")
        self.assert_v4_got(0)

    def test_a_refusing_first_address_then_the_second(self):
        status, _, page = post(self.host, BOTH)
        self.assertEqual(status, 302, page)
        self.assert_v4_got(1)
        self.assertIn(b"X-Helo-Args: [127.0.0.1]\n", self.v4.raw_messages()[-1])

    def test_a_first_address_that_never_answers(self):
        # Side by side: a name whose second address answers is delivered
        # there once the first connect's bound has run out; a name whose
        # second address refuses gets the page with that second failure.
        with NeverAnswers(), concurrent.futures.ThreadPoolExecutor(2) as pool:
            started = time.monotonic()
            delivered = pool.submit(post, self.host, BOTH)
            failed = pool.submit(post, self.host, NOBODY)
            status, _, page = delivered.result()
            delivered_s = time.monotonic() - started
            failed_status, _, failed_page = failed.result()
            failed_s = time.monotonic() - started
        self.assertEqual(status, 302, page)
        self.assert_v4_got(1)
        self.assertGreater(delivered_s, CONNECT_BOUND_S - 1)
        self.assertEqual(failed_status, 200)
        self.assertEqual(failed_page, page_with(111, "10061", ""))
        self.assertGreater(failed_s, CONNECT_BOUND_S - 1)
        for seconds in (delivered_s, failed_s):
            self.assertLess(seconds, CONNECT_BOUND_S + FALLBACK_BOUND_S + 10)

    def test_a_dotted_ipv4_server_as_before(self):
        status, headers, page = post(self.host, V4_SERVER)
        self.assertEqual((status, headers.get("Location")), (302, OKPAGE), page)
        self.assert_v4_got(1)
        self.assertIn(b"X-Client-Addr: 127.0.0.1\n", self.v4.raw_messages()[-1])
        for server, code in ((V4_NOBODY, "10061"), ("no-such-host.invalid", "10022"),
                             ("[::1]", "10022")):
            with self.subTest(server):
                status, _, page = post(self.host, server)
                self.assertEqual((status, page), (200, page_with(111, code, "")))


class PolicyServersOverIPv6(unittest.TestCase):
    """The policy names an IPv6 server: aiosmtpd on [::1]:25."""

    @classmethod
    def setUpClass(cls):
        require_own_namespaces(cls)
        cls.module = harness.require_real_module(cls)
        cls.folder = tempfile.TemporaryDirectory(prefix="larkpost-ipv6-policy-")
        cls.server = mail_peers.AioSmtpd("::1").start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.folder.cleanup()

    def policy(self, text: str) -> str:
        path = os.path.join(self.folder.name, "policy.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def delivered(self, count: int) -> bytes:
        raws = self.server.wait_for_messages(count)
        self.assertEqual(len(raws), count)
        self.assertIn(b"X-Peer: ('::1', ", raws[-1])
        return raws[-1]

    def test_a_bracketed_server_in_the_policy(self):
        for server in ("[::1]", "[::1]:25"):
            with self.subTest(server), harness.HostProcess(
                    self.module, "--policy", self.policy(f"server = {server}\n")) as host:
                before = len(self.server.raw_messages())
                status, _, page = post(host, V4_NOBODY)  # the form's server is not used
                self.assertEqual(status, 302, page)
                self.delivered(before + 1)

    def test_allow_server_compares_ipv6_addresses_as_addresses(self):
        with harness.HostProcess(self.module, "--policy",
                                 self.policy("allow-server = 0:0::0:1\n")) as host:
            before = len(self.server.raw_messages())
            status, _, page = post(host, "::1")
            self.assertEqual(status, 302, page)
            self.delivered(before + 1)
            status, _, page = post(host, "::2")
            self.assertEqual((status, page), (200, page_with(120, "::2", "")))

    def test_a_bare_ipv6_server_with_a_port_stops_the_host_with_its_line(self):
        path = self.policy("# relay\nserver = 2001:db8::25:587\n")
        result = subprocess.run([harness.host_binary(), "--module", self.module, "--listen",
                                 "127.0.0.1:0", "--policy", path], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=30, text=True)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"policy {path}, line 2: server wants an IPv6 address in brackets",
                      result.stderr)


class PublicFormClientsOverIPv6(unittest.TestCase):
    """The host serves HTTP on [::1] and FastCGI on [::] (both families),
    with a rate per client and ::1, written long, as the trusted proxy."""

    @classmethod
    def setUpClass(cls):
        require_own_namespaces(cls)
        cls.module = harness.require_real_module(cls)
        cls.folder = tempfile.TemporaryDirectory(prefix="larkpost-ipv6-clients-")
        policy = os.path.join(cls.folder.name, "policy.conf")
        with open(policy, "w") as f:
            f.write("send-rate = 1/minute\ntrust-proxy = 0:0::0:1\n")
        cls.sink = mail_peers.SmtpSink(V4_SERVER).start()
        try:
            cls.host = harness.HostProcess(cls.module, "--policy", policy, "--fastcgi", "[::]:0",
                                           listen="[::1]:0").start()
            cls.fastcgi_port = int(cls.host.wait_for_log(r"serving fastcgi://\[::\]:(\d+)")[1])
        except Exception:
            cls.sink.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        cls.sink.stop()
        cls.folder.cleanup()

    def audit_clients(self, count: int) -> list:
        return harness.wait_until(
            lambda: (lambda found: found if len(found) >= count else None)(
                [m.groups() for m in _AUDIT_CLIENT.finditer(self.host.log())]),
            f"{count} audit lines")

    def test_http_clients_shown_and_counted_by_their_64(self):
        rows = [  # X-Forwarded-For from ::1, the trusted proxy; the status; the client
            ("2001:DB8:1:2:0::1", 302, "2001:db8:1:2::1"),
            ("2001:db8:1:2:ffff:ffff:ffff:ffff", 429, "2001:db8:1:2:ffff:ffff:ffff:ffff"),
            ("2001:db8:1:3::1", 302, "2001:db8:1:3::1"),
            (None, 302, "::1"),
        ]
        for forwarded, status, _ in rows:
            with self.subTest(forwarded):
                headers = {"X-Forwarded-For": forwarded} if forwarded else {}
                self.assertEqual(post(self.host, V4_SERVER, headers)[0], status)
        self.assertEqual(self.audit_clients(len(rows))[-len(rows):],
                         [(client, "delivered" if status == 302 else "refused")
                          for _, status, client in rows])
        # The connection's own address in the access log: the proxy's.
        lines = harness.wait_until(
            lambda: (lambda posts: posts if len(posts) >= len(rows) else None)(
                [line for line in self.host.access_lines() if " POST " in line]),
            "an access line per Send")
        self.assertEqual([line.split()[1] for line in lines], ["::1"] * len(rows))

    def test_fastcgi_clients_of_either_family_read_alike(self):
        before = len(self.host.access_lines())
        page = {"REQUEST_METHOD": "GET", "QUERY_STRING": "", "SCRIPT_NAME": "/larkpost.dll"}
        fastcgi_request(self.fastcgi_port, page)  # an IPv4 client, no REMOTE_ADDR
        fastcgi_request(self.fastcgi_port, dict(page, REMOTE_ADDR="::FFFF:192.0.2.7"))
        lines = harness.wait_until(
            lambda: (lambda new: new if len(new) >= 2 else None)(
                self.host.access_lines()[before:]), "two access lines")
        self.assertEqual([line.split()[1] for line in lines], ["127.0.0.1", "192.0.2.7"])


if __name__ == "__main__":
    enter_own_namespaces()
    harness.run_tests()
