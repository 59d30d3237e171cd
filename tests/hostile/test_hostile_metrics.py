"""Clients that hold the metrics listener: connections that drip a request a
byte at a time, as many as the listener's slots and many more, reconnecting
whenever they are cut. A scrape is still answered while they go on, and a
dripper's connection is closed once its whole-request deadline has passed,
however steadily it keeps sending."""

import http.client
import select
import socket
import threading
import time
import unittest

from hostile_support import assert_clean_exit, harness

METRICS_CONNECTIONS = 16    # the listener's connection limit
REQUEST_DEADLINE_S = 10     # its whole-request deadline (no setting changes it)
DRIP_INTERVAL_S = 1.0       # far inside the listener's 10 s idle time-out
SCRAPE_BOUND_S = 5.0        # generous: a scrape is answered in milliseconds
HELD_S = 6.0                # how long the drippers go on around the scrapes
# A request that never ends: a header block with no empty line.
ENDLESS = b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + b"X-Drip: 1\r\n" * 10000


class Drippers:
    """`count` connections dripping ENDLESS, a byte each per interval, each
    reconnected at once when the listener cuts it; counts the cuts."""

    def __init__(self, address: tuple, count: int):
        self.address = address
        self.count = count
        self.cuts = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._sockets = {}  # socket -> bytes sent

    def __enter__(self) -> "Drippers":
        for _ in range(self.count):
            self._connect()
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join(10)
        for s in self._sockets:
            s.close()

    def _connect(self) -> None:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(self.address)  # past the limit it waits in the backlog: fine
        self._sockets[s] = 0

    def _run(self) -> None:
        while not self._stop.wait(DRIP_INTERVAL_S):
            readable, _, _ = select.select(list(self._sockets), [], [], 0)
            ended = set()
            for s in readable:
                try:
                    if s.recv(4096) == b"":
                        ended.add(s)
                except OSError:
                    ended.add(s)
            for s, sent in list(self._sockets.items()):
                if s in ended:
                    continue
                try:
                    if s.send(ENDLESS[sent:sent + 1]) == 1:
                        self._sockets[s] = sent + 1
                except BlockingIOError:
                    pass  # still connecting: in the backlog
                except OSError:
                    ended.add(s)
            for s in ended:
                del self._sockets[s]
                s.close()
                self.cuts += 1
                self._connect()


class MetricsListenerHeldTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = harness.HostProcess(harness.real_module(), "--metrics", "127.0.0.1:0").start()
        cls.address = cls.host.metrics_address()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def scrape_seconds(self) -> float:
        """One scrape of /metrics from a fresh connection: its duration."""
        start = time.monotonic()
        conn = http.client.HTTPConnection(*self.address, timeout=SCRAPE_BOUND_S * 4)
        try:
            conn.request("GET", "/metrics")
            response = conn.getresponse()
            body = response.read()
        finally:
            conn.close()
        self.assertEqual(response.status, 200)
        self.assertIn(b"larkpost_requests_total", body)
        return time.monotonic() - start

    def test_a_scrape_is_answered_while_drippers_hold_connections(self):
        for count in (METRICS_CONNECTIONS, METRICS_CONNECTIONS - 1, 200):
            with self.subTest(drippers=count), Drippers(self.address, count) as drippers:
                time.sleep(2 * DRIP_INTERVAL_S)  # every dripper has begun its request
                end = time.monotonic() + HELD_S
                while time.monotonic() < end:
                    self.assertLess(self.scrape_seconds(), SCRAPE_BOUND_S)
                    time.sleep(DRIP_INTERVAL_S / 2)
                if count >= METRICS_CONNECTIONS:
                    self.assertGreater(drippers.cuts, 0)  # room was made by cutting one

    def test_a_dripper_is_closed_at_its_whole_request_deadline(self):
        s = socket.create_connection(self.address, timeout=REQUEST_DEADLINE_S * 3)
        start = time.monotonic()
        closed_after = None
        try:
            for sent in range(len(ENDLESS)):
                try:
                    s.send(ENDLESS[sent:sent + 1])
                except OSError:
                    closed_after = time.monotonic() - start
                    break
                readable, _, _ = select.select([s], [], [], DRIP_INTERVAL_S)
                if readable:
                    try:
                        data = s.recv(4096)
                    except OSError:
                        data = b""
                    self.assertEqual(data, b"", "no answer to a request still coming")
                    closed_after = time.monotonic() - start
                    break
                if time.monotonic() - start > REQUEST_DEADLINE_S * 3:
                    break
        finally:
            s.close()
        self.assertIsNotNone(closed_after, f"still open after {REQUEST_DEADLINE_S * 3} s")
        # Not before the deadline (less a second of the coarse clock and the
        # sweep), and well before the drip could ever finish the request.
        self.assertGreater(closed_after, REQUEST_DEADLINE_S - 1)
        self.assertLess(closed_after, REQUEST_DEADLINE_S * 3)
        self.assertLess(self.scrape_seconds(), SCRAPE_BOUND_S)

    def test_zz_clean_exit(self):
        assert_clean_exit(self, self.host)


if __name__ == "__main__":
    harness.run_tests()
