"""Hostile HTTP clients against the real host and module: idle connections
by the thousand, slowloris senders, requests over every limit, lying
Content-Lengths, broken escapes, binary bytes, and CR LF in every field.
Each gets a clear answer (or a closed connection once its time is up), the
host stays up and bounded, no field adds a header line to the mail, and no
answer carries a header line the module did not mean to send."""

import collections
import resource
import re
import select
import shutil
import socket
import time
import unittest
import urllib.parse

from hostile_support import (assert_clean_exit, form, harness, mail_peers, memory_bound_kib,
                             open_descriptors, page, page_with, post_send, proc_status,
                             require_port_25_for_class)

IDLE_TIMEOUT_S = 3
SINK = "127.0.0.111"
OUR_FIELDS = {"From", "To", "Cc", "Subject", "Date", "X-Mailer"}
# The Location of rows whose okpage holds blanks: the okpage as it was given,
# with each blank percent-encoded.
LOCATIONS = {"padded okpage": "%20%20/a%20b%20%20",
             "okpage of blanks at the redirect bound": "/" + "%20" * 8191}
# Highest VmHWM of the plain (debug) host over these cases, measured at about
# 10 MiB (1,000 connections included; 39 MiB under ASan, 85 MiB under TSan).
PLAIN_HWM_BOUND_KIB = 32 * 1024


def raw_exchange(host, data: bytes, timeout_s: float = 10.0) -> bytes:
    """Sends raw bytes and reads until the host closes the connection."""
    with host.raw_socket(timeout_s) as s:
        try:
            s.sendall(data)
        except OSError:
            pass  # refused before it was all sent: the answer may still be there
        received = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
        return received


def status_of(response: bytes) -> int:
    return int(response.split(b" ", 2)[1]) if response.startswith(b"HTTP/1.1 ") else 0


def header_fields(raw_mail: bytes) -> list:
    """The field names of our header block: from the From line to X-Mailer."""
    text = raw_mail.replace(b"\r\n", b"\n")
    block = re.search(rb"^From: .*?^X-Mailer: [^\n]*", text, re.M | re.S).group(0)
    return [line.split(b":", 1)[0].decode("latin-1") for line in block.split(b"\n")]


class HostileClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = harness.HostProcess(harness.real_module(), "--idle-timeout",
                                       str(IDLE_TIMEOUT_S)).start()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def assert_serving(self):
        status, _, body = self.host.request("GET", self.host.mount)
        self.assertEqual((status, body), (200, page(104)))

    def wait_all_closed(self, sockets, within_s):
        """Waits until the host has closed every socket; returns the seconds taken."""
        start = time.monotonic()
        for s in sockets:
            s.settimeout(max(0.1, within_s - (time.monotonic() - start)))
            try:
                while s.recv(65536):
                    pass
            except socket.timeout:
                self.fail(f"a connection stayed open over {within_s} s")
            except OSError:
                pass
        return time.monotonic() - start

    def test_a_thousand_idle_connections(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        pid = self.host.process.pid
        descriptors = open_descriptors(pid)
        idle = []
        try:
            for _ in range(1000):
                idle.append(socket.create_connection((self.host.address, self.host.port), 10))
            # Past its connection limit the host closes new connections; the
            # rest are cut off once the idle time-out has passed.
            self.wait_all_closed(idle, IDLE_TIMEOUT_S + 10)
        finally:
            for s in idle:
                s.close()
        self.assert_serving()
        self.assertLessEqual(open_descriptors(pid), descriptors + 2)

    def test_slowloris_senders_are_cut_off_while_others_are_served(self):
        # A request that never ends: one byte every 500 ms from each of 50 senders.
        request = (b"GET " + self.host.mount.encode() + b" HTTP/1.1\r\nHost: x\r\n"
                   + b"X-Slow: 1\r\n" * 100)
        slow = [self.host.raw_socket() for _ in range(50)]
        start = time.monotonic()
        for sent in range(2 * (IDLE_TIMEOUT_S + 2)):
            for s in slow:
                try:
                    s.sendall(request[sent:sent + 1])
                except OSError:
                    pass  # already cut off
            if sent == 2:
                self.assert_serving()  # the host answers others meanwhile
            time.sleep(0.5)
        self.wait_all_closed(slow, 5)
        for s in slow:
            s.close()
        self.assertLess(time.monotonic() - start, IDLE_TIMEOUT_S + 10)
        self.assert_serving()

    def test_requests_over_the_limits_get_their_status(self):
        mount = self.host.mount.encode()
        def with_field(size):
            return (b"GET " + mount + b" HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * size
                    + b"\r\nConnection: close\r\n\r\n")
        cases = [
            ("header fields under the 16 KiB limit", 200, with_field(15000)),
            ("header fields just over the limit", 431, with_field(17000)),
            ("header fields far over the limit", 431, with_field(40000)),
            ("1 MiB query text", 414,
             b"GET " + mount + b"?" + b"q" * (1 << 20) + b" HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("body over the limit", 413,
             b"POST " + mount + b"?Send HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n"),
            ("chunked body over the limit", 413,
             b"POST " + mount + b"?Send HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             + b"".join(b"10000\r\n" + b"c" * 65536 + b"\r\n" for _ in range(70)) + b"0\r\n\r\n"),
        ]
        for name, expected, request in cases:
            with self.subTest(name):
                response = raw_exchange(self.host, request)
                self.assertEqual(status_of(response), expected, response[:200])
        self.assert_serving()

    def test_lying_content_length(self):
        body = form(server="127.0.0.112")
        mount = self.host.mount.encode()
        head = b"POST " + mount + b"?Send HTTP/1.1\r\nHost: x\r\nContent-Type: " \
               b"application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
        # Shorter: the module sees the fields it was told of (okpage is cut
        # off: 400), and the rest is no request of its own.
        cut = body.index(b"&okpage=")
        response = raw_exchange(self.host, head % cut + body)
        self.assertEqual(status_of(response), 400)
        self.assertIn(b"BAD REQUEST", response)
        self.assertEqual(response.count(b"HTTP/1.1 "), response.count(b"HTTP/1.1 4"))
        # Longer: the host waits for the rest, then closes without an answer.
        start = time.monotonic()
        response = raw_exchange(self.host, head % (len(body) + 100) + body, timeout_s=30)
        self.assertEqual(response, b"")
        self.assertLess(time.monotonic() - start, IDLE_TIMEOUT_S + 5)
        self.assert_serving()

    def test_framing_read_two_ways_gets_400_and_the_connection_closes(self):
        # Each request is followed by "0\r\n\r\n" and a second request: a
        # body of 5 bytes (which Default refuses, 400) or the end of a chunked
        # one (200), then a request of its own (501). Read another way the
        # second request hides in the body; a request that can be read two
        # ways is refused, the second never answered.
        mount = self.host.mount.encode()
        second = b"GET " + mount + b"?Nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        cases = [
            ("one Content-Length (sound)", b"Content-Length: 5\r\n", 400),
            ("chunked alone (sound)", b"Transfer-Encoding: chunked\r\n", 200),
            ("two different Content-Lengths", b"Content-Length: 5\r\nContent-Length: 50\r\n", 400),
            ("the same Content-Length twice", b"Content-Length: 5\r\ncontent-length: 5\r\n", 400),
            ("a list of Content-Lengths", b"Content-Length: 5, 5\r\n", 400),
            ("Content-Length and chunked", b"Content-Length: 50\r\nTransfer-Encoding: chunked\r\n",
             400),
            ("chunked and Content-Length", b"Transfer-Encoding: chunked\r\nContent-Length: 50\r\n",
             400),
            ("chunked twice", b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400),
            ("a coding other than chunked", b"Transfer-Encoding: identity\r\n", 400),
            ("a blank before the colon", b"Content-Length : 5\r\n", 400),
            ("a tab before the colon", b"Content-Length\t: 5\r\n", 400),
            ("a blank before another field's colon", b"X-Any : 1\r\nContent-Length: 5\r\n", 400),
        ]
        for name, fields, status in cases:
            sound = "(sound)" in name
            with self.subTest(name):
                request = (b"POST " + mount + b" HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n"
                           + b"0\r\n\r\n" + second)
                response = raw_exchange(self.host, request, timeout_s=IDLE_TIMEOUT_S + 5)
                self.assertEqual(status_of(response), status, response[:300])
                # The host closed the connection (raw_exchange read to its end);
                # the second request was answered only when the framing was sound.
                self.assertEqual(b"NOT IMPLEMENTED" in response, sound, response[:300])
                if not sound:
                    self.assertNotIn(b"BAD REQUEST", response, "the module saw the request")
        self.assert_serving()

    def test_error_pages_echo_the_request_bounded_and_escaped(self):
        # Few "&": the HTTP library splits the query text at each one into a
        # record of its own, and closes a connection whose records overflow.
        nasty = "<script>alert(\"x\")</script>%zz%4&amp;&" + "<>\"'" * 2000
        for target, status in (("?Nope" + nasty, 501), ("?Send&nope=" + nasty, 400),
                               ("?Default&extra", 400)):
            with self.subTest(target[:20]):
                got, headers, body = self.host.request("GET", self.host.mount + target)
                self.assertEqual(got, status)
                self.assertEqual(headers["Content-Type"], "text/html")
                self.assertNotIn(b"<script>", body)
                self.assertNotIn(b'"x"', body)
                self.assertLess(len(body), 2048, "the echo is not bounded")
                self.assertTrue(body.startswith(b"<HEAD><TITLE>HTTP Error %d" % status))

    def test_fields_cannot_add_lines_to_the_mail_or_the_answer(self):
        require_port_25_for_class()
        cases = [
            # name, changed fields (raw, not yet encoded), status, delivered, recipients
            ("CR LF in subject", {"subject": "Hi\r\nBcc: evil@example.com\r\n\r\nbody"},
             302, True, ["ann@example.org"]),
            ("CR LF in subject prefix", {"subjectprefix": "[x]\r\nX-Injected: 1\n"},
             302, True, ["ann@example.org"]),
            ("CR LF after a name and address", {"to": "Ann <ann@example.org>\r\nX-Injected: 1"},
             302, True, ["ann@example.org"]),
            ("CR LF inside a recipient address", {"to": "ann@example.org\r\nX-Injected: 1"},
             200, False, []),
            ("CR LF inside a cc address", {"cc": "<carol@example.org\r\nX-Injected: 1>"},
             200, False, []),
            ("CR LF in from", {"from": "web@example.org\r\nRCPT TO:<evil@example.com>"},
             200, False, []),
            ("CR LF in okpage", {"okpage": "http://example.org/\r\nSet-Cookie: a=b"},
             200, False, []),
            ("LF in okpage", {"okpage": "/ok\nLocation: http://evil.test/"}, 200, False, []),
            ("okpage of blanks only", {"okpage": "   "}, 200, False, []),
            ("okpage one byte past the redirect bound", {"okpage": "/" + "a" * 8192},
             200, False, []),
            ("padded okpage", {"okpage": "  /a b  "}, 302, True, ["ann@example.org"]),
            ("okpage of blanks at the redirect bound", {"okpage": "/" + " " * 8191},
             302, True, ["ann@example.org"]),
            ("end of data inside the body", {"body": "one\r\n.\r\nMAIL FROM:<e@x>\r\n.\r\n"},
             302, True, ["ann@example.org"]),
            ("binary bytes", {"subject": "a\x01\x7f\xe9\xffBcc: evil", "body": "\x01\x02"},
             302, True, ["ann@example.org"]),
            # A zero byte would cut its field short: the request is refused whole.
            ("a NUL byte", {"subject": "a\x00Bcc: evil", "body": "\x00\x01\x02"},
             400, False, []),
            ("broken escapes", None, 302, True, ["ann@example.org"]),
        ]
        with mail_peers.SmtpSink(SINK) as sink:
            delivered = 0
            seen = []
            for name, changes, status, lands, recipients in cases:
                with self.subTest(name):
                    if changes is None:
                        body = form(server=SINK).replace(b"subject=hostile",
                                                         b"subject=a%zzb%4g%%%")
                    else:
                        body = form(server=SINK, **changes)
                    got, headers, answer = post_send(self.host, body)
                    self.assertEqual(got, status, answer[:300])
                    self.assertNotIn("Set-Cookie", headers)
                    self.assertNotIn(b"evil.test", headers.get("Location", "").encode())
                    if status == 302:
                        self.assertEqual(headers["Location"],
                                         LOCATIONS.get(name, "http://example.org/thanks"))
                    if name.startswith("CR LF inside") or name == "CR LF in from":
                        self.assertEqual(answer, page_with(108, "13", ""))
                    if "okpage" in name and status == 200:
                        self.assertEqual(answer, page(107))
                    if not lands:
                        # Answered, so its SMTP exchange is over: anything it
                        # sent would be in the sink now (and the next row
                        # that lands counts exactly one new message).
                        self.assertEqual(len(sink.wait_for_exactly(delivered)), delivered)
                        continue
                    delivered += 1
                    arrived = sink.wait_for_exactly(delivered)
                    self.assertEqual(len(arrived), delivered)
                    # File names sort by second only: the new one is the one not seen before.
                    (raw,) = list((collections.Counter(arrived) - collections.Counter(seen)).elements())
                    seen = arrived
                    fields = header_fields(raw)
                    self.assertTrue(set(fields) <= OUR_FIELDS, fields)
                    self.assertEqual(re.findall(rb"X-Rcpt-Args: <([^>]*)>", raw),
                                     [r.encode() for r in recipients])
                    if name == "broken escapes":
                        self.assertIn(b"\nSubject: a?zb???\n", raw)
                    if name.startswith("end of data"):
                        self.assertIn(b"\none\n.\nMAIL FROM:<e@x>\n.\n", raw)
        self.assert_serving()

    def test_zz_memory_bounded_and_clean_exit(self):
        hwm = proc_status(self.host.process.pid)["VmHWM"]
        print(f"\nhost VmHWM after every hostile client: {hwm} KiB", flush=True)
        self.assertLess(hwm, memory_bound_kib(PLAIN_HWM_BOUND_KIB))
        assert_clean_exit(self, self.host)


class DescriptorLimitTest(unittest.TestCase):
    """The host under a low descriptor limit (prlimit): at start-up it raises
    its soft limit to the hard one, and lowers --max-connections, with a
    warning naming the numbers, until both fronts' connections fit beside one
    mail server socket and one resolver socket per worker and its own files;
    so clients that fill every connection cannot leave a Send without a
    socket (it used to fail with 10024, too many open files)."""

    WORKERS = ("--workers", "4")
    NOT_LISTENING = "127.0.0.149"  # nothing listens on its port 25: a Send gets 10061

    def setUp(self):
        if shutil.which("prlimit") is None:
            harness.cannot_run(self, "prlimit (util-linux) is not installed")

    def host_under(self, nofile: str) -> harness.HostProcess:
        return harness.HostProcess(harness.real_module(), *self.WORKERS, "--fastcgi", "127.0.0.1:0",
                                   prefix=("prlimit", "--nofile=" + nofile))

    def test_full_fronts_leave_a_send_its_socket(self):
        host = self.host_under("128:128").start()
        self.addCleanup(host.stop)
        host.wait_for_log(r"warning: the descriptor limit 128 holds 16 for mail servers "
                          r"\(4 workers per front\) and 32 for the host: --max-connections "
                          r"lowered from 512 to 40 per front \(2 fronts\)")
        fastcgi_port = int(host.wait_for_log(r"serving fastcgi://[^:]+:(\d+)").group(1))
        kept = host.connection()
        self.addCleanup(kept.close)
        kept.request("GET", host.mount)
        self.assertEqual(kept.getresponse().read(), page(104))
        flood = [host.raw_socket() for _ in range(100)]
        flood += [socket.create_connection((host.address, fastcgi_port), 10) for _ in range(60)]
        self.addCleanup(lambda: [s.close() for s in flood])
        # Beyond 40 connections a front closes new ones at once: 61 of the
        # HTTP flood (the kept connection is the 40th) and 20 of the FastCGI one.
        closed = set()
        deadline = time.monotonic() + 10
        while len(closed) < 81 and time.monotonic() < deadline:
            readable, _, _ = select.select([s for s in flood if s not in closed], [], [], 0.1)
            for s in readable:
                try:
                    if not s.recv(1):
                        closed.add(s)
                except OSError:
                    closed.add(s)
        self.assertEqual(len(closed), 81)
        kept.request("POST", host.mount + "?Send", body=form(server=self.NOT_LISTENING),
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(kept.getresponse().read(), page_with(111, "10061", ""))

    def test_start_up_under_descriptor_limits(self):
        rows = [
            # name, soft:hard, exit code (None: it serves), a line of its log
            ("a low soft limit is raised to the hard one", "64:4096", None, None),
            ("too few for even one connection per front", "40:40", 1,
             "the descriptor limit 40 cannot hold 16 for mail servers"),
        ]
        for name, nofile, code, line in rows:
            with self.subTest(name):
                host = self.host_under(nofile)
                if code is None:
                    host.start()
                    self.addCleanup(host.stop)
                    with open(f"/proc/{host.process.pid}/limits") as f:
                        self.assertRegex(f.read(), r"Max open files\s+4096\s+4096")
                    self.assertNotIn("descriptor limit", host.log())
                    self.assertEqual(host.stop(), 0)
                    continue
                try:
                    host.start()
                except RuntimeError as failed:
                    self.assertIn(f"exited with {code}", str(failed))
                    self.assertIn(line, str(failed))
                else:
                    self.addCleanup(host.stop)
                    self.fail("the host started serving")


if __name__ == "__main__":
    harness.run_tests()
