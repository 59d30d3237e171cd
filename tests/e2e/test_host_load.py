"""larkpost-host under load and at shutdown: slow requests hold a worker
slot and delay no other connection; full workers and queue answer 503; a client that
trickles its request holds no worker and is cut off; SIGTERM lets running
requests finish. The test module's Sleep command takes 2 s."""

import concurrent.futures
import signal
import threading
import time
import unittest

import harness

SLEEP_S = 2.0


def timed_get(host, target, timeout_s=30.0):
    start = time.monotonic()
    status, headers, body = host.request("GET", target, timeout_s=timeout_s)
    return status, headers, body, time.monotonic() - start


class ConcurrencyTest(unittest.TestCase):
    def test_slow_requests_do_not_delay_others(self):
        with harness.HostProcess(harness.test_module(), "--quiet") as host:
            with concurrent.futures.ThreadPoolExecutor(max_workers=21) as pool:
                start = time.monotonic()
                sleeps = [pool.submit(timed_get, host, "/larkpost.dll?Sleep") for _ in range(20)]
                time.sleep(0.3)
                status, _, body, quick = timed_get(host, "/larkpost.dll")
                self.assertEqual((status, body), (200, b"test module\n"))
                self.assertLess(quick, 1.0, "the default request waited for the slow ones")
                results = [f.result() for f in sleeps]
                elapsed = time.monotonic() - start
            self.assertEqual([r[0] for r in results], [200] * 20)
            self.assertGreaterEqual(elapsed, SLEEP_S - 0.1)
            self.assertLess(elapsed, 3 * SLEEP_S, "the 20 slow requests did not run side by side")

    def test_full_pool_and_queue_answer_503(self):
        with harness.HostProcess(harness.test_module(), "--workers", "4", "--queue", "4",
                                 "--quiet", "--metrics", "127.0.0.1:0") as host:
            with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
                running = [pool.submit(timed_get, host, "/larkpost.dll?Sleep") for _ in range(20)]
                # Scraped while they run: every worker busy, the queue full.
                deadline = time.monotonic() + SLEEP_S
                while time.monotonic() < deadline:
                    during = host.metrics()
                    if during['larkpost_queue_full_total{front="http"}'] == 12:
                        break
                    time.sleep(0.02)
                self.assertEqual(during['larkpost_workers_busy{front="http"}'], 4)
                self.assertEqual(during['larkpost_queue_length{front="http"}'], 4)
                self.assertEqual(during['larkpost_queue_full_total{front="http"}'], 12)
                results = [f.result() for f in running]
            statuses = sorted(r[0] for r in results)
            self.assertEqual(statuses, [200] * 8 + [503] * 12)
            after = host.metrics()
            self.assertEqual(after['larkpost_requests_total{front="http",status="200"}'], 8)
            self.assertEqual(after['larkpost_requests_total{front="http",status="503"}'], 12)
            for status, headers, _, seconds in results:
                if status == 503:
                    self.assertIn("Retry-After", headers)
                    self.assertLess(seconds, SLEEP_S, "a refused request waited")


class SlowClientTest(unittest.TestCase):
    def test_trickling_client_holds_no_worker_and_is_cut_off(self):
        with harness.HostProcess(harness.test_module(), "--workers", "1", "--queue", "0",
                                 "--idle-timeout", "2") as host:
            request = (b"GET /larkpost.dll?Sleep HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       b"X-Padding: " + b"p" * 200 + b"\r\n\r\n")
            closed_after = []
            slow = host.raw_socket()

            def trickle():
                start = time.monotonic()
                try:
                    for byte in request:
                        slow.sendall(bytes([byte]))
                        time.sleep(0.1)
                    slow.recv(1)
                except OSError:
                    pass
                closed_after.append(time.monotonic() - start)

            dripper = threading.Thread(target=trickle)
            dripper.start()
            time.sleep(0.5)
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
        host = harness.HostProcess(harness.test_module()).start()
        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
                running = pool.submit(timed_get, host, "/larkpost.dll?Sleep")
                time.sleep(0.5)
                host.signal(signal.SIGTERM)
                host.wait_for_log("SIGTERM")
                time.sleep(0.2)
                with self.assertRaises(OSError):
                    host.raw_socket(timeout_s=1.0).close()  # no new connections
                status, _, body, _ = running.result(timeout=10)
            self.assertEqual((status, body), (200, b"slept\n"))
            self.assertEqual(host.wait(10), 0)
            self.assertIn("stopped", host.log())
        finally:
            host.stop()

    def test_shutdown_wait_is_bounded(self):
        host = harness.HostProcess(harness.test_module(), "--shutdown-timeout", "0").start()
        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
                running = pool.submit(host.request, "GET", "/larkpost.dll?Sleep")
                time.sleep(0.5)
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
