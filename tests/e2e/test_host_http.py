"""larkpost-host over HTTP with its test-only module: routing, the control
block's fields, bodies read through ReadClient, limits, keep-alive, the
header-safety rules, failing modules and the access log."""

import os
import socket
import unittest

import harness



class HostHttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = harness.HostProcess(harness.test_module(), "--max-body", "65536",
                                       "--max-header", "4096").start()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def test_routes(self):
        status, headers, body = self.host.request("GET", "/")
        self.assertEqual(status, 302)
        self.assertEqual(headers["Location"], "/larkpost.dll")
        self.assertIn(b'href="/larkpost.dll"', body)
        for path in ("/nope", "/larkpost.dll/extra", "/larkpost.dl", "/LARKPOST.DLL"):
            with self.subTest(path):
                status, headers, _ = self.host.request("GET", path)
                self.assertEqual(status, 404)
                self.assertEqual(headers["Content-Type"], "text/html")

    def test_control_block_fields(self):
        status, _, body = self.host.request(
            "POST", "/larkpost.dll?Info&a=%41+b", body=b"x=1",
            headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200)
        self.assertEqual(body.decode(), "method=POST\nquery=Info&a=%41+b\npath_info=\n"
                         "content_type=application/x-www-form-urlencoded\ntotal=3\n")

    def test_plain_answer_without_content_type_is_named_utf8_html(self):
        status, headers, body = self.host.request("GET", "/larkpost.dll")
        self.assertEqual((status, body), (200, b"test module\n"))
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")

    def test_whole_body_comes_with_the_request(self):
        payload = bytes(range(256)) * 240  # 61440 bytes, under the limit
        status, headers, body = self.host.request("POST", "/larkpost.dll?Echo", body=payload)
        self.assertEqual(status, 200)
        self.assertEqual(headers["X-Total-Bytes"], str(len(payload)))
        self.assertEqual(headers["X-Available-Bytes"], str(len(payload)))
        self.assertEqual(body, payload)

    def test_chunked_body(self):
        conn = self.host.connection()
        chunks = [b"a" * 30000, b"b" * 30000]
        conn.request("POST", "/larkpost.dll?Echo", body=iter(chunks), encode_chunked=True)
        response = conn.getresponse()
        self.assertEqual(response.status, 200)
        self.assertEqual(response.read(), b"".join(chunks))
        conn.close()

    def test_body_over_the_limit_gets_413_and_never_reaches_the_module(self):
        status, _, _ = self.host.request("POST", "/larkpost.dll?Echo", body=b"z" * 65537)
        self.assertEqual(status, 413)
        conn = self.host.connection()
        conn.request("POST", "/larkpost.dll?Echo", body=iter([b"z" * 40000] * 3),
                     encode_chunked=True)
        self.assertEqual(conn.getresponse().status, 413)
        conn.close()

    def test_header_fields_over_the_limit_are_refused(self):
        status, _, _ = self.host.request("GET", "/larkpost.dll", headers={"X-Big": "a" * 20000})
        self.assertEqual(status, 431)

    def test_keep_alive_reuses_one_connection(self):
        conn = self.host.connection()
        conn.request("GET", "/larkpost.dll")
        conn.getresponse().read()
        first = conn.sock
        for target in ("/larkpost.dll?Info", "/", "/nope", "/larkpost.dll?Echo"):
            conn.request("GET", target)
            conn.getresponse().read()
            self.assertIs(conn.sock, first, target)
        conn.close()

    def test_unsafe_answers_get_500(self):
        cases = [
            ("CR LF inside a value", "Header", b"X-A: 1\r\nSet-Cookie: a=b\r\nX-B: 2\nX-C: 3\r\n"),
            ("bare LF ends a line", "Header", b"X-A: 1\nSet-Cookie: a=b\r\n\r\n"),
            ("bare CR inside a value", "Header", b"X-A: 1\rSet-Cookie: a=b\r\n\r\n"),
            ("control character", "Header", b"X-A: a\x01b\r\n\r\n"),
            ("no colon", "Header", b"Set-Cookie a=b\r\n\r\n"),
            ("text after the empty line", "Header", b"X-A: 1\r\n\r\n<html>"),
            ("status with CR LF", "Status", b"200 OK\r\nSet-Cookie: a=b"),
            ("status not a number", "Status", b"OK"),
            ("redirect URL with CR LF", "Redirect", b"/ok\r\nSet-Cookie: a=b"),
            ("redirect URL with LF", "Redirect", b"/ok\nX: y"),
            ("redirect URL with NUL", "Redirect", b"/ok\x00evil"),
        ]
        for name, command, text in cases:
            with self.subTest(name):
                status, headers, body = self.host.request("POST", "/larkpost.dll?" + command,
                                                          body=text)
                self.assertEqual(status, 500)
                self.assertNotIn("Set-Cookie", headers)
                self.assertNotIn(b"Set-Cookie", body)

    def test_safe_answers_pass(self):
        status, headers, body = self.host.request(
            "POST", "/larkpost.dll?Header", body=b"X-A: one two\r\nX-B:three\r\n\r\n")
        self.assertEqual((status, headers["X-A"], headers["X-B"]), (200, "one two", "three"))
        status, _, body = self.host.request("POST", "/larkpost.dll?Status", body=b"404 Gone")
        self.assertEqual((status, body), (404, b"status test\n"))

    def test_redirect(self):
        url = "http://example.test/thanks?a=1&b=<2>"
        status, headers, body = self.host.request("POST", "/larkpost.dll?Redirect",
                                                  body=url.encode())
        self.assertEqual(status, 302)
        self.assertEqual(headers["Location"], url)
        self.assertIn(b"&amp;b=&lt;2&gt;", body)

    def test_module_failures(self):
        status, headers, _ = self.host.request("GET", "/larkpost.dll?Error")
        self.assertEqual(status, 500)
        self.assertEqual(headers["Content-Type"], "text/html")
        # Failing after an answer: the answer goes out, then the connection ends.
        conn = self.host.connection()
        conn.request("GET", "/larkpost.dll?ErrorAfterAnswer")
        response = conn.getresponse()
        self.assertEqual((response.status, response.read()), (200, b"partial\n"))
        self.assertEqual(response.getheader("Connection"), "close")
        conn.close()

    def test_access_log_has_no_query_text_or_body(self):
        secret_query, secret_body = "Info&to=alice@secret.test", b"body=very+secret+text"
        self.host.request("POST", "/larkpost.dll?" + secret_query, body=secret_body)
        line = self.host.wait_for_log(r".* POST /larkpost\.dll 200 \d+ [\d.]+ms\n").group(0)
        self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1 POST ")
        log = self.host.log()
        self.assertNotIn("secret", log)
        self.assertNotIn("alice", log)


class QuietHostTest(unittest.TestCase):
    def test_quiet_writes_no_access_log(self):
        with harness.HostProcess(harness.test_module(), "--quiet") as host:
            self.assertEqual(host.request("GET", "/larkpost.dll")[0], 200)
        # Stopped: every line the host wrote has been read.
        self.assertEqual(host.access_lines(), [])


if __name__ == "__main__":
    harness.run_tests()
