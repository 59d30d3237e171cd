"""Load with a hostile peer among real ones: 500 Send requests from 50
concurrent clients through the real host, nine in ten to Postfix's
smtp-sink and one in ten to a mail server that never says a word. Every
request gets its answer, every delivered mail arrives exactly once, and the
host's memory stays under a bound."""

import collections
import concurrent.futures
import re
import threading
import time
import unittest

import hostile_peers
from hostile_support import (assert_clean_exit, form, harness, mail_peers, memory_bound_kib,
                             page_with, post_send, proc_status, require_port_25_for_class)

SINK = "127.0.0.121"
SILENT = "127.0.0.122"
REQUESTS = 500
CLIENTS = 50
# Highest VmHWM of the plain (debug) host in this run, measured at about
# 10 MiB with 50 requests in the module at once (57 MiB under ASan, 117 MiB
# under TSan).
PLAIN_HWM_BOUND_KIB = 32 * 1024


class LoadWithASilentPeerTest(unittest.TestCase):
    def test_500_requests_50_clients_one_in_ten_silent(self):
        require_port_25_for_class()
        with mail_peers.SmtpSink(SINK) as sink, \
                hostile_peers.HostilePeer(SILENT, "silent") as silent, \
                harness.HostProcess(harness.real_module(), "--quiet") as host:
            pid = host.process.pid
            peak = {"rss": 0}
            sampling = threading.Event()

            def sample():
                while not sampling.wait(0.1):
                    peak["rss"] = max(peak["rss"], proc_status(pid)["VmRSS"])

            def send(number):
                server = SILENT if number % 10 == 9 else SINK
                status, headers, body = post_send(
                    host, form(server=server, subject=f"load {number:03d}"), timeout_s=60)
                return number, server, status, headers.get("Location"), body

            sampler = threading.Thread(target=sample)
            sampler.start()
            start = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(max_workers=CLIENTS) as pool:
                results = list(pool.map(send, range(REQUESTS)))
            elapsed = time.monotonic() - start
            sampling.set()
            sampler.join()

            delivered = []
            for number, server, status, location, body in results:
                if server == SINK:
                    self.assertEqual((status, location), (302, "http://example.org/thanks"),
                                     f"request {number}: {body[:200]!r}")
                    delivered.append(number)
                else:
                    self.assertEqual((status, body), (200, page_with(111, "22", "")),
                                     f"request {number}")
            self.assertEqual(len(delivered), REQUESTS * 9 // 10)
            self.assertEqual(silent.connections, REQUESTS // 10)

            raws = sink.wait_for_messages(len(delivered), timeout_s=30)
            subjects = collections.Counter(
                int(m.group(1)) for m in (re.search(rb"\nSubject: load (\d+)\r?\n", raw)
                                          for raw in raws))
            self.assertEqual(len(raws), len(delivered), "a mail arrived twice, or not at all")
            self.assertEqual(sorted(subjects), delivered)
            self.assertEqual(set(subjects.values()), {1})

            hwm = max(proc_status(pid)["VmHWM"], peak["rss"])
            print(f"\n{REQUESTS} requests from {CLIENTS} clients in {elapsed:.1f} s; host peak "
                  f"VmRSS {peak['rss']} KiB, VmHWM {hwm} KiB", flush=True)
            self.assertLess(hwm, memory_bound_kib(PLAIN_HWM_BOUND_KIB))
            assert_clean_exit(self, host)


if __name__ == "__main__":
    harness.run_tests()
