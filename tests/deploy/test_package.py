"""The Debian package and the installation, checked from outside. The
package preset (the product alone, prefix /usr) is built once by
scripts/package.sh and reused: its .deb extracted into a scratch root, whose
host serves the Default page byte for byte with the shipped settings,
refuses with them every page that names its own recipients, and delivers a
Send to smtp-sink (with no policy); its maintainer scripts, through an
install, removal and purge with `dpkg --root` and, run alone, the systemd
calls they make when systemd runs; lintian --pedantic on the .deb; the
manual page; the README's "Deploying behind nginx" steps followed with the
package's files and Debian's nginx; the systemd unit verified and rated by
systemd-analyze; and `cmake --install` into a staging folder, whose host
finds its module with no --module, also once the folder moved."""

import glob
import gzip
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import harness  # noqa: E402
import mail_peers  # noqa: E402
import nginx_peer  # noqa: E402

SOURCE_DIR = pathlib.Path(os.environ.get("LARKPOST_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
PACKAGE_BUILD = SOURCE_DIR / "build" / "package"
DEFAULT_PAGE = (SOURCE_DIR / "gateway" / "pages" / "104.html").read_bytes()
SINK_ADDRESS = "127.0.0.160"
MAX_EXPOSURE = 2.0  # systemd-analyze security: "OK" and better
# What lintian --pedantic -I may still say, each justified in the README's
# "The Debian package"; anything else is a finding.
JUSTIFIED_LINTIAN_TAGS = {
    "package-supports-alternative-init-but-no-init.d-script",
    "spelling-error-in-binary lon long",
    "spelling-error-in-binary mor more",
}
UNIT = "larkpost.service"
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


def spool_in_root(root: pathlib.Path) -> None:
    """Points the shipped policy's spool into the scratch root, as the unit's
    StateDirectory would make /var/lib/larkpost."""
    policy = root / "etc" / "larkpost" / "policy.conf"
    text = policy.read_text()
    state = root / "var" / "lib" / "larkpost"
    state.mkdir(parents=True, exist_ok=True)
    assert "\nspool = /var/lib/larkpost/spool.sqlite\n" in text, "the shipped policy's spool"
    policy.write_text(text.replace("\nspool = /var/lib/larkpost/spool.sqlite\n",
                                   f"\nspool = {state}/spool.sqlite\n"))


class ThePackage(unittest.TestCase):
    """The .deb, extracted with dpkg-deb -x into a scratch root."""

    def setUp(self):
        self.deb = built_package(self)
        self.root = scratch(self, "larkpost-deb-")
        subprocess.run(["dpkg-deb", "-x", str(self.deb), str(self.root)], check=True)
        spool_in_root(self.root)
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
                     "usr/share/doc/larkpost/deploy/README.md",
                     "usr/share/doc/larkpost/deploy/nginx/larkpost.conf",
                     "usr/share/doc/larkpost/deploy/examples/contact-form.html",
                     "usr/share/man/man8/larkpost-host.8.gz"):
            self.assertTrue((self.root / path).is_file(), path)
        # For prefix /usr the unit is the tree's own file, unchanged.
        self.assertEqual(self.unit.read_bytes(),
                         (SOURCE_DIR / "deploy" / "systemd" / "larkpost.service").read_bytes())

    def test_the_installed_readmes_links_resolve(self):
        doc = self.root / "usr" / "share" / "doc" / "larkpost"
        for readme in (doc / "README.md", doc / "deploy" / "README.md"):
            links = re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", readme.read_text())
            self.assertTrue(links, readme)
            for link in links:
                with self.subTest(f"{readme.relative_to(doc)}: {link}"):
                    self.assertTrue((readme.parent / link).resolve().is_file(), link)

    def test_the_readme_names_what_it_depends_on(self):
        depends = re.search(r"(?m)^Depends: (.*)$", self.control("control")).group(1)
        packages = sorted(re.sub(r"\s*\(.*\)", "", d).strip() for d in depends.split(","))
        readme = (SOURCE_DIR / "README.md").read_text()
        listed = re.search(r"It depends on the libraries the\s+programs link:\n\n((?:- \S+\n)+)",
                           readme)
        self.assertIsNotNone(listed, "README.md: no list of what the package depends on")
        self.assertEqual(sorted(line[2:] for line in listed.group(1).splitlines()), packages)

    def test_its_manual_page_is_clean_and_complete(self):
        page = self.root / "usr" / "share" / "man" / "man8" / "larkpost-host.8.gz"
        source = gzip.decompress(page.read_bytes()).decode("utf-8")
        groff = subprocess.run(["groff", "-man", "-ww", "-z"], input=source, capture_output=True,
                               text=True, timeout=60)
        self.assertEqual((groff.returncode, groff.stderr), (0, ""))
        # What lintian's manual page check runs.
        man = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", str(page)],
                             capture_output=True, text=True, timeout=60,
                             env={**os.environ, "LC_ALL": "C.UTF-8", "MANROFFSEQ": "",
                                  "MANWIDTH": "80"})
        self.assertEqual((man.returncode, man.stderr), (0, ""))
        self.assertRegex(source, r"(?m)^\.TH LARKPOST\\-HOST 8 ")
        help_text = subprocess.run([str(self.host), "--help"], capture_output=True, text=True,
                                   timeout=30, check=True).stdout
        flags = set(re.findall(r"--([a-z][a-z-]+)", help_text))
        self.assertIn("max-body", flags)
        policy_sources = "".join(p.read_text() for p in (SOURCE_DIR / "gateway" / "policy").glob("*.cpp"))
        settings = set(re.findall(r'name == "([a-z][a-z-]+)"', policy_sources))
        self.assertIn("allow-recipient", settings)
        for name in sorted(flags | settings):
            with self.subTest(name):
                # An entry starts with a bold line naming it: .B, .BI or .BR.
                escaped = re.escape(name.replace("-", "\\-"))
                self.assertRegex(source, rf'(?m)^\.B[IR]? (?:.*[ ,])?(?:\\-\\-)?{escaped}(?=[ "]|$)',
                                 f"larkpost-host(8) does not describe {name}")
        for section in ("SIGNALS", "EXIT STATUS", "FILES", "POLICY FILE", "SETTINGS FILE"):
            self.assertIn(f".SH {section}\n", source)
        for signal_name in ("SIGTERM", "SIGHUP"):
            self.assertIn(signal_name, source)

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

    def test_lintian_pedantic_says_only_what_the_readme_justifies(self):
        if shutil.which("lintian") is None:
            harness.cannot_run(self, "lintian is not installed (scripts/install-deps.sh test)")
        result = subprocess.run(["lintian", "--pedantic", "-I", "--display-experimental",
                                 str(self.deb)], capture_output=True, text=True, timeout=300)
        # "I: larkpost: TAG [ARGUMENTS] [FILE]"
        tags = re.findall(r"(?m)^[EWIPXO]: larkpost(?: \S+)?: ([^[\n]*?)(?: \[.*\])?$", result.stdout)
        unjustified = [t for t in tags if t not in JUSTIFIED_LINTIAN_TAGS]
        self.assertNotIn("", tags, result.stdout)
        self.assertEqual((result.returncode, unjustified), (0, []), result.stdout + result.stderr)
        readme = (SOURCE_DIR / "README.md").read_text()
        for tag in JUSTIFIED_LINTIAN_TAGS:
            self.assertIn(f"`{tag}", readme, "README.md should say why lintian may say this")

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


