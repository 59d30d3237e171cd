"""The Debian package and the installation, checked from outside. The
package preset (the product alone, prefix /usr) is built once by
scripts/package.sh and reused: its .deb extracted into a scratch root, whose
host serves the Default page byte for byte with the shipped settings,
refuses with them every page that names its own recipients, and delivers
a Send to smtp-sink (with no policy); lintian on the .deb; the systemd unit verified
and rated by systemd-analyze; and `cmake --install` into a staging folder,
whose host finds its module with no --module, also once the folder moved."""

import glob
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import harness  # noqa: E402
import mail_peers  # noqa: E402

SOURCE_DIR = pathlib.Path(os.environ.get("LARKPOST_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
PACKAGE_BUILD = SOURCE_DIR / "build" / "package"
DEFAULT_PAGE = (SOURCE_DIR / "gateway" / "pages" / "104.html").read_bytes()
SINK_ADDRESS = "127.0.0.160"
MAX_EXPOSURE = 2.0  # systemd-analyze security: "OK" and better
BUILD_TIMEOUT_S = 1200  # the release build of the product on two loaded cores

_built = {}  # the package, built once for every test of this script


def built_package(test: unittest.TestCase) -> pathlib.Path:
    """The .deb of this tree, built on first use; ends the test when the
    packaging tools are missing."""
    for tool in ("cmake", "cpack", "ninja", "dpkg-deb", "dpkg-shlibdeps", "file"):
        if shutil.which(tool) is None:
            harness.cannot_run(test, f"{tool} is not installed (scripts/install-deps.sh test)")
    if "failure" in _built:
        test.fail(_built["failure"])
    if "deb" not in _built:
        result = subprocess.run([str(SOURCE_DIR / "scripts" / "package.sh")], cwd=SOURCE_DIR,
                                capture_output=True, text=True, timeout=BUILD_TIMEOUT_S)
        if result.returncode != 0:
            _built["failure"] = f"scripts/package.sh failed:\n{result.stdout}\n{result.stderr}"
            test.fail(_built["failure"])
        _built["deb"] = SOURCE_DIR / result.stdout.strip().splitlines()[-1]
    return _built["deb"]


def scratch(test: unittest.TestCase, prefix: str) -> pathlib.Path:
    folder = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    test.addCleanup(shutil.rmtree, folder, True)
    return folder


def form(server: str) -> bytes:
    fields = {"server": server, "to": "Ann <ann@example.org>", "cc": "", "bcc": "",
              "from": "webform@example.org", "subject": "from the package", "body": "Hello\r\n",
              "subjectprefix": "[deb] ", "okpage": "http://example.org/thanks"}
    return urllib.parse.urlencode(fields).encode("ascii")


class ThePackage(unittest.TestCase):
    """The .deb, extracted with dpkg-deb -x into a scratch root."""

    def setUp(self):
        self.deb = built_package(self)
        self.root = scratch(self, "larkpost-deb-")
        subprocess.run(["dpkg-deb", "-x", str(self.deb), str(self.root)], check=True)
        self.host = self.root / "usr" / "bin" / "larkpost-host"
        modules = glob.glob(str(self.root / "usr" / "lib" / "*" / "larkpost" / "larkpost.so"))
        self.assertEqual(len(modules), 1, modules)
        self.module = modules[0]
        self.unit = self.root / "usr" / "lib" / "systemd" / "system" / "larkpost.service"

    def control(self, name: str) -> str:
        return subprocess.run(["dpkg-deb", "-I", str(self.deb), name], capture_output=True,
                              text=True, check=True).stdout

    def test_what_it_holds(self):
        self.assertRegex(self.control("control"), r"(?m)^ ?Depends: .*libmicrohttpd\d+ \(>= ")
        self.assertEqual(self.control("conffiles").split(),
                         ["/etc/larkpost/larkpost.conf", "/etc/larkpost/policy.conf"])
        for path in ("etc/larkpost/larkpost.conf", "etc/larkpost/policy.conf",
                     "usr/share/doc/larkpost/README.md", "usr/share/doc/larkpost/copyright",
                     "usr/share/doc/larkpost/changelog.gz",
                     "usr/share/doc/larkpost/nginx/larkpost.conf"):
            self.assertTrue((self.root / path).is_file(), path)
        # For prefix /usr the unit is the tree's own file, unchanged.
        self.assertEqual(self.unit.read_bytes(),
                         (SOURCE_DIR / "deploy" / "systemd" / "larkpost.service").read_bytes())

    def test_its_host_serves_the_default_page_with_the_shipped_settings(self):
        etc = self.root / "etc" / "larkpost"
        with harness.HostProcess(None, "--config", str(etc / "larkpost.conf"), "--policy",
                                 str(etc / "policy.conf"), binary=str(self.host)) as host:
            self.assertIn(f"settings from {etc / 'larkpost.conf'}", host.log())
            self.assertIn(f"loaded {self.module}: Larkpost ISAPI module", host.log())
            status, _, body = host.request("GET", "/larkpost.dll")
            self.assertEqual((status, body), (200, DEFAULT_PAGE))

    def test_its_shipped_policy_lets_no_page_choose_a_recipient(self):
        # Refused before any connection: no mail server is needed.
        etc = self.root / "etc" / "larkpost"
        with harness.HostProcess(None, "--config", str(etc / "larkpost.conf"), "--policy",
                                 str(etc / "policy.conf"), binary=str(self.host)) as host:
            plain = {"Content-Type": "application/x-www-form-urlencoded"}
            status, _, page = host.request("POST", "/larkpost.dll?Send",
                                           body=form("outsider.example"), headers=plain)
            self.assertEqual(status, 403, page)
            self.assertIn(b"only through the forms it defines", page)
            named = urllib.parse.urlencode({"form": "contact", "to": "outsider@example.net",
                                            "email": "a@example.org", "body": "b"}).encode()
            status, _, answer = host.request("POST", "/larkpost.dll?SendForm", body=named,
                                             headers=dict(plain, Accept="application/json"))
            self.assertEqual(status, 400, answer)
            self.assertIn(b'"page":129', answer)
            self.assertRegex(host.log(), r"outcome=refused page=131 .*\n(.*\n)*.*"
                                         r"outcome=refused page=129 .* form=contact")

    def test_its_host_delivers_a_send_to_smtp_sink(self):
        mail_peers.require_port_25(self)
        with mail_peers.SmtpSink(SINK_ADDRESS) as sink, \
                harness.HostProcess(None, binary=str(self.host)) as host:
            status, headers, page = host.request(
                "POST", "/larkpost.dll?Send", body=form(SINK_ADDRESS),
                headers={"Content-Type": "application/x-www-form-urlencoded"}, timeout_s=30)
            self.assertEqual((status, headers.get("Location")), (302, "http://example.org/thanks"),
                             page)
            messages = [mail_peers.parse_message(raw) for raw in sink.wait_for_messages(1)]
            self.assertEqual([m["Subject"] for m in messages], ["[deb] from the package"])

    def test_lintian_reports_no_error(self):
        if shutil.which("lintian") is None:
            harness.cannot_run(self, "lintian is not installed (scripts/install-deps.sh test)")
        result = subprocess.run(["lintian", "--fail-on", "error", str(self.deb)],
                                capture_output=True, text=True, timeout=300)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual((result.returncode, errors), (0, []), result.stdout + result.stderr)

    def test_systemd_accepts_the_unit_and_rates_it_ok(self):
        if shutil.which("systemd-analyze") is None:
            harness.cannot_run(self, "systemd-analyze is not installed (Debian package systemd)")
        # The root needs the targets the unit's default dependencies name.
        for target in glob.glob("/usr/lib/systemd/system/*.target"):
            shutil.copy(target, self.unit.parent)
        verify = subprocess.run(["systemd-analyze", "verify", f"--root={self.root}",
                                 str(self.unit)], capture_output=True, text=True, timeout=60)
        self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))
        security = subprocess.run(["systemd-analyze", "security", "--offline=yes",
                                   f"--root={self.root}", str(self.unit)],
                                  capture_output=True, text=True, timeout=60)
        rating = re.search(r"Overall exposure level for larkpost\.service: (\d+\.\d+) (\w+)",
                           security.stdout)
        self.assertIsNotNone(rating, security.stdout + security.stderr)
        self.assertLessEqual(float(rating.group(1)), MAX_EXPOSURE, security.stdout)


