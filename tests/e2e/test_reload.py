"""Reloading the policy through the real larkpost-host: on SIGHUP it reads its
settings file again and the module the policy file it names. A Send held
inside the module by a mail server that delays its reply to the end of the
data finishes under the policy it began with while the next one runs under
the new one; a broken file is refused with its line and the old policy stays;
the rate buckets carry over when the rates are unchanged. Then --check: ok,
or each kind of error with its file and line, and nothing served."""

import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import harness
import mail_peers

OKPAGE = "http://example.org/thanks"
HOLD_S = 30  # longest a held reply waits for its release; the test releases it far sooner
OLD_SERVER, NEW_SERVER = "127.0.0.71", "127.0.0.72"


def form(**changes) -> bytes:
    fields = {"server": "", "to": "old@example.org", "cc": "", "bcc": "",
              "from": "webform@example.org", "subject": "Reload", "body": "Hello\r\n",
              "subjectprefix": "", "okpage": OKPAGE}
    fields.update(changes)
    return urllib.parse.urlencode(fields).encode("ascii")


class HeldPeer(mail_peers.ScriptedPeer):
    """A scripted peer that holds its reply to the end of the data until
    released; `reached` is set once a mail's data has all arrived."""

    def __init__(self, address: str):
        super().__init__(address)
        self.reached = threading.Event()
        self.release = threading.Event()

    def _reply_for(self, verb: str) -> str:
        if verb == ".":
            self.reached.set()
            self.release.wait(HOLD_S)
        return super()._reply_for(verb)


def rcpt_lines(peer) -> list:
    return [line for line in peer.received if line.upper().startswith("RCPT TO:")]


