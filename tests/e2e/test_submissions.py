"""Stored submissions through the real larkpost-host: a policy with a spool
and forms that keep their submissions; a table of hostile values posted
(each formula prefix, one after blanks, embedded quotes, CR LF inside a
value, 8-bit text, a hostile field name), exported with the real
`larkpost-host submissions export` through the admin socket and read back
with Python's csv module (every value exact once the "'" the export added is
taken off) and with LibreOffice's headless converter (CSV to a spreadsheet,
told to evaluate formulas, and back: no cell holds a formula, "=1+1" never
becomes 2); JSON Lines with the values as they are; a honeypot-filled
submission and one refused by its bot check stored flagged, never mailed;
keep-client-address = no stores no address; a form keeping its submissions
for 2s loses them to the delivery threads' sweep; list, show and delete with
their exit codes; the stored submissions' gauge.

The relay is a port nobody listens on: the spool holds each mail, and
nothing here needs it delivered."""

import base64
import csv
import io
import json
import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
import unittest
import urllib.parse
import zipfile

import harness

SOFFICE = shutil.which("soffice") or "/usr/bin/soffice"
SOFFICE_TIMEOUT_S = 240  # its first start makes a profile: slow on a loaded machine
HOSTILE = [
    ("equals", "=1+1"),
    ("plus", "+1+1"),
    ("minus", "-1+1"),
    ("at", "@SUM(1,1)"),
    ("tab", "\t=1+1"),
    ("carriage return", "\r=1+1"),
    ("hyperlink", '=HYPERLINK("http://evil.example/","click")'),
    ("dde", "=cmd|' /C calc'!A0"),
    ("blank then equals", " =1+1"),
    ("quotes", 'she said "hi", twice ""'),
    ("CR LF inside", "line one\r\nline two"),
    ("8-bit", "Grüße, €, 日本"),
    ("apostrophe first", "'=1+1"),
    ("plain number", "42"),
]
FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


def guarded(value: str) -> bool:
    """Whether the export puts "'" before `value`: its first character after
    blanks begins a formula, or it begins with "'" itself."""
    return value.startswith("'") or value.lstrip(" ").startswith(FORMULA_START)


def unguarded(cell: str) -> str:
    """A cell of the export with the "'" it added taken off."""
    return cell[1:] if cell.startswith("'") and guarded(cell[1:]) else cell


def calc_round_trip(test: unittest.TestCase, exported: bytes, work: str) -> tuple:
    """An export through LibreOffice's headless converter, told to evaluate
    formulas and to take quoted cells as they come: CSV to a spreadsheet and
    back. Returns the spreadsheet's content.xml and the rows read back."""
    os.makedirs(work)
    csv_path = os.path.join(work, "export.csv")
    with open(csv_path, "wb") as f:
        f.write(exported)
    profile = f"-env:UserInstallation=file://{work}/profile"
    soffice = [SOFFICE, profile, "--headless", "--norestore"]
    to_ods = subprocess.run(
        soffice + ["--infilter=CSV:44,34,76,1,,0,false,true,false,false,false,-1,true",
                   "--convert-to", "ods", "--outdir", work, csv_path],
        capture_output=True, text=True, timeout=SOFFICE_TIMEOUT_S)
    ods_path = os.path.join(work, "export.ods")
    test.assertTrue(os.path.exists(ods_path), to_ods.stdout + to_ods.stderr)
    with zipfile.ZipFile(ods_path) as ods:
        content = ods.read("content.xml").decode()
    back_dir = os.path.join(work, "back")
    back = subprocess.run(
        soffice + ["--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1",
                   "--outdir", back_dir, ods_path],
        capture_output=True, text=True, timeout=SOFFICE_TIMEOUT_S)
    back_path = os.path.join(back_dir, "export.csv")
    test.assertTrue(os.path.exists(back_path), back.stdout + back.stderr)
    with open(back_path, encoding="utf-8-sig", newline="") as f:
        return content, list(csv.reader(f))


