"""The durable spool through the real larkpost-host with real mail peers on
port 25 of 127.0.0.220-229: with the relay down, Sends are answered with
their redirects and delivered once it is back, exactly once each (their
Message-IDs matched against the spool's rows), also across a kill -9 of the
host right after a redirect or at a random moment of a run of 500 Sends; a
450 is retried and a 550 kept as failed at once; a relay that answers 450
for ever fails the message when its lifetime ends, never to be tried again,
and /metrics counts the spool's messages and attempts (promtool accepts it); a full disk (a small tmpfs
in a mount namespace of the host's own) answers 503, never a redirect whose
message the spool does not hold, and the host goes on serving; once the
delivered rows are gone, new Sends are committed and delivered again; an unreadable
spool file stops the host, naming it; the operator lists, shows, retries and
deletes messages with `larkpost-host queue` through the admin socket."""

import os
import random
import re
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

import harness
import mail_peers

OKPAGE = "http://example.org/thanks"
SPOOL_FAILED = 135
MESSAGE_ID = re.compile(rb"^Message-ID: *(<[^>\r\n]+>)", re.M | re.I)
RETRY = "spool-retry = 200ms\nspool-retry-max = 1s\n"
PROMTOOL = "/usr/bin/promtool"
METRICS_LINE = r"serving metrics on http://[\d.]+:(\d+)/metrics"


def form(**changes) -> bytes:
    fields = {"server": "", "to": "Ann <ann@example.org>", "cc": "", "bcc": "",
              "from": "webform@example.org", "subject": "Spooled", "body": "Hello\r\n",
              "subjectprefix": "", "okpage": OKPAGE}
    fields.update(changes)
    return urllib.parse.urlencode(fields).encode("ascii")


def spooled_ids(path: str) -> dict:
    """{id: Message-ID} of the spool's rows, read as a second connection."""
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        rows = db.execute("SELECT id, text FROM message").fetchall()
    return {row[0]: MESSAGE_ID.search(bytes(row[1])).group(1) for row in rows}


def count_in_namespace(pid: int, path: str) -> int:
    """The spool's rows as seen in the mount namespace of process `pid` (a
    path through /proc/PID/root would not do: SQLite resolves its link)."""
    script = ("import sqlite3, sys\n"
              "db = sqlite3.connect(f'file:{sys.argv[1]}?mode=ro', uri=True)\n"
              "print(db.execute('SELECT count(*) FROM message').fetchone()[0])\n")
    out = subprocess.run(["nsenter", "-t", str(pid), "-m", "/usr/bin/python3", "-c", script,
                          path], check=True, capture_output=True, text=True).stdout
    return int(out)


def spool_states(path: str) -> list:
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return db.execute("SELECT state, attempts, last_error FROM message").fetchall()


class FlakyPeer(mail_peers.ScriptedPeer):
    """Answers the end of data with each of `ends` in turn, the last one after."""

    def __init__(self, address, ends):
        super().__init__(address)
        self.ends = list(ends)
        self.attempts = 0

    def _reply_for(self, verb):
        if verb == ".":
            self.attempts += 1
            return self.ends[min(self.attempts, len(self.ends)) - 1]
        return super()._reply_for(verb)