class ReloadThroughTheHost(unittest.TestCase):
    def setUp(self):
        self.module = harness.require_real_module(self)
        mail_peers.require_port_25(self)
        self.dir = tempfile.TemporaryDirectory(prefix="larkpost-reload-")
        self.addCleanup(self.dir.cleanup)

    def write(self, name: str, text: str) -> str:
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def host(self, *flags) -> harness.HostProcess:
        host = harness.HostProcess(self.module, *flags).start()
        self.addCleanup(host.stop)
        return host

    def peer(self, peer):
        peer.start()
        self.addCleanup(peer.stop)
        return peer

    def post(self, host, **changes):
        status, headers, body = host.request(
            "POST", host.mount + "?Send", body=form(**changes),
            headers={"Content-Type": "application/x-www-form-urlencoded"}, timeout_s=60)
        return status, headers.get("Location"), body

    def reload(self, host, outcome: str):
        """Sends SIGHUP and waits for the host to log `outcome` once more."""
        before = host.log().count(outcome)
        host.signal(signal.SIGHUP)
        harness.wait_until(lambda: host.log().count(outcome) > before, f"{outcome!r} logged")

    def test_a_running_send_finishes_under_its_policy_and_the_next_runs_under_the_new(self):
        old = self.write("old.policy", f"server = {OLD_SERVER}\nallow-recipient = old@example.org\n"
                                       "keep-sessions = 2\n")
        new = self.write("new.policy", f"server = {NEW_SERVER}\nallow-recipient = new@example.org\n")
        settings = self.write("larkpost.conf", f"policy = {old}\n")
        held = self.peer(HeldPeer(OLD_SERVER))
        other = self.peer(mail_peers.ScriptedPeer(NEW_SERVER))
        host = self.host("--config", settings)

        answers = []
        sending = threading.Thread(target=lambda: answers.append(self.post(host)))
        sending.start()
        self.addCleanup(held.release.set)
        self.assertTrue(held.reached.wait(HOLD_S), "the first Send never reached its data's end")
        # The settings now name another policy file, and change a setting
        # that waits for a restart.
        self.write("larkpost.conf", f"policy = {new}\nworkers = 3\n")
        self.reload(host, f"SIGHUP: policy {new} reloaded")
        self.assertIn("changes workers: these take effect at a restart", host.log())
        held.release.set()
        sending.join(HOLD_S)
        self.assertEqual([(status, location) for status, location, _ in answers],
                         [(302, OKPAGE)], answers)
        self.assertEqual(rcpt_lines(held), ["RCPT TO:<old@example.org>"])
        # Its session went back to the old policy's pool, which ended it with
        # QUIT once its last request was done: the new policy keeps none.
        harness.wait_until(lambda: "QUIT" in held.received, "the old pool's session ended")

        # After the reload: the new server and recipients, the old ones refused.
        self.assertEqual(self.post(host, to="new@example.org")[:2], (302, OKPAGE))
        self.assertEqual(rcpt_lines(other), ["RCPT TO:<new@example.org>"])
        status, location, body = self.post(host, to="old@example.org")
        self.assertEqual((status, location), (200, None))
        self.assertIn(b"old@example.org", body)
        self.assertEqual((held.connections, other.connections), (1, 1))

    def test_a_broken_file_is_refused_with_its_line_and_the_old_policy_stays(self):
        path = self.write("policy", f"server = {OLD_SERVER}\nallow-recipient = old@example.org\n")
        peer = self.peer(mail_peers.ScriptedPeer(OLD_SERVER))
        host = self.host("--policy", path)
        password = self.write("password", "secret\n")
        os.chmod(password, 0o644)  # readable by others: refused
        broken = {
            "an unknown setting": ("allow-recipient = *@example.org\n\nallow-recipients = x\n",
                                   f"policy {path}, line 3: unknown setting \"allow-recipients\""),
            "a password file others may read": (
                f"server = {OLD_SERVER}:587\nauth-user = u\nauth-password-file = {password}\n",
                f"policy {path}, line 3: auth-password-file {password}"),
            "no file": (None, f"policy {path}: cannot open it: No such file or directory"),
        }
        for name, (text, reason) in broken.items():
            with self.subTest(name):
                if text is None:
                    os.remove(path)
                else:
                    self.write("policy", text)
                self.reload(host, f"SIGHUP: policy {path} refused (the reason is on the line "
                                  "before); the policy in force stays")
                self.assertIn(f"larkpost: {reason}", host.log())
                self.assertEqual(self.post(host, to="old@example.org")[:2], (302, OKPAGE))
                status, _, body = self.post(host, to="eve@example.org")
                self.assertEqual(status, 200)
                self.assertIn(b"eve@example.org", body)
        self.assertEqual(rcpt_lines(peer), ["RCPT TO:<old@example.org>"] * len(broken))

    def test_rate_buckets_carry_over_a_reload_that_keeps_the_rates(self):
        path = self.write("policy", f"server = {OLD_SERVER}\nsend-rate = 1/hour\n")
        self.peer(mail_peers.ScriptedPeer(OLD_SERVER))
        host = self.host("--policy", path)
        self.assertEqual(self.post(host)[0], 302)
        self.assertEqual(self.post(host)[0], 429)
        # Another recipient rule, the same rate: the spent bucket stays spent.
        self.write("policy", f"server = {OLD_SERVER}\nsend-rate = 1/hour\nmax-recipients = 5\n")
        self.reload(host, "reloaded; requests from now on")
        self.assertEqual(self.post(host)[0], 429)
        # Another rate is a new bound, with buckets of its own.
        self.write("policy", f"server = {OLD_SERVER}\nsend-rate = 2/hour\n")
        self.reload(host, "reloaded; requests from now on")
        self.assertEqual(self.post(host)[0], 302)

    def test_kept_sessions_carry_over_while_the_relay_stays_the_same(self):
        path = self.write("policy", f"server = {OLD_SERVER}\nkeep-sessions = 1\n")
        peer = self.peer(mail_peers.ScriptedPeer(OLD_SERVER))
        host = self.host("--policy", path)
        self.assertEqual(self.post(host)[:2], (302, OKPAGE))
        # Other recipient rules, the same relay: the kept session carries the next mail.
        self.write("policy", f"server = {OLD_SERVER}\nkeep-sessions = 1\nmax-recipients = 3\n")
        self.reload(host, "reloaded; requests from now on")
        self.assertEqual(self.post(host)[:2], (302, OKPAGE))
        self.assertEqual((peer.connections, peer.received.count("RSET")), (1, 1))
        # Other bounds for the sessions: a pool of its own; the old one ends its session.
        self.write("policy", f"server = {OLD_SERVER}\nkeep-sessions = 1\nkeep-sessions-idle = 60\n")
        self.reload(host, "reloaded; requests from now on")
        harness.wait_until(lambda: "QUIT" in peer.received, "the old pool's session ended")
        self.assertEqual(self.post(host)[:2], (302, OKPAGE))
        self.assertEqual(peer.connections, 2)

    def test_a_module_without_the_policy_loader_cannot_reload(self):
        host = harness.HostProcess(harness.test_module(), "--policy", os.devnull).start()
        self.addCleanup(host.stop)
        self.reload(host, "SIGHUP: the module cannot reload its policy (it has no LarkpostLoadPolicy)")