class TheStagedInstall(unittest.TestCase):
    """`cmake --install` of the package build into a staging folder (DESTDIR,
    another prefix): nothing lands outside it, and its host finds its module
    relative to its own path, before and after the folder moves."""

    def test_the_staged_host_finds_its_module(self):
        built_package(self)
        stage = scratch(self, "larkpost-stage-")
        result = subprocess.run(["cmake", "--install", str(PACKAGE_BUILD), "--prefix",
                                 "/opt/larkpost"], env={**os.environ, "DESTDIR": str(stage)},
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(sorted(p.name for p in stage.iterdir()), ["etc", "opt"])
        for prefix in (stage / "opt" / "larkpost", stage / "moved"):
            if not prefix.exists():
                (stage / "opt" / "larkpost").rename(prefix)
            with self.subTest(str(prefix.relative_to(stage))):
                modules = glob.glob(str(prefix / "lib" / "*" / "larkpost" / "larkpost.so"))
                self.assertEqual(len(modules), 1, modules)
                with harness.HostProcess(None, binary=str(prefix / "bin" / "larkpost-host")) as host:
                    self.assertIn(f"loaded {modules[0]}: Larkpost ISAPI module", host.log())
                    status, _, body = host.request("GET", "/larkpost.dll")
                    self.assertEqual((status, body), (200, DEFAULT_PAGE))


if __name__ == "__main__":
    harness.run_tests()
