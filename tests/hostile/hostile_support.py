"""What the hostile-input tests share: the end-to-end harness and mail peers
(imported from tests/e2e), the form they post, the pages they expect, and
readings of the host's memory and descriptors from /proc.
"""

import html
import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402  (found through the path above)
import mail_peers  # noqa: E402

PAGES = os.path.join(os.environ.get("LARKPOST_SOURCE_DIR", os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..")), "gateway", "pages")

# Set by CTest to the build's sanitizers ("" for a plain build): sanitized
# programs need more memory (shadow memory, quarantine of freed blocks).
SANITIZERS = os.environ.get("LARKPOST_SANITIZE", "")
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer")


def require_port_25_for_class() -> None:
    """In setUpClass: skips the whole class (fails it under CI), with the
    reason, unless this process may listen on port 25."""
    class _Class:
        def skipTest(self, reason):
            raise unittest.SkipTest(reason)

        def fail(self, reason):
            raise AssertionError(reason)
    mail_peers.require_port_25(_Class())


def form(**changes) -> bytes:
    """A complete Send form, URL-encoded, with `changes` applied (bytes or text)."""
    fields = {
        "server": "127.0.0.1", "to": "Ann <ann@example.org>", "cc": "", "bcc": "",
        "from": "webform@example.org", "subject": "hostile", "body": "Hello.\r\n",
        "subjectprefix": "", "okpage": "http://example.org/thanks",
    }
    fields.update(changes)
    return urllib.parse.urlencode(fields, encoding="latin-1").encode("ascii")


def page(number: int) -> bytes:
    with open(os.path.join(PAGES, f"{number}.html"), "rb") as f:
        return f.read()


ECHO_BYTES = 256  # the most of one value a page repeats, cut before escaping
CUT_MARK = "&hellip;"


def echoed(value) -> bytes:
    """A value (bytes or text) as a page shows it: cut, escaped, marked when cut."""
    if isinstance(value, bytes):
        value = value.decode("latin-1")
    escaped = html.escape(value[:ECHO_BYTES], quote=True).replace("&#x27;", "'")
    return (escaped + (CUT_MARK if len(value) > ECHO_BYTES else "")).encode("latin-1")


def page_with(number: int, first: str, second) -> bytes:
    """A page with placeholders as the module fills it: both values echoed."""
    return page(number).replace(b"%1", echoed(first)).replace(b"%2", echoed(second))


def post_send(host, body: bytes, timeout_s: float = 60.0):
    return host.request("POST", host.mount + "?Send", body=body,
                        headers={"Content-Type": "application/x-www-form-urlencoded"},
                        timeout_s=timeout_s)


def proc_status(pid: int) -> dict:
    """VmRSS and VmHWM of a process, in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(rest.split()[0])
    return values


def open_descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def memory_bound_kib(plain_kib: int) -> int:
    """The bound for this build: the plain build's, or eight times it under the
    sanitizers (measured: about 4 times with ASan, 8 with TSan at its peak)."""
    return plain_kib if not SANITIZERS else 8 * plain_kib


def assert_clean_exit(test, host) -> None:
    """Stops the host and checks it exited cleanly with no sanitizer report."""
    code = host.stop()
    log = host.log()
    for mark in SANITIZER_MARKS:
        test.assertNotIn(mark, log)
    test.assertEqual(code, 0, log[-4000:])