class StoredSubmissions(unittest.TestCase):
    def setUp(self):
        self.module = harness.require_real_module(self)
        self.dir = tempfile.mkdtemp(prefix="lp-submissions-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.spool = os.path.join(self.dir, "spool.sqlite")
        self.admin = os.path.join(self.dir, "admin.sock")
        key = os.path.join(self.dir, "altcha.key")
        with open(key, "w") as f:
            f.write("an ALTCHA key of the test's own\n")
        os.chmod(key, 0o600)
        policy = os.path.join(self.dir, "policy.conf")
        with open(policy, "w") as f:
            f.write(f"""server = 127.0.0.1:9
sender = forms@larkpost.test
spool = {self.spool}
spool-retry = 1h
honeypot = website
keep-submissions = 1h

[form contact]
to = team@example.org
keep-spam = yes

[form guarded]
to = team@example.org
bot-check = altcha
altcha-key-file = {key}
keep-spam = yes

[form private]
to = team@example.org
keep-client-address = no

[form brief]
to = team@example.org
keep-submissions = 2s

[form files]
to = team@example.org
keep-attachments = yes

[form unkept]
to = team@example.org
keep-submissions = 1s
keep-spam = no
""")
        self.host = harness.HostProcess(self.module, "--policy", policy, "--admin-socket",
                                        self.admin, "--metrics", "127.0.0.1:0").start()
        self.addCleanup(self.host.stop)

    def post(self, fields: dict):
        status, _, body = self.host.request(
            "POST", self.host.mount + "?SendForm", body=urllib.parse.urlencode(fields).encode(),
            headers={"Content-Type": "application/x-www-form-urlencoded"}, timeout_s=30)
        return status, body

    def post_file(self, form: str, name: str, data: bytes):
        boundary = "lp-boundary-7f3a"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"form\"\r\n\r\n{form}\r\n"
                f"--{boundary}\r\nContent-Disposition: form-data; name=\"body\"\r\n\r\nsee file\r\n"
                f"--{boundary}\r\nContent-Disposition: form-data; name=\"upload\"; "
                f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                ).encode() + data + f"\r\n--{boundary}--\r\n".encode()
        status, _, answer = self.host.request(
            "POST", self.host.mount + "?SendForm", body=body,
            headers={"Content-Type": f"multipart/form-data; boundary={boundary}"}, timeout_s=30)
        return status, answer

    def submissions(self, *words) -> tuple:
        done = subprocess.run([harness.host_binary(), "submissions", "--admin-socket",
                               self.admin, *words], capture_output=True, timeout=60)
        return done.returncode, done.stdout, done.stderr.decode(errors="replace")

    def listed(self, form: str) -> list:
        code, out, err = self.submissions("list", "--form", form)
        self.assertEqual(code, 0, err)
        return out.decode().splitlines()

    def mailed(self) -> int:
        with sqlite3.connect(f"file:{self.spool}?mode=ro", uri=True) as db:
            return db.execute("SELECT count(*) FROM message").fetchone()[0]

    def test_hostile_cells_export_as_text_to_python_and_libreoffice(self):
        fields = {"form": "contact", "subject": "=1+1", "body": "-2+3"}
        for n, (_, value) in enumerate(HOSTILE):
            fields[f"v{n}"] = value
        fields["=HYPERLINK(\"x\")"] = "a hostile field name"
        status, body = self.post(fields)
        self.assertEqual(status, 200, body)
        # A second row sends the fields in another order and a new one.
        status, body = self.post({"form": "contact", "late": "@late", "v1": "+9"})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.mailed(), 2)

        code, exported, err = self.submissions("export", "--form", "contact")
        self.assertEqual(code, 0, err)
        self.assertTrue(exported.startswith(b"\xef\xbb\xbf"))
        self.assertTrue(exported.endswith(b'"\r\n'))
        # Every row ends with CR LF; those inside quoted values are the values' own.
        rows = list(csv.reader(io.StringIO(exported.decode("utf-8-sig"), newline="")))
        self.assertEqual(len(rows), 3)
        header, first, second = rows
        names = ["subject", "body"] + [f"v{n}" for n in range(len(HOSTILE))] + \
            ['=HYPERLINK("x")', "late"]
        self.assertEqual(header[:6], ["id", "time", "form", "client", "bot_check", "flag"])
        self.assertEqual([unguarded(name) for name in header[6:]], names)
        self.assertEqual(header[6 + names.index('=HYPERLINK("x")')], '\'=HYPERLINK("x")')
        self.assertRegex(first[0], r"^sub_[0-9a-f]{32}$")
        self.assertRegex(first[1], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(first[2:6], ["contact", "127.0.0.1", "none", "mailed"])
        for n, (name, value) in enumerate(HOSTILE):
            with self.subTest(name):
                cell = first[6 + names.index(f"v{n}")]
                self.assertEqual(cell.startswith("'") and cell != value, guarded(value))
                self.assertEqual(unguarded(cell), value)
        self.assertEqual(second[6 + names.index("v1")], "'+9")
        self.assertEqual(second[6 + names.index("late")], "'@late")
        self.assertEqual(second[6 + names.index("v0")], "")

        # LibreOffice, told to evaluate formulas and to take quoted cells as
        # they come, reads each cell as text.
        if not os.access(SOFFICE, os.X_OK):
            harness.cannot_run(self, "no soffice (libreoffice-calc-nogui: scripts/install-deps.sh test)")
        content, calc = calc_round_trip(self, exported, os.path.join(self.dir, "calc"))
        self.assertNotIn("table:formula", content)
        self.assertEqual(len(calc), 3)
        # LibreOffice keeps line ends as LF and drops a tab inside a cell.
        flat = lambda text: text.replace("\r\n", "\n").replace("\r", "\n").replace("\t", "")
        for n, (name, value) in enumerate(HOSTILE):
            with self.subTest(f"LibreOffice: {name}"):
                cell = calc[1][6 + names.index(f"v{n}")]
                self.assertNotEqual(cell, "2")
                # The cell as exported, or with LibreOffice's own text mark taken off.
                self.assertIn(flat(cell), {flat(first[6 + names.index(f"v{n}")]),
                                           flat(unguarded(first[6 + names.index(f"v{n}")]))})
        self.assertIn(calc[0][6 + names.index('=HYPERLINK("x")')],
                      {'\'=HYPERLINK("x")', '=HYPERLINK("x")'})

        # JSON Lines: the values as they are, no mark added.
        code, lines, err = self.submissions("export", "--form", "contact", "--format", "jsonl")
        self.assertEqual(code, 0, err)
        objects = [json.loads(line) for line in lines.decode().splitlines()]
        self.assertEqual(len(objects), 2)
        values = {f["name"]: f["value"] for f in objects[0]["fields"]}
        for n, (name, value) in enumerate(HOSTILE):
            self.assertEqual(values[f"v{n}"], value, name)
        self.assertEqual(objects[0]["id"], first[0])
        self.assertEqual(objects[0]["client"], "127.0.0.1")

        # --since: a time after both keeps none, one before both keeps both.
        code, later, _ = self.submissions("export", "--form", "contact", "--since", "2999-01-01")
        self.assertEqual((code, later.count(b"\r\n")), (0, 1))
        code, since, _ = self.submissions("export", "--form", "contact", "--since",
                                          "2020-01-02T00:00:00Z")
        self.assertEqual((code, since), (0, exported))
        self.assertEqual(self.host.metrics()["larkpost_submissions_stored"], 2)

    def test_spam_is_kept_flagged_never_mailed_and_addresses_only_where_kept(self):
        status, body = self.post({"form": "contact", "body": "buy", "website": "http://spam"})
        self.assertEqual(status, 200, body)
        status, body = self.post({"form": "guarded", "body": "no proof"})
        self.assertEqual(status, 403, body)
        status, body = self.post({"form": "unkept", "body": "bot", "website": "x"})
        self.assertEqual(status, 200, body)  # a honeypot, not kept: keep-spam = no
        status, body = self.post({"form": "private", "body": "quiet"})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.mailed(), 1)  # the private one alone

        (contact,) = self.listed("contact")
        self.assertRegex(contact, r"^sub_[0-9a-f]{32} time=\S+ form=contact client=127\.0\.0\.1 "
                                  r"bot-check=none flag=honeypot fields=1 files=0$")
        (guarded_row,) = self.listed("guarded")
        self.assertIn(" bot-check=failed flag=refused ", guarded_row)
        self.assertEqual(self.listed("unkept"), [])
        (private,) = self.listed("private")
        self.assertIn(" client=- bot-check=none flag=mailed ", private)
        with sqlite3.connect(f"file:{self.spool}?mode=ro", uri=True) as db:
            clients = dict(db.execute("SELECT form, client FROM submission").fetchall())
        self.assertEqual(clients, {"contact": "127.0.0.1", "guarded": "127.0.0.1",
                                   "private": None})
        code, exported, _ = self.submissions("export", "--form", "private")
        self.assertEqual(code, 0)
        row = list(csv.reader(io.StringIO(exported.decode("utf-8-sig"), newline="")))[1]
        self.assertEqual(row[3], "")

    def test_files_bytes_are_kept_only_with_keep_attachments(self):
        data = bytes(range(256)) * 3
        for form in ("files", "contact"):
            status, answer = self.post_file(form, "data.bin", data)
            self.assertEqual(status, 200, answer)
        shown = {}
        for form in ("files", "contact"):
            (line,) = self.listed(form)
            self.assertIn(" files=1", line)
            code, out, err = self.submissions("show", line.split()[0])
            self.assertEqual(code, 0, err)
            shown[form] = json.loads(out)["files"][0]
        self.assertEqual((shown["files"]["name"], shown["files"]["bytes"], shown["files"]["kept"]),
                         ("data.bin", len(data), True))
        self.assertEqual(base64.b64decode(shown["files"]["content_base64"]), data)
        self.assertEqual((shown["contact"]["bytes"], shown["contact"]["kept"]), (len(data), False))
        self.assertNotIn("content_base64", shown["contact"])
        with sqlite3.connect(f"file:{self.spool}?mode=ro", uri=True) as db:
            kept = db.execute("SELECT count(*) FROM submission_file "
                              "WHERE content IS NOT NULL").fetchone()[0]
        self.assertEqual(kept, 1)

    def test_a_short_keep_is_swept_by_the_delivery_threads(self):
        status, body = self.post({"form": "brief", "body": "short-lived"})
        self.assertEqual(status, 200, body)
        status, body = self.post({"form": "contact", "body": "kept an hour"})
        self.assertEqual(status, 200, body)
        self.assertEqual(len(self.listed("brief")), 1)
        harness.wait_until(lambda: not self.listed("brief"), "the 2s submission to go",
                           timeout_s=60)
        self.host.wait_for_log(r"larkpost: submissions: 1 expired submission\(s\) deleted")
        self.assertEqual(len(self.listed("contact")), 1)

    def test_list_show_and_delete_with_their_exit_codes(self):
        for n in range(3):
            status, body = self.post({"form": "contact", "body": f"number {n}"})
            self.assertEqual(status, 200, body)
        ids = [line.split()[0] for line in self.listed("contact")]
        self.assertEqual(len(ids), 3)
        code, shown, err = self.submissions("show", ids[0])
        self.assertEqual(code, 0, err)
        shown = json.loads(shown)
        self.assertEqual((shown["id"], shown["form"], shown["flag"]), (ids[0], "contact", "mailed"))
        self.assertEqual(shown["fields"], [{"name": "body", "value": "number 0"}])
        rows = {
            "delete one": (("delete", ids[0]), 0, f"submission {ids[0]} deleted"),
            "delete it again": (("delete", ids[0]), 1, f"no submission {ids[0]}"),
            "show it": (("show", ids[0]), 1, "no submission"),
            "show no id": (("show", "12"), 1, "no submission 12"),
            "export without a form": (("export",), 2, "needs --form"),
            "a bad time": (("export", "--form", "contact", "--since", "yesterday"), 2,
                           "unknown command"),
            "a bad format": (("export", "--form", "contact", "--format", "xlsx"), 2,
                             "unknown command"),
            "an unknown command": (("frob",), 2, "unknown command"),
            "no command": ((), 2, "usage"),
            "delete before a far date": (("delete", "--before", "2999-01-01"), 0,
                                         "2 submission(s) deleted"),
        }
        for name, (words, want_code, want_text) in rows.items():
            with self.subTest(name):
                code, out, err = self.submissions(*words)
                self.assertEqual(code, want_code, out + err.encode())
                self.assertIn(want_text, out.decode() + err)
        self.assertEqual(self.listed("contact"), [])
        self.assertEqual(self.host.metrics()["larkpost_submissions_stored"], 0)
        self.host.stop()
        code, _, err = self.submissions("list")
        self.assertEqual(code, 3, err)

    def test_an_export_longer_than_the_hosts_first_buffer_comes_whole_and_fresh(self):
        # The host's first buffer is 64 KiB: these rows take about 150 KiB,
        # so the answer is fetched a second time and streamed by the client.
        def export(form: str, fmt: str) -> bytes:
            code, out, err = self.submissions("export", "--form", form, "--format", fmt)
            self.assertEqual(code, 0, err)
            return out

        for n in range(60):
            status, body = self.post({"form": "contact", "subject": f"long {n}",
                                      "body": f"{n:04d} " + "x" * 2500})
            self.assertEqual(status, 200, body)
        for fmt in ("csv", "jsonl"):
            with self.subTest(fmt):
                first = export("contact", fmt)
                self.assertGreater(len(first), 128 * 1024)
                if fmt == "csv":
                    rows = list(csv.reader(io.StringIO(first.decode("utf-8-sig"), newline="")))
                    bodies = [row[7] for row in rows[1:]]
                else:
                    bodies = [json.loads(line)["fields"][1]["value"]
                              for line in first.decode().splitlines()]
                self.assertEqual([b[:4] for b in bodies[:60]], [f"{n:04d}" for n in range(60)])
                # Another command between, then one more row: nothing stale.
                self.assertEqual(len(self.listed("contact")), 60 + (fmt == "jsonl"))
                self.assertEqual(export("unkept", fmt), b"\xef\xbb\xbf\"id\",\"time\",\"form\","
                                 b"\"client\",\"bot_check\",\"flag\"\r\n" if fmt == "csv" else b"")
                status, body = self.post({"form": "contact", "subject": "s", "body": "late"})
                self.assertEqual(status, 200, body)
                self.assertEqual(export("contact", fmt).count(b"late"),
                                 first.count(b"late") + 1)


if __name__ == "__main__":
    harness.run_tests()
