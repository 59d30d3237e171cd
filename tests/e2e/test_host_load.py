"""larkpost-host under load and at shutdown: requests held in the module take
a worker slot each and delay no other connection; full workers and queue
answer 503; a client that trickles its request holds no worker and is cut
off; SIGTERM lets running requests finish. The test module's Hold command
keeps a request in the module until the test releases it, and says in the
host's log when it is inside."""

import concurrent.futures
import os
import shutil
import signal
import tempfile
import threading
import time
import unittest

import harness

HOLDING = "test module: holding until "


def timed_get(host, target, timeout_s=30.0):
    start = time.monotonic()
    status, headers, body = host.request("GET", target, timeout_s=timeout_s)
    return status, headers, body, time.monotonic() - start


class Holds:
    """Requests the test module holds until release()."""

    def __init__(self, test: unittest.TestCase):
        folder = tempfile.mkdtemp(prefix="larkpost-hold-")
        test.addCleanup(shutil.rmtree, folder, True)
        self.flag = os.path.join(folder, "release")
        self.target = "/larkpost.dll?Hold&" + self.flag

    def wait_inside(self, host, count: int) -> None:
        harness.wait_until(lambda: host.log().count(HOLDING) >= count,
                           f"{count} held requests in the module")

    def release(self) -> None:
        open(self.flag, "w").close()


class ConcurrencyTest(unittest.TestCase):
    def test_held_requests_do_not_delay_others(self):
        holds = Holds(self)
        with harness.HostProcess(harness.test_module(), "--quiet") as host:
            with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
                held = [pool.submit(timed_get, host, holds.target) for _ in range(20)]
                holds.wait_inside(host, 20)  # all twenty side by side
                status, _, body, quick = timed_get(host, "/larkpost.dll")
                self.assertEqual((status, body), (200, b"test module\n"))
                # The held ones stay held until released below, so a request that
                # waited for them would never come back within this bound either.
                self.assertLess(quick, 5.0, "the default request waited for the held ones")
                self.assertFalse([f for f in held if f.done()], "a held request ended early")
                holds.release()
                results = [f.result() for f in held]
            self.assertEqual([(r[0], r[2]) for r in results], [(200, b"released\n")] * 20)

    def test_full_pool_and_queue_answer_503(self):
        holds = Holds(self)
        with harness.HostProcess(harness.test_module(), "--workers", "4", "--queue", "4",
                                 "--quiet", "--metrics", "127.0.0.1:0") as host:
            with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
                futures = [pool.submit(timed_get, host, holds.target) for _ in range(20)]
                # Nothing held ends before the release: 4 run, 4 wait, 12 are refused.
                harness.wait_until(lambda: sum(f.done() for f in futures) == 12,
                                   "twelve requests refused")
                holds.wait_inside(host, 4)
                self.assertEqual(host.log().count(HOLDING), 4)
                refused = [f.result() for f in futures if f.done()]
                self.assertEqual([r[0] for r in refused], [503] * 12)
                for _, headers, _, _ in refused:
                    self.assertIn("Retry-After", headers)
                # Scraped meanwhile: every worker busy, the queue full, 12 refused.
                during = host.metrics()
                self.assertEqual(during['larkpost_workers_busy{front="http"}'], 4)
                self.assertEqual(during['larkpost_queue_length{front="http"}'], 4)
                self.assertEqual(during['larkpost_queue_full_total{front="http"}'], 12)
                holds.release()
            served = [r for r in (f.result() for f in futures) if r[0] != 503]
            self.assertEqual([(r[0], r[2]) for r in served], [(200, b"released\n")] * 8)
            # A request is counted once its answer is out, a moment after the client has it.
            harness.wait_until(
                lambda: host.metrics().get('larkpost_requests_total{front="http",status="200"}') == 8,
                "eight answers of 200 counted")
            after = host.metrics()
            self.assertEqual(after['larkpost_requests_total{front="http",status="503"}'], 12)
            self.assertEqual(after['larkpost_workers_busy{front="http"}'], 0)


class SlowClientTest(unittest.TestCase):
    def test_trickling_client_holds_no_worker_and_is_cut_off(self):
        with harness.HostProcess(harness.test_module(), "--workers", "1", "--queue", "0",
                                 "--idle-timeout", "2") as host:
            request = (b"GET /larkpost.dll?Sleep HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       b"X-Padding: " + b"p" * 200 + b"\r\n\r\n")
            closed_after = []
            started = threading.Event()  # the trickled request has begun
            slow = host.raw_socket()

            def trickle():
                start = time.monotonic()
                try:
                    for byte in request:
                        slow.sendall(bytes([byte]))
                        started.set()
                        time.sleep(0.1)  # the trickle itself: one byte every 100 ms
                    slow.recv(1)
                except OSError:
                    pass
                started.set()
                closed_after.append(time.monotonic() - start)

            dripper = threading.Thread(target=trickle)
            dripper.start()
            self.assertTrue(started.wait(10))
            # The only worker is free: a complete request is answered at once.
            status, _, _, seconds = timed_get(host, "/larkpost.dll")
            self.assertEqual(status, 200)
            self.assertLess(seconds, 1.0)
            dripper.join(15)
            slow.close()
            self.assertTrue(closed_after, "the trickling connection was never closed")
            self.assertLess(closed_after[0], 6.0)  # 2 s time-out, well before the last byte
            self.assertNotIn("GET /larkpost.dll 200 6 ", host.log())  # Sleep never ran


class ShutdownTest(unittest.TestCase):
    def test_sigterm_lets_a_running_request_finish(self):
        holds = Holds(self)
        host = harness.HostProcess(harness.test_module()).start()
        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
                running = pool.submit(timed_get, host, holds.target)
                holds.wait_inside(host, 1)
                host.signal(signal.SIGTERM)
                host.wait_for_log(r"SIGTERM: no new connections; finishing 1 request")
                harness.wait_until(lambda: not self.accepts(host), "no new connections")
                self.assertFalse(running.done())
                holds.release()
                status, _, body, _ = running.result(timeout=10)
            self.assertEqual((status, body), (200, b"released\n"))
            self.assertEqual(host.wait(10), 0)
            self.assertIn("stopped", host.log())
        finally:
            host.stop()

    @staticmethod
    def accepts(host) -> bool:
        try:
            host.raw_socket(timeout_s=1.0).close()
            return True
        except OSError:
            return False

    def test_shutdown_wait_is_bounded(self):
        holds = Holds(self)  # never released: the host gives up on it
        host = harness.HostProcess(harness.test_module(), "--shutdown-timeout", "0").start()
        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
                running = pool.submit(host.request, "GET", holds.target)
                holds.wait_inside(host, 1)
                host.signal(signal.SIGTERM)
                self.assertEqual(host.wait(10), 1)
                self.assertIn("still in the module", host.log())
                with self.assertRaises(Exception):
                    running.result(timeout=10)
        finally:
            host.stop()

    def test_sigint_with_nothing_running_exits_0(self):
        host = harness.HostProcess(harness.test_module()).start()
        self.assertEqual(host.stop(signal.SIGINT), 0)


if __name__ == "__main__":
    harness.run_tests()