def require_root(test) -> None:
    if os.geteuid() != 0:
        harness.cannot_run(test, "this needs root (a mount namespace, dpkg's ownership of files)")


class TheMaintainerScripts(unittest.TestCase):
    """postinst, prerm and postrm as dpkg runs them on a system installed
    into a folder (`dpkg --root`, scripts run outside it with DPKG_ROOT):
    the unit enabled and its state kept, stopped and masked on removal, and
    nothing left of it after a purge; and, each run alone with stand-ins
    for deb-systemd-helper, deb-systemd-invoke and systemctl, the start,
    restart and stop they ask for when systemd runs, and none without it."""

    def setUp(self):
        require_root(self)
        for tool in ("dpkg", "deb-systemd-helper", "unshare", "mount"):
            if shutil.which(tool) is None:
                harness.cannot_run(self, f"{tool} is not installed")
        self.deb = built_package(self)

    def dpkg(self, root: pathlib.Path, *action: str) -> str:
        result = subprocess.run(
            ["dpkg", f"--root={root}", "--force-script-chrootless", "--force-not-root",
             "--force-depends", "--log=/dev/null", *action],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # The only complaints: the libraries, which the empty root does not
        # hold, and /etc, which no other package owns there (deb-systemd-helper's
        # folders of /etc/systemd stay, as on any system).
        complaints = [line for line in result.stderr.splitlines()
                      if line and not re.match(r"^(dpkg: larkpost: dependency problems|"
                                               r" larkpost depends on |  Package \S+ is not installed|"
                                               r"dpkg: warning: while removing larkpost, directory "
                                               r"'/etc' not empty so not removed$)", line)]
        self.assertEqual(complaints, [], result.stderr)
        return result.stdout

    def files(self, root: pathlib.Path) -> list:
        """What the root holds outside dpkg's own database, folders left out."""
        return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                      if not p.is_dir() and "var/lib/dpkg" not in str(p.relative_to(root)))

    def test_install_remove_purge_in_a_scratch_root(self):
        root = scratch(self, "larkpost-dpkg-root-")
        for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
            (root / folder).mkdir(parents=True)
        (root / "var/lib/dpkg/status").touch()
        wants = root / "etc/systemd/system/multi-user.target.wants" / UNIT
        state = root / "var/lib/systemd/deb-systemd-helper-enabled"

        self.dpkg(root, "-i", str(self.deb))
        self.assertTrue(wants.is_symlink(), "installing enables the unit")
        self.assertEqual(os.readlink(wants), f"/usr/lib/systemd/system/{UNIT}")
        self.assertTrue((state / f"{UNIT}.dsh-also").is_file())
        # What the README has an administrator add, and what a unit with
        # LogsDirectory=larkpost makes.
        (root / "etc/larkpost/relay-password").write_text("secret\n")
        (root / "var/log/private/larkpost").mkdir(parents=True)
        (root / "var/log/private/larkpost/audit.log").write_text("a line\n")
        (root / "var/log/larkpost").symlink_to("private/larkpost")

        self.dpkg(root, "-r", "larkpost")
        left = self.files(root)
        self.assertNotIn("usr/bin/larkpost-host", left)
        self.assertIn("etc/larkpost/larkpost.conf", left)  # configuration stays on removal
        self.assertIn("etc/larkpost/policy.conf", left)
        # Masked while its file is gone, as deb-systemd-helper does on removal.
        self.assertEqual(os.readlink(root / "etc/systemd/system" / UNIT), "/dev/null")

        self.dpkg(root, "-P", "larkpost")
        self.assertEqual(self.files(root), [], "a purge leaves nothing of the package")
        self.assertFalse((root / "etc/larkpost").exists())
        self.assertFalse((root / "var/log/larkpost").is_symlink())
        status = subprocess.run(["dpkg-query", f"--root={root}", "-W", "-f=${Status}",
                                 "larkpost"], capture_output=True, text=True)
        self.assertEqual((status.returncode, status.stdout), (1, ""), "dpkg has forgotten it")

    def run_script(self, script: str, args, systemd: bool, dpkg_root: str = "") -> list:
        """Runs the package's maintainer script in a mount namespace whose
        /run is empty (or holds systemd's run folder), with stand-ins that
        record their calls; returns the calls. Only scripts and arguments
        that change no file run here without `dpkg_root`."""
        control = scratch(self, "larkpost-control-")
        subprocess.run(["dpkg-deb", "-e", str(self.deb), str(control)], check=True)
        stubs = scratch(self, "larkpost-stubs-")
        calls = stubs / "calls"
        for tool in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
            (stubs / tool).write_text(f'#!/bin/sh\necho "{tool} $*" >> "{calls}"\n')
            (stubs / tool).chmod(0o755)
        systemd_run = "mkdir -p /run/systemd/system && " if systemd else ""
        env = {"PATH": f"{stubs}:/usr/sbin:/usr/bin:/sbin:/bin"}
        if dpkg_root:
            env["DPKG_ROOT"] = dpkg_root
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             f'mount -t tmpfs tmpfs /run && {systemd_run}exec "$0" "$@"',
             str(control / script), *args],
            env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
        return calls.read_text().splitlines() if calls.exists() else []

    def test_the_systemd_calls_of_each_step(self):
        invoked = lambda calls: [c for c in calls if not c.startswith("deb-systemd-helper")]
        rows = [
            # name, script, arguments, systemd runs, the calls beyond deb-systemd-helper
            ("first install starts it", "postinst", ["configure"], True,
             ["systemctl --system daemon-reload", f"deb-systemd-invoke start {UNIT}"]),
            ("upgrade restarts it", "postinst", ["configure", "1.21.0"], True,
             ["systemctl --system daemon-reload", f"deb-systemd-invoke restart {UNIT}"]),
            ("without systemd nothing starts", "postinst", ["configure"], False, []),
            ("remove stops it", "prerm", ["remove"], True, [f"deb-systemd-invoke stop {UNIT}"]),
            ("an upgrade keeps it running", "prerm", ["upgrade", "1.23.0"], True, []),
            ("without systemd nothing stops", "prerm", ["remove"], False, []),
            ("after removal systemd reloads", "postrm", ["remove"], True,
             ["systemctl --system daemon-reload"]),
        ]
        for name, script, args, systemd, expected in rows:
            with self.subTest(name):
                self.assertEqual(invoked(self.run_script(script, args, systemd)), expected)
        # Into a folder (DPKG_ROOT), never the running system's manager.
        folder = str(scratch(self, "larkpost-dpkg-root-"))
        self.assertEqual(invoked(self.run_script("postinst", ["configure"], True, folder)), [])
        self.assertEqual(invoked(self.run_script("prerm", ["remove"], True, folder)), [])
        # The enabling goes through deb-systemd-helper, as dh_installsystemd's does.
        self.assertEqual(self.run_script("postinst", ["configure"], False),
                         [f"deb-systemd-helper unmask {UNIT}",
                          f"deb-systemd-helper --quiet was-enabled {UNIT}",
                          f"deb-systemd-helper enable {UNIT}"])
        # A purge removes files: into the folder only, never this machine's.
        self.assertEqual(self.run_script("postrm", ["purge"], True, folder),
                         [f"deb-systemd-helper purge {UNIT}", f"deb-systemd-helper unmask {UNIT}"])


