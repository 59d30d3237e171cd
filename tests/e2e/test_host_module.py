"""larkpost-host serving the real larkpost module: the Default page byte for
byte as it stands in gateway/pages, and the refused requests' pages with
their Content-Type."""

import os
import unittest

import harness


def page(name: str) -> bytes:
    root = os.environ.get("LARKPOST_SOURCE_DIR",
                          os.path.join(os.path.dirname(__file__), "..", ".."))
    with open(os.path.join(root, "gateway", "pages", name), "rb") as f:
        return f.read()


class RealModuleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = None

    def setUp(self):
        if RealModuleTest.host is None:
            RealModuleTest.host = harness.HostProcess(harness.require_real_module(self)).start()
        self.host = RealModuleTest.host

    @classmethod
    def tearDownClass(cls):
        if cls.host is not None:
            cls.host.stop()

    def test_loads_and_describes_itself(self):
        self.assertIn("Larkpost ISAPI module (interface 2.0)", self.host.log())

    def test_default_page_is_byte_exact(self):
        for target in ("/larkpost.dll", "/larkpost.dll?Default", "/"):
            with self.subTest(target):
                status, headers, body = self.host.request("GET", target)
                if target == "/":
                    self.assertEqual(status, 302)
                    status, headers, body = self.host.request("GET", headers["Location"])
                self.assertEqual(status, 200)
                self.assertEqual(body, page("104.html"))
                # The module adds none; the host names its pages UTF-8 HTML.
                self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")

    def test_refused_requests_get_their_pages_as_html(self):
        cases = [
            ("unknown parameter", "GET", "/larkpost.dll?Default&nosuch=1", None, 400),
            ("unknown POST command", "POST", "/larkpost.dll?NoSuchCommand", b"a=b", 501),
        ]
        for name, method, target, body, want in cases:
            with self.subTest(name):
                status, headers, text = self.host.request(
                    method, target, body=body,
                    headers={"Content-Type": "application/x-www-form-urlencoded"})
                self.assertEqual(status, want)
                self.assertEqual(headers["Content-Type"], "text/html")
                self.assertTrue(text.strip())


if __name__ == "__main__":
    harness.run_tests()
