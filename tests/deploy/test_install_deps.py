"""scripts/install-deps.sh on a machine of stand-ins: apt-get, dpkg-query,
sudo, id, debconf-set-selections, postfix and npm are small scripts on PATH
that log each call, beside links to the few ordinary tools a minimal Debian
has, so each case shows the commands the script would run and nothing is
installed: as root without sudo, as a user with sudo, as a user without it,
with nothing missing, and around the file that keeps daemons from starting."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import harness  # noqa: E402

SOURCE_DIR = pathlib.Path(os.environ.get("LARKPOST_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
SCRIPT = SOURCE_DIR / "scripts" / "install-deps.sh"
SERVE_PACKAGES = ("build-essential cmake ninja-build pkg-config libmicrohttpd-dev libcli11-dev "
                  "libssl-dev libsqlite3-dev libkainjow-mustache-dev libcurl4-openssl-dev nlohmann-json3-dev libhiredis-dev ca-certificates")
INSTALL = "apt-get install -y -q --no-install-recommends"
# What the script and the stand-ins may use besides the stand-ins themselves.
TOOLS = ("bash", "env", "grep", "dirname", "tee", "chmod", "rm", "cat")

STAND_INS = {
    "id": 'echo "${FAKE_UID}"',
    "sudo": 'echo "sudo $*" >>"${FAKE_LOG}"\nexec "$@"',
    "dpkg-query": (
        'for p; do :; done  # the package is the last argument\n'
        'case " ${FAKE_INSTALLED} " in *" $p "*|" * ") printf "install ok installed"; exit 0;; esac\n'
        'echo "dpkg-query: no packages found matching $p" >&2; exit 1'),
    "apt-get": (
        'echo "apt-get $* [DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}]" >>"${FAKE_LOG}"\n'
        'if [ "$1" = install ]; then\n'
        '  if [ -x "${LARKPOST_POLICY_RC_D}" ]; then "${LARKPOST_POLICY_RC_D}"\n'
        '    echo "  policy-rc.d exits $?" >>"${FAKE_LOG}"\n'
        '  else echo "  no policy-rc.d" >>"${FAKE_LOG}"; fi\n'
        '  exit "${FAKE_APT_STATUS:-0}"\n'
        'fi'),
    "debconf-set-selections": 'echo "debconf-set-selections: $(cat)" >>"${FAKE_LOG}"',
    "postfix": ('echo "postfix $*" >>"${FAKE_LOG}"\n'
                '[ "$1" != status ] || [ -n "${FAKE_POSTFIX_RUNNING:-}" ]'),
    "node": "true",
    "npm": 'echo "npm $* in ${PWD##*/}" >>"${FAKE_LOG}"',
}


class Machine:
    """A scratch copy of the script's tree and a PATH of stand-ins."""

    def __init__(self, uid: int, sudo: bool, installed: str = "", node: bool = True,
                 node_modules: bool = False):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="larkpost-deps-"))
        tree = self.root / "tree"
        (tree / "scripts").mkdir(parents=True)
        shutil.copy(SCRIPT, tree / "scripts" / "install-deps.sh")
        (tree / "tests" / "browser").mkdir(parents=True)
        (tree / "tests" / "browser" / "package-lock.json").write_text("{}\n")
        if node_modules:
            (tree / "tests" / "browser" / "node_modules").mkdir()
        self.script = tree / "scripts" / "install-deps.sh"
        stand_ins = self.root / "stand-ins"
        tools = self.root / "tools"
        stand_ins.mkdir()
        tools.mkdir()
        for name, body in STAND_INS.items():
            if (name == "sudo" and not sudo) or (name == "node" and not node):
                continue
            path = stand_ins / name
            path.write_text(f"#!/bin/bash\n{body}\n")
            path.chmod(0o755)
        for tool in TOOLS:
            (tools / tool).symlink_to(shutil.which(tool))
        self.policy_rc_d = self.root / "policy-rc.d"
        self.log = self.root / "log"
        self.log.touch()
        self.environment = {"PATH": f"{stand_ins}:{tools}", "FAKE_UID": str(uid),
                            "FAKE_INSTALLED": installed, "FAKE_LOG": str(self.log),
                            "LARKPOST_POLICY_RC_D": str(self.policy_rc_d)}

    def run(self, *args: str, **environment: str) -> subprocess.CompletedProcess:
        return subprocess.run([str(self.script), *args], capture_output=True, text=True,
                              timeout=60, env={**self.environment, **environment})

    def commands(self) -> list:
        return self.log.read_text().replace(str(self.policy_rc_d), "POLICY").splitlines()

    def remove(self) -> None:
        shutil.rmtree(self.root, ignore_errors=True)


