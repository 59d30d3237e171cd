#!/usr/bin/python3
"""Larkpost's bench of what follows a defined form's submission, with the
spool on (each submission committed to the SQLite file before its redirect,
its mail delivered to a discarding smtp-sink afterwards):

- SendForm of a defined form (eight fields, a body of 1 KiB) at 1, 16 and 64
  keep-alive connections, submissions/s, latency p50 / p99 and host CPU per
  submission, for: no follow-ups; text and HTML templates; keep-submissions;
  one webhook to a local receiver answering 200 (Python's threading HTTP
  server), with its delivery rate (webhooks delivered over the time from the
  run's start until the queue is empty); all of these together. A host per
  case, each with a spool file of its own, the cases in alternation, and
  every spool and queue drained before the next run.
- The export: 100 000 stored submissions of 10 fields each, written into the
  host's tables at once, then `larkpost-host submissions export` to CSV: its
  time, the CSV's size and the peak RSS of the host and of the client.

    after_submission.py --bin-dir build/release/bin           # the figures, as a table
    after_submission.py --bin-dir build/debug/bin --quick     # small N, for a smoke run

The auto-reply is not among the cases: it needs a bot check whose solved
challenge is spent by its submission, which a load tool replaying one body
cannot give. Listening on port 25 needs root: without it the bench says so
and exits 77. bench.py runs it as one of its parts, with its own sink.
"""

import argparse
import base64
import http.server
import json
import os
import pathlib
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True

import peers  # noqa: E402

SKIP_EXIT = 77
QUICK_SINK = "127.0.0.78"     # the discarding sink of a run of this script alone
CONNECTIONS = (1, 16, 64)
CASES = ("none", "templates", "keep", "webhook", "all")
CASE_NAMES = {
    "none": "no follow-ups",
    "templates": "text and HTML templates",
    "keep": "keep-submissions",
    "webhook": "one webhook (a receiver answering 200)",
    "all": "all three together",
}
EXPORT_ROWS = 100_000
QUICK_EXPORT_ROWS = 2_000
EXPORT_FIELDS = 10
DRAIN_TIMEOUT_S = 300         # the spool's mail and the webhooks, after a run
SPOOL_BOUNDS = "spool-max-messages = 10000000\nspool-max-bytes = 17179869184\n"
LINE = "Larkpost bench line: the quick brown fox jumps over the lazy dog 0123456789ab"
MIB = 1024 * 1024

TEXT_TEMPLATE = """{{name}} wrote with the {{form}} form:

{{body}}

{{#fields}}
{{name}}: {{value}}
{{/fields}}
Submission {{id}}, {{time}}
"""
HTML_TEMPLATE = """<html><body>
<p>{{name}} wrote with the {{form}} form:</p>
<p>{{body}}</p>
<table>
{{#fields}}
<tr><th>{{name}}</th><td>{{value}}</td></tr>
{{/fields}}
</table>
<p>Submission {{id}}, {{time}}</p>
</body></html>
"""


class Receiver:
    """A webhook receiver on a free loopback port: answers every POST 200
    once its body is read, and counts them."""

    def __init__(self):
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()
                with receiver.lock:
                    receiver.count += 1

            def log_message(self, *args):
                pass

        self.lock = threading.Lock()
        self.count = 0
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.request_queue_size = 256
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self) -> "Receiver":
        self.thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.server.shutdown()
        self.server.server_close()

    def delivered(self) -> int:
        with self.lock:
            return self.count


def form_body(work: pathlib.Path) -> pathlib.Path:
    """The defined form's submission: its name, eight fields of the
    visitor's, a body of 1 KiB in lines of 78 characters and CR LF."""
    line = LINE + "\r\n"
    fields = [("form", "contact"), ("name", "Ann Example"), ("email", "ann@visitor.example"),
              ("subject", "A question about the bench"), ("body", (line * 14)[:1024]),
              ("phone", "+44 20 7946 0000"), ("company", "Example Ltd"),
              ("topic", "sales"), ("newsletter", "no")]
    path = work / "after-submission-form.txt"
    path.write_text(urllib.parse.urlencode(fields))
    return path


def write_secret(work: pathlib.Path) -> pathlib.Path:
    path = work / "webhook.secret"
    path.write_text("whsec_" + base64.b64encode(os.urandom(32)).decode() + "\n")
    path.chmod(0o600)
    return path


