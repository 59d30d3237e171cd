"""The README shows the very files the tests run, not copies that drift: the
nginx configuration (tests/e2e/test_fastcgi_nginx.py), the systemd unit
(test_package.py) and the contact page (tests/e2e/test_modern_forms.py),
each whole in a block of its own."""

import os
import pathlib
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import harness  # noqa: E402

SOURCE_DIR = pathlib.Path(os.environ.get("LARKPOST_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))


class TheReadme(unittest.TestCase):
    def test_shows_the_tested_files_whole(self):
        readme = (SOURCE_DIR / "README.md").read_text()
        for path, language in (("deploy/nginx/larkpost.conf", "nginx"),
                               ("deploy/systemd/larkpost.service", "ini"),
                               ("deploy/examples/contact-form.html", "html")):
            with self.subTest(path):
                text = (SOURCE_DIR / path).read_text()
                self.assertIn(f"\n```{language}\n{text}```\n", readme,
                              f"README.md should show {path} as it is")


if __name__ == "__main__":
    harness.run_tests()
