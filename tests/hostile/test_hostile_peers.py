"""Hostile mail servers against the real host over HTTP. Each Send to one of
them ends with its page within the client's bounds (2 s without data per
reply, 10 s and 1 MiB per reply at most, a peer's close ends a read at once;
after a failed greeting or HELO, QUIT gets the same bounds once more), while
other requests are served; afterwards both workers are free again, the
connection to the peer is closed, and the host's memory stays bounded."""

import concurrent.futures
import time
import unittest

import hostile_peers
from hostile_support import (assert_clean_exit, form, harness, memory_bound_kib, open_descriptors,
                             page_with, post_send, proc_status, require_port_25_for_class)

SLOW_OK = "127.0.0.101"   # a correct server, to show that both workers are free
# Highest VmHWM of the plain (debug) host over every case, measured at about
# 12 MiB (the 10 MiB flood included; 36 MiB under ASan, 54 MiB under TSan).
PLAIN_HWM_BOUND_KIB = 32 * 1024

# mode, address, page, error, reply (None: checked by the case), seconds at least, at most
CASES = [
    ("silent", "127.0.0.102", 111, "22", "", 3.5, 12),
    ("close_after_greeting", "127.0.0.103", 111, "22", "", 0, 3),
    ("reset_mid_reply", "127.0.0.104", 108, "22", "250 2.1.0 half a rep", 0, 4),
    ("drip", "127.0.0.105", 111, "22", None, 19, 32),
    ("flood", "127.0.0.106", 111, "22", "A" * (1 << 20), 0, 8),
    ("nul", "127.0.0.107", 108, "22", b"550 \x00<b>refused</b>\x00 & \"gone\"", 0, 3),
    ("continuation_flood", "127.0.0.108", 108, "22",
     hostile_peers.multi_line(250, hostile_peers.CONTINUATION_LINES)[:-2], 0, 4),
    ("silent_after_data", "127.0.0.109", 108, "22", "", 3.5, 12),
]


def timed(call, *args):
    start = time.monotonic()
    result = call(*args)
    return result, time.monotonic() - start


class HostilePeersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_port_25_for_class()
        # Class cleanups run even when a later step here fails.
        module = harness.real_module()
        cls.host = harness.HostProcess(module, "--workers", "2", "--queue", "0").start()
        cls.addClassCleanup(cls.host.stop)
        cls.slow_ok = hostile_peers.HostilePeer(SLOW_OK, "slow_ok").start()
        cls.addClassCleanup(cls.slow_ok.stop)
        cls.pool = concurrent.futures.ThreadPoolExecutor(max_workers=4)
        cls.addClassCleanup(cls.pool.shutdown)

    def send_to_slow_ok(self):
        """Sends to the correct server; returns its status. The HTTP front
        gives its worker slot back before it writes the answer, so once a
        client has its answer the slot is free: no 503 is ever right here."""
        return post_send(self.host, form(server=SLOW_OK))[0]

    def test_each_hostile_peer_gets_its_page_in_time(self):
        pid = self.host.process.pid
        descriptors = open_descriptors(pid)
        for mode, address, number, error, reply, least_s, most_s in CASES:
            with self.subTest(mode), hostile_peers.HostilePeer(address, mode) as peer:
                hostile = self.pool.submit(timed, post_send, self.host, form(server=address))
                # Once the peer has the host's connection, the Send holds a
                # worker; meanwhile the other worker answers at once.
                harness.wait_until(lambda: peer.connections, f"{mode}: the host connects")
                (status, _, body), seconds = timed(self.host.request, "GET", self.host.mount)
                self.assertEqual(status, 200)
                self.assertLess(seconds, 1.0, "a request waited behind the hostile one")

                (status, _, body), seconds = hostile.result(timeout=most_s + 30)
                self.assertEqual(status, 200)
                if reply is None:  # the drip: what the QUIT read got, about 20 bytes
                    self.assertRegex(body, rb"LastCommandResponse was &quot;x{10,25}&quot;")
                    reply = body.split(b"&quot;")[1].decode()
                self.assertEqual(body, page_with(number, error, reply))
                self.assertGreaterEqual(seconds, least_s)
                self.assertLess(seconds, most_s)
                self.assertNotIn(b"<b>", body)
                if mode == "silent_after_data":
                    self.assertEqual(peer.messages, 1, "the data stream did not arrive whole")

                # The worker is free again: two requests run side by side.
                both = [self.pool.submit(self.send_to_slow_ok) for _ in range(2)]
                self.assertEqual([f.result(timeout=30) for f in both], [302, 302])
                # The host closed its side of the hostile connection.
                harness.wait_until(lambda: not peer._open,
                                   f"{mode}: the host closes the hostile connection", 5)
        self.assertLessEqual(open_descriptors(pid), descriptors + 2)
        hwm = proc_status(pid)["VmHWM"]
        self.assertLess(hwm, memory_bound_kib(PLAIN_HWM_BOUND_KIB), f"VmHWM {hwm} KiB")
        print(f"\nhost VmHWM after every hostile peer: {hwm} KiB", flush=True)

    def test_zz_host_exits_cleanly(self):
        # Runs last (by name): every connection above has ended.
        assert_clean_exit(self, self.host)


if __name__ == "__main__":
    harness.run_tests()
