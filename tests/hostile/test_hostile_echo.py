"""Pages that repeat what came from outside, pushed as far as they go: 50
requests at once through the real host, half with a form value the policy
refuses (a mail server or a recipient of a whole request body's worth of
double quotes, which a page escapes to six bytes each), half to a mail server
whose greeting is 1 MiB of double quotes. No client reads its answer until
every one has been answered. Each page shows the value cut and marked, and the
host's peak memory stays under the bound the README states."""

import concurrent.futures
import os
import tempfile
import time
import unittest

import hostile_peers
from hostile_support import (assert_clean_exit, form, harness, memory_bound_kib,
                             page_with, proc_status, require_port_25_for_class)

QUOTES_PEER = "127.0.0.140"
REQUESTS = 50
MAX_BODY = 1 << 20  # the host's --max-body here: the README's bound is for 50 such bodies
# The README's bound on the host's peak RSS for these 50 requests: measured
# at 60 to 270 MiB (debug build; the large bodies are read and decoded at
# once, about 5 MiB each, so 50 of them in the module together take about
# 250 MiB), and at 940 MiB when pages repeated whole values.
PLAIN_HWM_BOUND_KIB = 384 * 1024
ANSWER_WAIT_S = 60
PAGE_BOUND = 4096  # a stored page and two cut values, escaped


def quotes_form(field: str, suffix: bytes = b"") -> bytes:
    """A form whose `field` fills the rest of a body of MAX_BODY bytes with
    raw double quotes (a quote needs no escape in a form body)."""
    body = form(**{"server": QUOTES_PEER, field: "FILL"})
    room = MAX_BODY - (len(body) - len(b"FILL")) - len(suffix)
    return body.replace(b"FILL", b'"' * room + suffix)


def raw_post(host, body: bytes) -> bytes:
    return (b"POST " + host.mount.encode() + b"?Send HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


def read_all(sock) -> bytes:
    received = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return received
        received += chunk


class EchoedValuesMemoryTest(unittest.TestCase):
    def test_fifty_requests_echoing_the_most_stay_bounded(self):
        require_port_25_for_class()
        with tempfile.TemporaryDirectory() as folder:
            policy = os.path.join(folder, "policy")
            with open(policy, "w") as f:
                f.write(f"allow-server = {QUOTES_PEER}\nallow-recipient = *@example.org\n")
            with hostile_peers.HostilePeer(QUOTES_PEER, "quote_flood"), \
                    harness.HostProcess(harness.real_module(), "--policy", policy,
                                        "--max-body", str(MAX_BODY)) as host:
                refused_server = quotes_form("server")
                refused_recipient = quotes_form("to", b"@example.org")
                # (request body, the page it gets)
                kinds = [
                    (refused_server, page_with(120, refused_server.split(b"server=")[1]
                                               .split(b"&")[0], "")),
                    (refused_recipient, page_with(121, refused_recipient.split(b"to=")[1]
                                                  .split(b"&")[0], "")),
                    (form(server=QUOTES_PEER), page_with(111, "22", b'"' * (1 << 20))),
                ]
                plan = [kinds[0 if n % 4 == 0 else 1 if n % 4 == 2 else 2] for n in range(REQUESTS)]
                self.assertGreater(len(refused_server), MAX_BODY - 1)
                sockets = [host.raw_socket(ANSWER_WAIT_S) for _ in plan]
                with concurrent.futures.ThreadPoolExecutor(max_workers=REQUESTS) as pool:
                    list(pool.map(lambda pair: pair[0].sendall(raw_post(host, pair[1][0])),
                                  zip(sockets, plan)))
                    # Nobody reads until the host has answered all of them.
                    deadline = time.monotonic() + ANSWER_WAIT_S
                    while (len(host.access_lines()) < REQUESTS
                           and time.monotonic() < deadline):
                        time.sleep(0.05)
                    hwm = proc_status(host.process.pid)["VmHWM"]
                    answers = list(pool.map(read_all, sockets))
                for s in sockets:
                    s.close()
                print(f"\nhost VmHWM with {REQUESTS} echoing requests: {hwm} KiB", flush=True)
                self.assertLess(hwm, memory_bound_kib(PLAIN_HWM_BOUND_KIB))
                for answer, (_, expected) in zip(answers, plan):
                    head, _, body = answer.partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head[:200])
                    self.assertEqual(body, expected)
                    self.assertLess(len(body), PAGE_BOUND)
                assert_clean_exit(self, host)


if __name__ == "__main__":
    harness.run_tests()