class SpoolThroughTheHost(unittest.TestCase):
    def setUp(self):
        self.module = harness.require_real_module(self)
        mail_peers.require_port_25(self)
        self.dir = tempfile.mkdtemp(prefix="larkpost-spool-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.spool = os.path.join(self.dir, "spool.sqlite")

    def policy(self, relay: str, extra: str = "", spool: str = None) -> str:
        path = os.path.join(self.dir, "policy.conf")
        with open(path, "w") as f:
            f.write(f"server = {relay}\nspool = {spool or self.spool}\n{RETRY}{extra}")
        return path

    def host(self, policy: str, *flags: str, prefix=()) -> harness.HostProcess:
        host = harness.HostProcess(self.module, "--policy", policy, *flags,
                                   prefix=prefix).start()
        self.addCleanup(host.stop)
        return host

    def sink(self, address: str) -> mail_peers.SmtpSink:
        sink = mail_peers.SmtpSink(address)
        self.assertTrue(sink.start_owning(), f"smtp-sink could not take {address}:25")
        self.addCleanup(sink.stop)
        return sink

    def post(self, host, **changes):
        status, headers, body = host.request(
            "POST", host.mount + "?Send", body=form(**changes),
            headers={"Content-Type": "application/x-www-form-urlencoded"}, timeout_s=30)
        return status, headers.get("Location"), body

    def assertRedirected(self, host, **changes):
        status, location, body = self.post(host, **changes)
        self.assertEqual((status, location), (302, OKPAGE), body)

    def delivered_ids(self, sink) -> list:
        return [MESSAGE_ID.search(raw).group(1) for raw in sink.raw_messages()]

    def test_relay_down_then_up_delivers_each_once(self):
        host = self.host(self.policy("127.0.0.220"))
        for n in range(20):
            self.assertRedirected(host, subject=f"Spooled {n}")
        spooled = set(spooled_ids(self.spool).values())
        self.assertEqual(len(spooled), 20)
        host.wait_for_log(r"outcome=spooled page=- id=\d+ ")
        sink = self.sink("127.0.0.220")
        self.assertEqual(len(sink.wait_for_exactly(20, timeout_s=30)), 20)
        harness.wait_until(lambda: not spooled_ids(self.spool), "the spool to empty", 60)
        time.sleep(1.5)  # past a retry: nothing goes twice
        delivered = self.delivered_ids(sink)
        self.assertEqual(sorted(delivered), sorted(spooled))
        self.assertIn("larkpost: spool: message", host.log())

    def test_kill_after_the_redirect_loses_nothing(self):
        policy = self.policy("127.0.0.221")
        host = self.host(policy)
        self.assertRedirected(host, subject="Across a crash")
        host.kill()
        spooled = list(spooled_ids(self.spool).values())
        self.assertEqual(len(spooled), 1)
        host = self.host(policy)
        sink = self.sink("127.0.0.221")
        self.assertEqual(len(sink.wait_for_exactly(1, timeout_s=30)), 1)
        self.assertEqual(self.delivered_ids(sink), spooled)

    def test_kill_at_a_random_moment_of_a_run(self):
        policy = self.policy("127.0.0.226")
        sink = self.sink("127.0.0.226")
        host = self.host(policy)
        outcomes = {}  # subject: "ok" (redirected), "refused" or "lost" (no answer)
        lock = threading.Lock()
        counter = iter(range(500))

        def sender():
            for n in counter:
                subject = f"Run {n}"
                try:
                    status, location, _ = self.post(host, subject=subject)
                    outcome = "ok" if (status, location) == (302, OKPAGE) else "refused"
                except OSError:
                    outcome = "lost"
                with lock:
                    outcomes[subject] = outcome

        threads = [threading.Thread(target=sender) for _ in range(4)]
        for thread in threads:
            thread.start()
        # A random moment: after a random number of answers, with more to come.
        stop_after = random.randint(50, 400)
        harness.wait_until(lambda: len(outcomes) >= stop_after, f"{stop_after} answers", 60)
        host.kill()
        for thread in threads:
            thread.join()
        answered = {s for s, o in outcomes.items() if o == "ok"}
        refused = {s for s, o in outcomes.items() if o == "refused"}
        self.assertLess(len(answered), 500)
        host = self.host(policy)
        harness.wait_until(lambda: not spooled_ids(self.spool), "the spool to empty", 60)
        subjects = {m["Subject"] for m in sink.messages()}
        self.assertEqual(answered - subjects, set())  # every answered Send delivered
        self.assertEqual(refused & subjects, set())   # and none refused

    def test_a_450_is_retried_and_a_550_fails_at_once(self):
        rows = {
            "450 then 250": ("127.0.0.222", ["450 4.3.0 try later", "250 ok"], 2, []),
            "550": ("127.0.0.223", ["550 5.7.1 no"], 1, [("failed", 1)]),
        }
        for name, (address, ends, attempts, left) in rows.items():
            with self.subTest(name):
                spool = os.path.join(self.dir, address + ".sqlite")
                peer = FlakyPeer(address, ends).start()
                self.addCleanup(peer.stop)
                host = self.host(self.policy(address, spool=spool))
                self.assertRedirected(host)
                harness.wait_until(lambda: peer.attempts >= attempts, f"{attempts} attempts")
                time.sleep(1.5)  # a retry would have come by now
                self.assertEqual(peer.attempts, attempts)
                harness.wait_until(
                    lambda: [(s, a) for s, a, _ in spool_states(spool)] == left,
                    f"the spool to hold {left}")
                if left:
                    self.assertIn("550 5.7.1 no", spool_states(spool)[0][2])
                    host.wait_for_log(r"spool: message \d+ failed: .*550 5\.7\.1 no")
                host.stop()

    def test_the_lifetime_ends_the_message_failed_and_the_metrics_count_it(self):
        if not os.access(PROMTOOL, os.X_OK):
            harness.cannot_run(self, f"{PROMTOOL} is not installed (Debian package prometheus)")
        peer = FlakyPeer("127.0.0.228", ["450 4.3.0 try later"]).start()
        self.addCleanup(peer.stop)
        admin = os.path.join(self.dir, "admin.sock")
        host = self.host(self.policy("127.0.0.228", "spool-lifetime = 2s\n"),
                         "--metrics", "127.0.0.1:0", "--admin-socket", admin)
        port = int(host.wait_for_log(METRICS_LINE).group(1))

        def scrape() -> str:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as got:
                return got.read().decode()

        def value(text: str, series: str) -> float:
            found = re.search("^" + re.escape(series) + r" (\S+)$", text, re.M)
            self.assertIsNotNone(found, f"{series} in\n{text}")
            return float(found.group(1))

        self.assertRedirected(host)
        harness.wait_until(lambda: peer.attempts >= 1, "the first attempt")
        text = scrape()
        self.assertEqual(value(text, 'larkpost_spool_messages{state="queued"}'), 1)
        self.assertGreater(value(text, "larkpost_spool_oldest_message_age_seconds"), 0)
        harness.wait_until(lambda: [s for s, _, _ in spool_states(self.spool)] == ["failed"],
                           "the lifetime to end", 30)
        attempts = peer.attempts
        self.assertGreater(attempts, 1)  # deferred before it ended
        time.sleep(1.5)  # a retry would have come by now
        self.assertEqual(peer.attempts, attempts)
        self.assertIn("450 4.3.0 try later", spool_states(self.spool)[0][2])
        host.wait_for_log(r"spool: message \d+ failed: .*450 4\.3\.0 try later")
        listing = subprocess.run(
            [harness.host_binary(), "queue", "--admin-socket", admin, "list"],
            capture_output=True, text=True, timeout=30)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertRegex(listing.stdout, rf"^\d+ form=- age=\d+s attempts={attempts} "
                                         r"state=failed last-error=.*450 4\.3\.0 try later\n$")
        text = scrape()
        for series, want in (('larkpost_spool_messages{state="queued"}', 0),
                             ('larkpost_spool_messages{state="failed"}', 1),
                             ('larkpost_spool_delivery_attempts_total{outcome="delivered"}', 0),
                             ('larkpost_spool_delivery_attempts_total{outcome="deferred"}',
                              attempts - 1),
                             ('larkpost_spool_delivery_attempts_total{outcome="failed"}', 1)):
            with self.subTest(series):
                self.assertEqual(value(text, series), want)
        self.assertGreaterEqual(value(text, "larkpost_spool_oldest_message_age_seconds"), 1.5)
        checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(),
                                 capture_output=True, timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_a_full_disk_answers_503_and_no_redirect_without_its_message(self):
        if shutil.which("unshare") is None or shutil.which("nsenter") is None:
            harness.cannot_run(self, "unshare or nsenter (util-linux) is missing")
        disk = os.path.join(self.dir, "disk")
        os.mkdir(disk)
        spool = os.path.join(disk, "spool.sqlite")
        # The host in a mount namespace of its own, its spool on 12 MiB of tmpfs.
        prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                  f"mount -t tmpfs -o size=12m tmpfs {disk} && exec \"$@\"", "sh"]
        host = self.host(self.policy("127.0.0.224", spool=spool), prefix=prefix)
        body = "x" * 30000 + "\r\n"
        redirects, refusals = 0, 0
        for n in range(400):
            status, location, answer = self.post(host, subject=f"Full {n}", body=body)
            if status == 302:
                self.assertEqual(location, OKPAGE)
                redirects += 1
            else:
                self.assertEqual(status, 503, answer)
                self.assertIn(b"can't be accepted just now", answer)
                refusals += 1
                if refusals == 3:
                    break
            # Every redirect's message is in the spool.
            self.assertEqual(count_in_namespace(host.process.pid, spool), redirects)
        self.assertEqual(refusals, 3)
        self.assertGreater(redirects, 0)
        self.assertIn("a submission was refused", host.log())
        status, _, _ = host.request("GET", host.mount)
        self.assertEqual(status, 200)  # still serving
        # The relay back: every redirected message arrives, none twice.
        sink = self.sink("127.0.0.224")
        self.assertEqual(len(sink.wait_for_exactly(redirects, timeout_s=60)), redirects)
        time.sleep(1.5)  # past a retry
        self.assertEqual(len(set(self.delivered_ids(sink))), redirects)
        self.assertEqual(len(sink.raw_messages()), redirects)
        # Room again (the delivered rows gone): new commits succeed and go.
        harness.wait_until(lambda: count_in_namespace(host.process.pid, spool) == 0,
                           "the spool to empty", 60)
        for n in range(3):
            status, location, answer = self.post(host, subject=f"Room {n}", body=body)
            self.assertEqual((status, location), (302, OKPAGE), answer)
        arrived = sink.wait_for_exactly(redirects + 3, timeout_s=60)
        self.assertEqual(len(arrived), redirects + 3)
        self.assertLessEqual({"Room 0", "Room 1", "Room 2"}, {m["Subject"] for m in sink.messages()})

    def test_queue_commands_through_the_admin_socket(self):
        peer = FlakyPeer("127.0.0.227", ["550 5.7.1 no"]).start()
        self.addCleanup(peer.stop)
        socket_path = os.path.join(self.dir, "admin.sock")
        host = harness.HostProcess(self.module, "--policy", self.policy("127.0.0.227"),
                                   "--admin-socket", socket_path).start()
        self.addCleanup(host.stop)
        self.assertEqual(os.stat(socket_path).st_mode & 0o777, 0o600)

        def queue(*words):
            done = subprocess.run([harness.host_binary(), "queue", "--admin-socket", socket_path,
                                   *words], capture_output=True, text=True, timeout=30)
            return done.returncode, done.stdout + done.stderr

        self.assertRedirected(host, body="The body text\r\n")
        harness.wait_until(lambda: [s for s, _, _ in spool_states(self.spool)] == ["failed"],
                           "the message to fail")
        code, listing = queue("list")
        self.assertEqual(code, 0, listing)
        self.assertRegex(listing, r"^(\d+) form=- age=\d+s attempts=1 state=failed "
                                  r"last-error=send: error 22: 550 5\.7\.1 no\n$")
        message = re.match(r"\d+", listing).group(0)
        code, shown = queue("show", message)
        self.assertEqual(code, 0, shown)
        self.assertIn("mail-from: webform@example.org\nrcpt-to: ann@example.org\n", shown)
        self.assertIn("Subject: Spooled", shown)
        self.assertNotIn("The body text", shown)
        self.assertIn("The body text", queue("show", message, "--body")[1])
        self.assertEqual(queue("retry", message)[0], 0)
        harness.wait_until(lambda: peer.attempts == 2, "the retried attempt")
        harness.wait_until(lambda: [s for s, _, _ in spool_states(self.spool)] == ["failed"],
                           "the message to fail again")
        rows = {
            "delete": (("delete", message), 0, f"message {message} deleted"),
            "delete again": (("delete", message), 1, f"no message {message} in the spool"),
            "show a missing one": (("show", "999"), 1, "no message 999"),
            "an unknown command": (("frob",), 2, "unknown command"),
            "no command": ((), 2, "usage"),
        }
        for name, (words, want_code, want_text) in rows.items():
            with self.subTest(name):
                code, text = queue(*words)
                self.assertEqual(code, want_code, text)
                self.assertIn(want_text, text)
        self.assertEqual(queue("list"), (0, ""))
        host.stop()
        code, text = queue("list")
        self.assertEqual(code, 3, text)
        self.assertIn("cannot reach the service", text)

    def test_an_unreadable_spool_stops_the_host_naming_it(self):
        with open(self.spool, "wb") as f:
            f.write(b"this is no database, only text\n" * 200)
        host = harness.HostProcess(self.module, "--policy", self.policy("127.0.0.225"))
        with self.assertRaises(RuntimeError) as refused:
            host.start()
        self.assertIn(f"spool {self.spool}: it is no sound spool database", str(refused.exception))


if __name__ == "__main__":
    harness.run_tests()