def case_policy(work: pathlib.Path, case: str, sink: str, receiver_port: int) -> tuple:
    """The policy of one case: a spool of its own, the form `contact` with an
    okpage (so that each delivered submission is a 302) and the case's
    follow-ups. Returns (policy path, spool path)."""
    folder = work / f"case-{case}"
    folder.mkdir(exist_ok=True)
    spool = folder / "spool.sqlite"
    text = f"server = {sink}\nsender = forms@bench.example\nspool = {spool}\n" + SPOOL_BOUNDS
    if case in ("keep", "all"):
        text += "keep-submissions = 1d\n"
    text += ("\n[form contact]\nto = team@bench.example\nreply-to-field = email\n"
             "okpage = http://127.0.0.1/thanks.html\n")
    if case in ("templates", "all"):
        (folder / "contact.txt").write_text(TEXT_TEMPLATE)
        (folder / "contact.html").write_text(HTML_TEMPLATE)
        text += (f"text-template = {folder / 'contact.txt'}\n"
                 f"html-template = {folder / 'contact.html'}\n")
    if case in ("webhook", "all"):
        text += (f"webhook = http://127.0.0.1:{receiver_port}/hooks/larkpost\n"
                 f"webhook-secret-file = {write_secret(folder)}\n"
                 "webhook-allow-http = loopback\n")
    policy = folder / "policy.conf"
    policy.write_text(text)
    return policy, spool


def waiting(spool: pathlib.Path) -> tuple:
    """(mails, webhooks) still in the spool's file."""
    with sqlite3.connect(f"file:{spool}?mode=ro", uri=True, timeout=30) as db:
        mails = db.execute("SELECT count(*) FROM message").fetchone()[0]
        tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master")}
        hooks = (db.execute("SELECT count(*) FROM webhook_queue").fetchone()[0]
                 if "webhook_queue" in tables else 0)
    return mails, hooks


def drain(spool: pathlib.Path) -> float:
    """Waits until the spool's mail and webhooks are all gone; the monotonic
    time it saw them gone."""
    deadline = time.monotonic() + DRAIN_TIMEOUT_S
    while time.monotonic() < deadline:
        if waiting(spool) == (0, 0):
            return time.monotonic()
        time.sleep(0.01)
    raise peers.LoadError(f"{spool}: still {waiting(spool)} (mails, webhooks) after "
                          f"{DRAIN_TIMEOUT_S} s")


def run_case(host, spool: pathlib.Path, receiver: Receiver, connections: int, seconds: int,
             form: pathlib.Path, threads: int, webhooks: bool) -> dict:
    drain(spool)
    before = receiver.delivered()
    started = time.monotonic()
    run = peers.run_wrk(host.url() + "?SendForm", min(threads, connections), connections,
                        seconds, form, hosts=[host])
    ended = time.monotonic()
    drained = drain(spool)
    if webhooks:
        sent = receiver.delivered() - before
        if sent < run["delivered"]:
            raise peers.LoadError(f"{sent} webhooks for {run['delivered']} submissions")
        run["webhooks"] = sent
        run["webhook_rate"] = sent / (drained - started)
        run["drain_s"] = drained - ended
    return run


