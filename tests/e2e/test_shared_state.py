"""Two real hosts sharing one redis-server the test starts itself (loopback,
no persistence, stopped by its pid): one client held to one send-rate and
the module to one send-rate-total across both; an ALTCHA challenge solved
once delivers through one host and is refused by the other; the server
paused then killed under each shared-state-down (answers within the
timeout and a margin, the errors counted, local limits per host), and back
again: shared without a restart; a wrong password; the scripts flushed
mid-run."""

import base64
import hashlib
import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import harness
import mail_peers

SINK = "127.0.0.210"
CLIENT_A, CLIENT_B, CLIENT_C, CLIENT_D = ("192.0.2.61", "192.0.2.62", "192.0.2.63",
                                          "192.0.2.64")
REDIS_SERVER = "/usr/bin/redis-server"
SOURCE_DIR = os.environ.get("LARKPOST_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PAGES = os.path.join(SOURCE_DIR, "gateway", "pages")
SHARED_STATE_DOWN = 140
ANSWER_BOUND_S = 2.0  # a 50 ms timeout, with room for a loaded machine


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisPeer:
    """A redis-server on a loopback port of its own."""

    def __init__(self, *extra: str):
        self.port = free_port()
        self.extra = extra
        self.process = None

    def start(self) -> "RedisPeer":
        self.process = subprocess.Popen(
            [REDIS_SERVER, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--daemonize", "no", *self.extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                if self.command("PING").startswith((b"+PONG", b"-NOAUTH")):
                    return self
            except OSError:
                pass
            time.sleep(0.02)
        raise AssertionError("redis-server did not answer")

    def command(self, *args: str) -> bytes:
        """One command in RESP; the raw first reply (enough for these tests)."""
        payload = f"*{len(args)}\r\n".encode() + b"".join(
            f"${len(a.encode())}\r\n{a}\r\n".encode() for a in args)
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(payload)
            return s.recv(65536)

    def signal(self, sig) -> None:
        self.process.send_signal(sig)

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.kill()
            self.process.wait(timeout=10)


def send_form(client: str, subject: str = "Shared") -> bytes:
    return urllib.parse.urlencode({
        "server": SINK, "to": "ann@example.org", "cc": "", "bcc": "",
        "from": "visitor@example.org", "subject": subject, "body": "Hello\r\n",
        "subjectprefix": "", "okpage": "http://example.org/thanks"}).encode()


def post_send(host, client: str):
    started = time.monotonic()
    status, headers, body = host.request(
        "POST", host.mount + "?Send", body=send_form(client),
        headers={"Content-Type": "application/x-www-form-urlencoded",
                 "X-Forwarded-For": client}, timeout_s=30)
    return status, headers, body, time.monotonic() - started


def rate_key(rate: str, client: str) -> str:
    """The shared key of `client`'s bucket under the global `rate`."""
    return f"larkpost:rate:{rate}::" + (b"4:" + socket.inet_aton(client)).hex()


def solve_altcha(challenge: dict) -> str:
    """The `altcha` field of a solved challenge: the counter whose PBKDF2 key
    starts with the key prefix, as the widget finds it."""
    p = challenge["parameters"]
    nonce, salt = bytes.fromhex(p["nonce"]), bytes.fromhex(p["salt"])
    for counter in range(0, 1 << 20):
        key = hashlib.pbkdf2_hmac("sha256", nonce + counter.to_bytes(4, "big"), salt,
                                  p["cost"], p["keyLength"])
        if key.hex().startswith(p["keyPrefix"]):
            payload = {"challenge": challenge,
                       "solution": {"counter": counter, "derivedKey": key.hex(), "time": 1}}
            return base64.b64encode(json.dumps(payload).encode()).decode()
    raise AssertionError("no counter solves the challenge")


class SharedStateTest(unittest.TestCase):
    def setUp(self):
        self.module = harness.require_real_module(self)
        mail_peers.require_port_25(self)
        if not os.access(REDIS_SERVER, os.X_OK):
            harness.cannot_run(self, f"{REDIS_SERVER} is not installed (scripts/install-deps.sh test)")
        self.dir = tempfile.TemporaryDirectory(prefix="larkpost-shared-")
        self.addCleanup(self.dir.cleanup)
        self.sink = mail_peers.SmtpSink(SINK).start()
        self.addCleanup(self.sink.stop)

    def redis(self, *extra: str) -> RedisPeer:
        peer = RedisPeer(*extra).start()
        self.addCleanup(peer.stop)
        return peer

    def secret(self, name: str, text: str) -> str:
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text + "\n")
        os.chmod(path, 0o600)
        return path

    def hosts(self, redis: RedisPeer, text: str, count: int = 2) -> list:
        path = os.path.join(self.dir.name, f"policy-{time.monotonic_ns()}.conf")
        with open(path, "w") as f:
            f.write(f"shared-state = redis://127.0.0.1:{redis.port}\ntrust-proxy = 127.0.0.1\n"
                    + text)
        started = []
        for _ in range(count):
            host = harness.HostProcess(self.module, "--policy", path, "--metrics", "127.0.0.1:0")
            host.start()
            self.addCleanup(host.stop)
            started.append(host)
        return started

    def statuses(self, host, client: str, count: int) -> list:
        answers = [post_send(host, client) for _ in range(count)]
        for answer in answers:
            self.assertLess(answer[3], ANSWER_BOUND_S)
        return [answer[0] for answer in answers]

    def wait_until_shared(self, redis: RedisPeer, host) -> None:
        """Sends from throwaway clients until one's bucket shows in Redis:
        the breaker let a try through and the store answers again."""
        deadline = time.monotonic() + 20
        n = 0
        while time.monotonic() < deadline:
            n += 1
            client = f"203.0.113.{n % 250 + 1}"
            post_send(host, client)
            if redis.command("EXISTS", rate_key("2/60000", client)) == b":1\r\n":
                return
            time.sleep(0.1)
        self.fail("the shared store never answered again")


class AcrossTwoHosts(SharedStateTest):
    def test_one_client_one_rate_across_both_and_scripts_flushed_mid_run(self):
        redis = self.redis()
        first, second = self.hosts(redis, "send-rate = 5/minute\n")
        self.assertEqual(self.statuses(first, CLIENT_A, 3), [302] * 3)
        self.assertEqual(redis.command("SCRIPT", "FLUSH"), b"+OK\r\n")
        self.assertEqual(self.statuses(second, CLIENT_A, 2), [302] * 2)
        status, headers, body, _ = post_send(first, CLIENT_A)
        self.assertEqual(status, 429, body)
        self.assertTrue(1 <= int(headers["Retry-After"]) <= 12, headers)
        self.assertEqual(post_send(second, CLIENT_A)[0], 429)
        self.assertEqual(self.statuses(second, CLIENT_B, 1), [302])
        self.assertEqual(len(self.sink.wait_for_messages(6)), 6)
        # Idle buckets cost nothing: each key expires.
        ttl = int(redis.command("PTTL", rate_key("5/60000", CLIENT_A))[1:].split(b"\r")[0])
        self.assertTrue(0 < ttl <= 60001, ttl)
        for host in (first, second):
            self.assertEqual(host.metrics().get("larkpost_shared_state_error_total"), 0)

    def test_send_rate_total_across_both(self):
        redis = self.redis()
        first, second = self.hosts(redis, "send-rate-total = 3/minute\n")
        self.assertEqual(post_send(first, CLIENT_A)[0], 302)
        self.assertEqual(post_send(second, CLIENT_B)[0], 302)
        self.assertEqual(post_send(first, CLIENT_C)[0], 302)
        self.assertEqual(post_send(second, CLIENT_D)[0], 429)
        self.assertEqual(post_send(first, CLIENT_D)[0], 429)

    def test_a_challenge_solved_once_delivers_through_one_host_only(self):
        redis = self.redis()
        key = self.secret("altcha.key", "an ALTCHA key of the test's own")
        first, second = self.hosts(redis, (
            f"server = {SINK}\nsender = site@example.org\npage-recipients = no\n"
            f"[form contact]\nto = ann@example.org\nbot-check = altcha\naltcha-key-file = {key}\n"
            "altcha-min-seconds = 0\naltcha-cost = 1\n"))
        status, _, body = first.request("GET", first.mount + "?Challenge&form=contact")
        self.assertEqual(status, 200, body)
        field = solve_altcha(json.loads(body))
        fields = urllib.parse.urlencode({"form": "contact", "body": "Hello", "altcha": field}).encode()
        answers = []
        for host in (first, second):
            status, _, body = host.request("POST", host.mount + "?SendForm", body=fields, headers={
                "Content-Type": "application/x-www-form-urlencoded", "Accept": "application/json"})
            answers.append((status, json.loads(body).get("page", 0)))
        self.assertEqual(answers, [(200, 0), (403, 133)])
        self.assertEqual(len(self.sink.wait_for_messages(1)), 1)


class RedisAway(SharedStateTest):
    def test_each_down_behaviour_then_shared_again_without_a_restart(self):
        rows = {
            # down: (statuses of three Sends of one client on each host while away)
            "local": [302, 302, 429],
            "open": [302, 302, 302],
            "closed": [503, 503, 503],
        }
        for down, want in rows.items():
            with self.subTest(down=down):
                redis = self.redis()
                first, second = self.hosts(
                    redis, f"send-rate = 2/minute\nshared-state-down = {down}\n")
                self.assertEqual(self.statuses(first, CLIENT_A, 1), [302])
                redis.signal(signal.SIGSTOP)
                self.assertEqual(self.statuses(first, CLIENT_B, 3), want)
                # Each host on its own: the same answers again on the second.
                self.assertEqual(self.statuses(second, CLIENT_B, 3), want)
                if down == "closed":
                    status, headers, body, _ = post_send(first, CLIENT_C)
                    wait = headers.get("Retry-After", "")
                    with open(os.path.join(PAGES, f"{SHARED_STATE_DOWN}.html"), "rb") as f:
                        self.assertEqual(body, f.read().replace(b"%1", wait.encode()))
                    self.assertTrue(wait.isdigit(), headers)
                redis.signal(signal.SIGKILL)
                redis.process.wait(timeout=10)
                self.assertEqual(self.statuses(first, CLIENT_C, 1)[0], want[0])
                for host in (first, second):
                    self.assertGreaterEqual(host.metrics().get("larkpost_shared_state_error_total"), 3)
                first.wait_for_log(r"warning: shared state: redis://127\.0\.0\.1:\d+: .*"
                                   f"shared-state-down {down}")

                # The same port again, the hosts as they were: shared once more.
                redis.start()
                self.wait_until_shared(redis, first)
                self.wait_until_shared(redis, second)
                self.assertEqual(post_send(first, CLIENT_D)[0], 302)
                self.assertEqual(post_send(second, CLIENT_D)[0], 302)
                self.assertEqual(post_send(first, CLIENT_D)[0], 429)

    def test_a_wrong_password_falls_back_and_is_counted(self):
        redis = self.redis("--requirepass", "the-right-one")
        password = self.secret("redis.password", "a-wrong-one")
        (host,) = self.hosts(redis, f"send-rate = 2/minute\nshared-state-password-file = {password}\n",
                             count=1)
        self.assertEqual(self.statuses(host, CLIENT_A, 3), [302, 302, 429])
        host.wait_for_log(r"warning: shared state: .*AUTH refused: WRONGPASS")
        self.assertGreaterEqual(host.metrics().get("larkpost_shared_state_error_total"), 1)


if __name__ == "__main__":
    harness.run_tests()