class TheNginxSteps(unittest.TestCase):
    """README, "Deploying behind nginx", followed in its order with the
    package's files in a scratch root and Debian's nginx.conf: the settings
    line uncommented, the service restarted (its unit's command line, with
    the root's files), the nginx file copied into conf.d, `nginx -t`, then
    the README's request through nginx reaching the gateway over FastCGI.
    The addresses are the README's own (127.0.0.1:9001 and :8081)."""

    def setUp(self):
        nginx_peer.require_nginx(self)
        require_root(self)  # nginx's workers run as www-data, as Debian's nginx.conf says
        self.deb = built_package(self)
        readme = (SOURCE_DIR / "README.md").read_text()
        section = readme[readme.index("\n## Deploying behind nginx\n"):]
        section = section[:section.index("\n## ", 1)]
        # The numbered steps' code blocks, in order (indented by three blanks).
        self.steps = [block for block in re.findall(r"\n   ```\w*\n(.*?)\n   ```", section, re.S)]
        self.steps = [[line[3:] for line in block.splitlines()] for block in self.steps]
        self.root = scratch(self, "larkpost-nginx-root-")
        subprocess.run(["dpkg-deb", "-x", str(self.deb), str(self.root)], check=True)
        spool_in_root(self.root)

    def in_root(self, path: str) -> str:
        return str(self.root / path.lstrip("/"))

    def test_the_steps_as_written(self):
        setting, restart, (copy, check), (request,) = self.steps
        # 1. The settings line, uncommented in the package's settings file.
        self.assertEqual(setting, ["fastcgi = 127.0.0.1:9001"])
        settings = pathlib.Path(self.in_root("/etc/larkpost/larkpost.conf"))
        text = settings.read_text()
        self.assertEqual(text.count(f"# {setting[0]}\n"), 1, "the shipped settings file")
        settings.write_text(text.replace(f"# {setting[0]}\n", f"{setting[0]}\n"))

        # 2. The restart: the unit's command line with the root's files; the
        # settings name the installed policy, which here is in the root too.
        self.assertEqual(restart, ["systemctl restart larkpost"])
        unit = pathlib.Path(self.in_root(f"/usr/lib/systemd/system/{UNIT}")).read_text()
        argv = shlex.split(re.search(r"(?m)^ExecStart=(.*)$", unit).group(1))
        argv = [self.in_root(a) if a.startswith("/") else a for a in argv]
        gateway = subprocess.Popen(argv + ["--policy", self.in_root("/etc/larkpost/policy.conf")],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, gateway)
        log = []
        threading.Thread(target=lambda: log.extend(gateway.stderr), daemon=True).start()
        harness.wait_until(lambda: "serving fastcgi://" in "".join(log) or gateway.poll() is not None,
                           "the gateway serving FastCGI", 15)
        self.assertIn("serving fastcgi://127.0.0.1:9001 ", "".join(log))
        self.assertNotIn("serving http://", "".join(log))  # fastcgi alone: no HTTP

        # 3. The copy into conf.d of Debian's nginx.conf, then nginx -t.
        copy = shlex.split(copy.split("#")[0])
        self.assertEqual(copy[:1] + copy[2:], ["cp", "/etc/nginx/conf.d/"])
        self.assertEqual(check, "nginx -t && systemctl reload nginx")
        prefix = self.nginx_prefix()
        shutil.copy(self.in_root(copy[1]), prefix / "conf.d")
        nginx = ["nginx", "-p", str(prefix), "-e", str(prefix / "logs" / "error.log"),
                 "-c", str(prefix / "nginx.conf")]
        tested = subprocess.run(nginx + ["-t"], capture_output=True, text=True, timeout=60)
        self.assertEqual(tested.returncode, 0, tested.stderr)
        self.assertIn("test is successful", tested.stderr)
        front = subprocess.Popen(nginx + ["-g", "daemon off;"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, front, signal.SIGQUIT)

        # 4. The README's request, through nginx to the gateway.
        self.assertEqual(request, "curl http://127.0.0.1:8081/larkpost.dll")
        answer = harness.wait_until(lambda: self.fetch(request), "an answer through nginx", 15)
        self.assertEqual(answer, DEFAULT_PAGE)
        harness.wait_until(lambda: " GET /larkpost.dll 200 " in "".join(log),
                           "the gateway's access line for it", 10)

    def nginx_prefix(self) -> pathlib.Path:
        """A folder with Debian's nginx.conf, its own paths put in a folder of
        the test's, and the site folder sites-enabled left out."""
        prefix = scratch(self, "larkpost-nginx-")
        prefix.chmod(0o755)
        for sub in ("conf.d", "logs", "tmp"):
            (prefix / sub).mkdir()
        conf = pathlib.Path("/etc/nginx/nginx.conf").read_text()
        self.assertIn("\tinclude /etc/nginx/conf.d/*.conf;\n", conf)  # what the README relies on
        temp = "".join(f"\t{kind}_temp_path {prefix}/tmp/{kind};\n"
                       for kind in ("client_body", "fastcgi", "proxy", "scgi", "uwsgi"))
        conf = (conf.replace("pid /run/nginx.pid;", f"pid {prefix}/nginx.pid;")
                .replace("/var/log/nginx/", f"{prefix}/logs/")
                .replace("include /etc/nginx/conf.d/", f"include {prefix}/conf.d/")
                .replace("include /etc/nginx/sites-enabled/*;", "")
                .replace("http {\n", "http {\n" + temp, 1))
        (prefix / "nginx.conf").write_text(conf)
        return prefix

    @staticmethod
    def fetch(command: str):
        result = subprocess.run(shlex.split(command) + ["-s", "-f", "--max-time", "5"],
                                capture_output=True, timeout=30)
        return result.stdout if result.returncode == 0 else None

    @staticmethod
    def stop(process, sig=signal.SIGTERM) -> None:
        if process.poll() is None:
            process.send_signal(sig)
            try:
                process.wait(40)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process.stderr is not None:
            process.stderr.close()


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