class CheckWithoutServing(unittest.TestCase):
    def setUp(self):
        self.module = harness.require_real_module(self)
        self.dir = tempfile.TemporaryDirectory(prefix="larkpost-check-")
        self.addCleanup(self.dir.cleanup)

    def write(self, name: str, text: str, mode: int = 0o600) -> str:
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def check(self, *flags, module=None):
        started = time.monotonic()
        result = subprocess.run(
            [harness.host_binary(), "--check", "--module", module or self.module, *flags],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=30, text=True)
        self.assertNotIn("serving", result.stderr)
        self.assertLess(time.monotonic() - started, 25)
        return result

    def test_rows(self):
        d = self.dir.name
        password = self.write("password", "secret\n")
        open_password = self.write("open-password", "secret\n", 0o644)
        not_pem = self.write("ca.pem", "no certificate here\n")
        good = self.write("good.policy", "# a relay with a login\nserver = 127.0.0.1:587\n"
                          f"auth-user = form\nauth-password-file = {password}\n")
        rows = [
            # name, settings text (None: no --config file), flags, exit code, expected output
            ("ok: the settings and the policy", f"policy = {good}\n", [], 0, "ok\n"),
            ("ok: no policy", "", [], 0, "ok\n"),
            ("ok: --policy over the file", f"policy = {d}/none\n", ["--policy", good], 0, "ok\n"),
            ("an unknown policy setting", None,
             ["--policy", self.write("p1", "max-recipients = 3\nallow-servers = x\n")], 1,
             f"larkpost: policy {d}/p1, line 2: unknown setting \"allow-servers\""),
            ("a bad policy value", None,
             ["--policy", self.write("p2", "\nmax-recipients = many\n")], 1,
             f"larkpost: policy {d}/p2, line 2: max-recipients wants"),
            ("a missing policy file", None, ["--policy", f"{d}/missing"], 1,
             f"larkpost: policy {d}/missing: cannot open it: No such file or directory"),
            ("a missing password file", None,
             ["--policy", self.write("p3", "server = 127.0.0.1:587\nauth-user = form\n"
                                     f"auth-password-file = {d}/nopass\n")], 1,
             f"larkpost: policy {d}/p3, line 3: auth-password-file {d}/nopass: cannot open it"),
            ("a password file others may read", None,
             ["--policy", self.write("p4", "server = 127.0.0.1:587\nauth-user = form\n"
                                     f"auth-password-file = {open_password}\n")], 1,
             f"larkpost: policy {d}/p4, line 3: auth-password-file {open_password}"),
            ("a CA file with no certificate", None,
             ["--policy", self.write("p5", f"server = 127.0.0.1:587\n\ntls-ca-file = {not_pem}\n")],
             1, f"larkpost: policy {d}/p5, line 3: tls-ca-file {not_pem}: cannot load them"),
            ("an unknown setting in the settings file", "policy = x\nlisen = 127.0.0.1:1\n", [], 1,
             f"{d}/larkpost.conf, line 2: unknown setting \"lisen\""),
            ("a bad address in the settings file", "\nlisten = nowhere\n", [], 1,
             f"{d}/larkpost.conf, line 2: --listen wants ADDR:PORT"),
            ("a missing settings file", None, ["--config", f"{d}/nothing.conf"], 1,
             f"{d}/nothing.conf: cannot read it"),
        ]
        for name, settings, flags, code, expected in rows:
            with self.subTest(name):
                config = ["--config", self.write("larkpost.conf", settings)] if settings is not None \
                    else ([] if "--config" in flags else ["--config", os.devnull])
                result = self.check(*config, *flags)
                self.assertEqual(result.returncode, code, result.stderr)
                if code == 0:
                    self.assertEqual(result.stdout, expected)
                else:
                    self.assertEqual(result.stdout, "")
                    self.assertIn(expected, result.stderr)

    def test_a_module_without_the_policy_loader(self):
        result = self.check("--config", os.devnull, "--policy", os.devnull,
                            module=harness.test_module())
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot check a policy (it has no LarkpostLoadPolicy)", result.stderr)


if __name__ == "__main__":
    harness.run_tests()