class InstallDeps(unittest.TestCase):
    def machine(self, *args, **kwargs) -> Machine:
        machine = Machine(*args, **kwargs)
        self.addCleanup(machine.remove)
        return machine

    def test_the_commands_it_would_run(self):
        serve_all = f"{INSTALL} {SERVE_PACKAGES} [DEBIAN_FRONTEND=noninteractive]"
        postfix_choice = ("debconf-set-selections: postfix postfix/main_mailer_type select "
                          "No configuration")
        cases = [
            # name, machine, arguments, environment, exit status, commands
            ("root without sudo, serving, no node: the serving packages, no npm, Postfix left alone",
             dict(uid=0, sudo=False, node=False), (), dict(FAKE_POSTFIX_RUNNING="1"), 0,
             ["apt-get update -q [DEBIAN_FRONTEND=]", serve_all, "  policy-rc.d exits 101"]),
            ("user with sudo, testing: through sudo, the missing ones, npm as the user",
             dict(uid=1000, sudo=True, installed="cmake ninja-build", node=False), ("test",), {}, 0,
             ["sudo tee POLICY", "sudo chmod 755 POLICY", "sudo debconf-set-selections",
              postfix_choice, "sudo apt-get update -q", "apt-get update -q [DEBIAN_FRONTEND=]",
              "sudo env DEBIAN_FRONTEND=noninteractive " + INSTALL + " {test}",
              INSTALL + " {test} [DEBIAN_FRONTEND=noninteractive]", "  policy-rc.d exits 101",
              "sudo rm -f POLICY", "npm ci --no-audit --no-fund --loglevel=error in browser"]),
            ("user without sudo: nothing run", dict(uid=1000, sudo=False), ("test",), {}, 1, []),
            ("nothing missing: no sudo, no apt-get, no npm",
             dict(uid=1000, sudo=True, installed="*", node_modules=True), ("test",), {}, 0, []),
            ("root, testing, a system Postfix running: stopped, and said so",
             dict(uid=0, sudo=False, installed="*", node_modules=True), ("test",),
             dict(FAKE_POSTFIX_RUNNING="1"), 0, ["postfix status", "postfix stop"]),
            ("root, testing, no Postfix running",
             dict(uid=0, sudo=False, installed="*", node_modules=True), ("test",), {}, 0,
             ["postfix status"]),
            ("a failed install still removes policy-rc.d", dict(uid=0, sudo=False), (),
             dict(FAKE_APT_STATUS="100"), 100,
             ["apt-get update -q [DEBIAN_FRONTEND=]", serve_all, "  policy-rc.d exits 101"]),
            ("an unknown group", dict(uid=0, sudo=False), ("everything",), {}, 2, []),
        ]
        for name, machine_kind, args, environment, status, want in cases:
            with self.subTest(name):
                machine = self.machine(**machine_kind)
                result = machine.run(*args, **environment)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                commands = machine.commands()
                test_line = next((c for c in commands if c.startswith("sudo env")), "")
                packages = test_line.partition(INSTALL + " ")[2]
                self.assertEqual(commands, [c.replace("{test}", packages) for c in want])
                self.assertFalse(machine.policy_rc_d.exists(), "policy-rc.d left behind")
                if packages:  # the test group: what was missing, and nothing that was not
                    names = packages.split()
                    for needed in SERVE_PACKAGES.split() + ["postfix", "nginx", "chromium",
                                                            "lintian", "nodejs", "npm"]:
                        self.assertEqual(names.count(needed),
                                         0 if needed in ("cmake", "ninja-build") else 1, needed)

    def test_what_it_says(self):
        machine = self.machine(uid=1000, sudo=False)
        result = machine.run()
        self.assertIn("install-deps: these packages are missing: " + SERVE_PACKAGES, result.stderr)
        self.assertIn("run this script as root", result.stderr)
        self.assertIn("apt-get install --no-install-recommends " + SERVE_PACKAGES, result.stderr)

        machine = self.machine(uid=0, sudo=False, installed="*", node_modules=True)
        result = machine.run("test", FAKE_POSTFIX_RUNNING="1")
        self.assertIn("stopping the system's Postfix", result.stdout)
        self.assertIn("'postfix start' starts it again", result.stdout)

        machine = self.machine(uid=1000, sudo=True)
        self.assertIn("(through sudo)", machine.run().stdout)

    def test_a_policy_rc_d_of_the_machine_is_left_as_it_was(self):
        machine = self.machine(uid=0, sudo=False)
        machine.policy_rc_d.write_text("#!/bin/sh\nexit 0\n")
        machine.policy_rc_d.chmod(0o755)
        result = machine.run()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("  policy-rc.d exits 0", machine.commands())
        self.assertEqual(machine.policy_rc_d.read_text(), "#!/bin/sh\nexit 0\n")


if __name__ == "__main__":
    harness.run_tests()