def bench_rates(bin_dir: pathlib.Path, quick: bool, rounds: int, seconds: int, sink: str,
                work: pathlib.Path) -> dict:
    form = form_body(work)
    threads = max(1, min(8, (os.cpu_count() or 1) // 2))
    runs = {case: {str(c): [] for c in CONNECTIONS} for case in CASES}
    with Receiver() as receiver:
        hosts, spools = {}, {}
        try:
            for case in CASES:
                policy, spools[case] = case_policy(work, case, sink, receiver.port)
                hosts[case] = peers.Host(bin_dir, "--quiet", "--policy", str(policy)).start()
            if not quick:
                for case in CASES:
                    peers.run_wrk(hosts[case].url() + "?SendForm", threads, 16, 1, form)
            for _ in range(rounds):
                for connections in CONNECTIONS:
                    for case in CASES:
                        runs[case][str(connections)].append(run_case(
                            hosts[case], spools[case], receiver, connections, seconds, form,
                            threads, case in ("webhook", "all")))
        finally:
            for host in hosts.values():
                host.stop()
    return runs


def fill_submissions(spool: pathlib.Path, rows: int) -> int:
    """`rows` submissions of the form `contact`, EXPORT_FIELDS fields each,
    written into the host's tables in one transaction; the bytes of their
    values."""
    now_ms = int(time.time() * 1000)
    value_bytes = 0
    with sqlite3.connect(spool, timeout=60) as db:
        db.execute("BEGIN IMMEDIATE")
        for n in range(rows):
            sid = f"sub_{n:032x}"
            db.execute("INSERT INTO submission (id, form, created, expires, client, bot_check, "
                       "flag) VALUES (?, 'contact', ?, ?, '127.0.0.1', 'none', 'mailed')",
                       (sid, now_ms - rows + n, now_ms + 86_400_000))
            values = [("name", f"Visitor {n}"), ("email", f"visitor{n}@example.org"),
                      ("subject", f"Question number {n}"),
                      ("body", f"{LINE} {n}\r\n{LINE}\r\n"),
                      ("phone", f"+44 20 7946 {n % 10000:04d}"), ("company", "Example Ltd"),
                      ("topic", ("sales", "support", "press")[n % 3]), ("newsletter", "no"),
                      ("city", "London"), ("note", "=1+1 stays text")]
            for position, (name, value) in enumerate(values[:EXPORT_FIELDS]):
                value_bytes += len(value)
                db.execute("INSERT INTO submission_field (submission, position, name, value) "
                           "VALUES (?, ?, ?, ?)", (sid, position, name.encode(), value.encode()))
        db.commit()
    return value_bytes


def client_peak(client: subprocess.Popen) -> int:
    """The client's VmHWM in KiB, read every millisecond until it exits (the
    rusage of a child forked from this interpreter counts the interpreter's
    own pages from before its exec)."""
    peak = 0
    status = pathlib.Path(f"/proc/{client.pid}/status")
    while client.poll() is None:
        try:
            for line in status.read_text().splitlines():
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
        except (OSError, ValueError):
            pass
        time.sleep(0.001)
    return peak


def bench_export(bin_dir: pathlib.Path, quick: bool, sink: str, work: pathlib.Path) -> dict:
    """The export of EXPORT_ROWS stored submissions (fewer in the smoke run)
    through the admin socket: seconds, the CSV's bytes, the peak RSS of the
    host (over its RSS before) and of the client."""
    rows = QUICK_EXPORT_ROWS if quick else EXPORT_ROWS
    folder = work / "export"
    folder.mkdir()
    spool = folder / "spool.sqlite"
    policy = folder / "policy.conf"
    policy.write_text(f"server = {sink}\nsender = forms@bench.example\nspool = {spool}\n"
                      "keep-submissions = 1d\n\n[form contact]\nto = team@bench.example\n")
    admin = folder / "admin.sock"
    with peers.Host(bin_dir, "--quiet", "--policy", str(policy), "--admin-socket",
                    str(admin)) as host:
        value_bytes = fill_submissions(spool, rows)
        host.wait_for_log(r"queue commands on")
        time.sleep(0.2)
        rss_before = host.memory_kib("VmRSS")
        host.reset_peak()
        out = folder / "export.csv"
        argv = [str(bin_dir / "larkpost-host"), "submissions", "--admin-socket", str(admin),
                "export", "--form", "contact"]
        started = time.perf_counter()
        with out.open("wb") as sink_file:
            client = subprocess.Popen(argv, stdout=sink_file, stderr=subprocess.PIPE)
            client_peak_kib = client_peak(client)
            error = client.stderr.read().decode(errors="replace")
            client.wait()
        seconds = time.perf_counter() - started
        client.stderr.close()
        if client.returncode != 0:
            raise peers.LoadError(f"submissions export: exit {client.returncode}: {error}")
        host_peak = host.memory_kib("VmHWM")
        with out.open("rb") as csv_file:
            lines = sum(1 for _ in csv_file)
    csv_bytes = out.stat().st_size
    if lines < rows + 1:
        raise peers.LoadError(f"submissions export: {lines} lines for {rows} submissions")
    return {"rows": rows, "fields": EXPORT_FIELDS, "value_mib": value_bytes / MIB,
            "seconds": seconds, "csv_mib": csv_bytes / MIB,
            "host_before_mib": rss_before / 1024, "host_peak_mib": host_peak / 1024,
            "host_over_mib": (host_peak - rss_before) / 1024,
            "client_peak_mib": client_peak_kib / 1024}


def measure(bin_dir: pathlib.Path, quick: bool, sink: str, rounds: int = 5,
            seconds: int = 3) -> dict:
    """Both parts; `sink` is a discarding mail server already listening."""
    work = pathlib.Path(tempfile.mkdtemp(prefix="larkpost-bench-after-"))
    try:
        rates = bench_rates(bin_dir, quick, 1 if quick else rounds, 1 if quick else seconds,
                            sink, work)
        export = bench_export(bin_dir, quick, sink, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return {"rounds": 1 if quick else rounds, "seconds": 1 if quick else seconds,
            "rates": rates, "export": export}


def spread(values) -> str:
    values = list(values)
    return f"{statistics.median(values):,.0f} ({min(values):,.0f}–{max(values):,.0f})"


def markdown(figures: dict) -> str:
    lines = [
        f"After a submission: SendForm of a defined form (8 fields, 1 KiB body), spool on, "
        f"{figures['rounds']} alternating round(s) of {figures['seconds']} s; submissions/s "
        "median (min–max), then p50 / p99 latency in µs and host CPU per submission in µs "
        "(medians).",
        "",
        "| follow-ups | " + " | ".join(f"{c} connection{'s' if c > 1 else ''}"
                                         for c in CONNECTIONS) + " |",
        "|---|" + "---|" * len(CONNECTIONS),
    ]
    rates = figures["rates"]
    for case in CASES:
        cells = []
        for c in CONNECTIONS:
            runs = rates[case][str(c)]
            cells.append(f"{spread(r['rate'] for r in runs)}; "
                         f"{statistics.median(r['p50_us'] for r in runs):,.0f} / "
                         f"{statistics.median(r['p99_us'] for r in runs):,.0f}; "
                         f"{statistics.median(r['cpu_us'] for r in runs):,.0f}")
        lines.append(f"| {CASE_NAMES[case]} | " + " | ".join(cells) + " |")
    for case in ("webhook", "all"):
        cells = []
        for c in CONNECTIONS:
            runs = rates[case][str(c)]
            cells.append(f"{spread(r['webhook_rate'] for r in runs)}/s, queue empty "
                         f"{statistics.median(r['drain_s'] for r in runs):.1f} s after")
        lines.append(f"| webhooks delivered, {CASE_NAMES[case]} | " + " | ".join(cells) + " |")
    e = figures["export"]
    lines += [
        "",
        f"Export: {e['rows']:,} stored submissions of {e['fields']} fields "
        f"({e['value_mib']:.1f} MiB of values), `larkpost-host submissions export` to CSV.",
        "",
        "| export | seconds | CSV, MiB | host RSS before, MiB | host peak RSS, MiB "
        "| client peak RSS, MiB |",
        "|---|---|---|---|---|---|",
        f"| CSV | {e['seconds']:.2f} | {e['csv_mib']:.1f} | {e['host_before_mib']:.1f} | "
        f"{e['host_peak_mib']:.1f} (+{e['host_over_mib']:.1f}) | {e['client_peak_mib']:.1f} |",
    ]
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin-dir", type=pathlib.Path, required=True)
    parser.add_argument("--quick", action="store_true", help="one short round, a small export")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--only-export", action="store_true", help="the export alone")
    parser.add_argument("--json", type=pathlib.Path, help="also write the figures here")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("bench: needs root: the mail sink listens on port 25", file=sys.stderr)
        ci = os.environ.get("CI", "").lower() not in ("", "0", "false", "no")
        return 1 if ci else SKIP_EXIT
    sink = peers.DiscardingSink(QUICK_SINK)
    try:
        sink.start()
        if args.only_export:
            work = pathlib.Path(tempfile.mkdtemp(prefix="larkpost-bench-after-"))
            try:
                export = bench_export(args.bin_dir.resolve(), args.quick, QUICK_SINK, work)
            finally:
                shutil.rmtree(work, ignore_errors=True)
            print(json.dumps(export, indent=1))
            return 0
        figures = measure(args.bin_dir.resolve(), args.quick, QUICK_SINK, args.rounds,
                          args.seconds)
    except peers.LoadError as error:
        print(f"bench: {error}", file=sys.stderr)
        return 1
    finally:
        sink.stop()
    if args.json:
        args.json.write_text(json.dumps(figures, indent=1) + "\n")
    print(markdown(figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
