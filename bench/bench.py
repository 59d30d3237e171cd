#!/usr/bin/python3
"""Larkpost's bench: the gateway side by side with the bare SMTP exchange
(smtp-source) and with a static file server (nginx), and a Send through a
relay over plain SMTP, STARTTLS and STARTTLS with AUTH, each set run in
alternation (A B A B ...), medians and min-max reported. Writes the table as
Markdown and JSON, and the chart as PNG.

    bench.py --bin-dir build/release/bin            # the full run
    bench.py --bin-dir build/debug/bin --quick      # each pair once, small N

Listening on port 25 needs root: without it the bench says so and exits 77,
which CTest reads as a skip.
"""

import argparse
import datetime
import json
import os
import pathlib
import shutil
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # nothing written beside the sources

import peers  # noqa: E402
import report  # noqa: E402

SKIP_EXIT = 77
SINK_ADDRESS = "127.0.0.70"        # the full run's mail server
QUICK_SINK_ADDRESS = "127.0.0.71"  # the smoke run's, so both may run at once
RELAY_ADDRESS = "127.0.0.93"        # the full run's relay (Postfix with STARTTLS and AUTH)
QUICK_RELAY_ADDRESS = "127.0.0.94"  # the smoke run's
RELAY_MODES = ("plain", "starttls", "starttls+auth")
WORKERS = 16                       # host workers for every Send run
CONCURRENCY = 16                   # clients in the concurrent Send pair
PAGE_CONNECTIONS = (1, 64)         # keep-alive connections for the Default page
BODY_SIZES = (1024, 64 * 1024, 1024 * 1024)
MAX_BODY = "4M"                    # room for a 1 MiB body once URL-encoded
DEFAULT_PAGE = pathlib.Path(__file__).resolve().parent.parent / "gateway" / "pages" / "104.html"
LINE = "Larkpost bench line: the quick brown fox jumps over the lazy dog 0123"  # 70 bytes


class Settings:
    """How long each run lasts: the full bench, or the smoke run."""

    def __init__(self, quick: bool, rounds: int, seconds: int):
        self.quick = quick
        self.rounds = 1 if quick else rounds
        self.seconds = 1 if quick else seconds
        self.warm_up = not quick
        cores = os.cpu_count() or 1
        self.wrk_threads = max(1, min(8, cores // 2))  # load tool threads for 16 or 64 connections

    def source_messages(self, sessions: int, size: int) -> int:
        """Messages per smtp-source run: about a second's work in the full run."""
        if self.quick:
            return 20 * sessions
        if size <= 1024:
            return 3000 if sessions == 1 else 10000
        return 1500 if size <= 64 * 1024 else 150


def form_file(directory: pathlib.Path, sink: str, size: int) -> pathlib.Path:
    """The sample form's nine fields, URL-encoded, with a body of `size` bytes
    in lines of 70 characters and CR LF."""
    line = LINE + "\r\n"
    text = (line * (size // len(line) + 1))[:size]
    fields = [("server", sink), ("to", "Ann Example <ann@sink.example>"), ("cc", ""),
              ("bcc", ""), ("from", "bench@form.example"), ("subject", f"bench {size} bytes"),
              ("body", text), ("subjectprefix", "[larkpost] "),
              ("okpage", "http://127.0.0.1/thanks.html")]
    path = directory / f"form-{size}.txt"
    path.write_text(urllib.parse.urlencode(fields))
    return path


def alternate(rounds: int, first, second) -> tuple:
    """Runs first, second, first, second ... `rounds` times each."""
    a, b = [], []
    for _ in range(rounds):
        a.append(first())
        b.append(second())
    return a, b


def bench_send(settings: Settings, bin_dir: pathlib.Path, sink: str, work: pathlib.Path) -> dict:
    """Pairs 1 to 3 and the memory figures: serial and concurrent Send versus
    smtp-source, latency from the serial runs, RSS idle and at the peak."""
    form = form_file(work, sink, 1024)
    with peers.Host(bin_dir, "--quiet", "--workers", str(WORKERS)) as host:
        time.sleep(0.2)
        idle_kib = host.memory_kib("VmRSS")
        url = host.url() + "?Send"
        if settings.warm_up:
            peers.run_wrk(url, 1, 1, 1, form)
            peers.run_smtp_source(sink, 1, 500, 1024)
        serial = alternate(
            settings.rounds, lambda: peers.run_wrk(url, 1, 1, settings.seconds, form),
            lambda: peers.run_smtp_source(sink, 1, settings.source_messages(1, 1024), 1024))
        host.reset_peak()
        concurrent = alternate(
            settings.rounds,
            lambda: peers.run_wrk(url, min(settings.wrk_threads, CONCURRENCY), CONCURRENCY,
                                  settings.seconds, form),
            lambda: peers.run_smtp_source(sink, CONCURRENCY,
                                          settings.source_messages(CONCURRENCY, 1024), 1024))
        peak_kib = host.memory_kib("VmHWM")
    return {"serial": serial, "concurrent": concurrent, "idle_kib": idle_kib,
            "concurrent_peak_kib": peak_kib}


def fetch(url: str) -> bytes:
    with urllib.request.urlopen(url, timeout=10) as answer:
        return answer.read()


def bench_default_page(settings: Settings, bin_dir: pathlib.Path) -> dict:
    """Pair 4: GET of the Default page from the host versus the same bytes as
    a static file from nginx, at 1 and 64 keep-alive connections."""
    results = {}
    with peers.Host(bin_dir, "--quiet", "--workers", str(WORKERS)) as host, \
            peers.Nginx(DEFAULT_PAGE, host.mount) as nginx:
        ours, theirs = fetch(host.url()), fetch(nginx.url(host.mount))
        if ours != theirs:
            raise peers.LoadError("the host's Default page and nginx's file differ")
        if settings.warm_up:
            peers.run_wrk(host.url(), settings.wrk_threads, 64, 1)
            peers.run_wrk(nginx.url(host.mount), settings.wrk_threads, 64, 1)
        for connections in PAGE_CONNECTIONS:
            threads = min(settings.wrk_threads, connections)
            results[str(connections)] = alternate(
                settings.rounds,
                lambda: peers.run_wrk(host.url(), threads, connections, settings.seconds),
                lambda: peers.run_wrk(nginx.url(host.mount), threads, connections,
                                      settings.seconds))
    return results


def bench_sizes(settings: Settings, bin_dir: pathlib.Path, sink: str, work: pathlib.Path) -> dict:
    """Pair 5: serial Send and smtp-source with bodies of each size; a fresh
    host per size, so its peak RSS belongs to that size alone."""
    results = {}
    for size in BODY_SIZES:
        form = form_file(work, sink, size)
        with peers.Host(bin_dir, "--quiet", "--workers", str(WORKERS),
                        "--max-body", MAX_BODY) as host:
            url = host.url() + "?Send"
            send, source = alternate(
                settings.rounds, lambda: peers.run_wrk(url, 1, 1, settings.seconds, form),
                lambda: peers.run_smtp_source(sink, 1, settings.source_messages(1, size), size))
            results[str(size)] = {"send": send, "source": source,
                                  "peak_kib": host.memory_kib("VmHWM")}
    return results


def bench_relay(settings: Settings, bin_dir: pathlib.Path, address: str,
                work: pathlib.Path) -> dict:
    """The relay set: serial Send to one Postfix relay in plain SMTP, with
    STARTTLS, and with STARTTLS and AUTH, in alternating rounds, a host for
    each; the differences are the cost of the TLS handshake and of the login."""
    form = form_file(work, address, 1024)
    runs = {mode: [] for mode in RELAY_MODES}
    with peers.DiscardingRelay(address) as relay:
        hosts = {mode: peers.Host(bin_dir, "--quiet", "--workers", str(WORKERS), "--policy",
                                  str(relay.policy(mode))).start()
                 for mode in RELAY_MODES}
        try:
            if settings.warm_up:
                for host in hosts.values():
                    peers.run_wrk(host.url() + "?Send", 1, 1, 1, form)
            for _ in range(settings.rounds):
                for mode, host in hosts.items():
                    runs[mode].append(peers.run_wrk(host.url() + "?Send", 1, 1,
                                                    settings.seconds, form))
        finally:
            for host in hosts.values():
                host.stop()
    return runs


def machine() -> dict:
    model = ""
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    return {"cores": os.cpu_count(), "cpu": model, "kernel": os.uname().release}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin-dir", type=pathlib.Path, required=True,
                        help="folder holding larkpost-host and larkpost.so")
    parser.add_argument("--quick", action="store_true", help="each pair once with small N")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per pair (at least 5)")
    parser.add_argument("--seconds", type=int, default=3, help="seconds per wrk run")
    parser.add_argument("--out", type=pathlib.Path,
                        help="where the table and chart go (default: bench/results, or a "
                             "temporary folder with --quick)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("bench: needs root: the mail server listens on port 25 of 127.0.0.N "
              "(run it as root, e.g. sudo bench/run.sh)", file=sys.stderr)
        # CI runs as root with everything installed: there a skip is a fault.
        ci = os.environ.get("CI", "").lower() not in ("", "0", "false", "no")
        return 1 if ci else SKIP_EXIT
    if not args.quick and args.rounds < 5:
        parser.error("--rounds must be at least 5 (use --quick for a smoke run)")
    settings = Settings(args.quick, args.rounds, args.seconds)
    bin_dir = args.bin_dir.resolve()
    sink_address = QUICK_SINK_ADDRESS if args.quick else SINK_ADDRESS
    work = pathlib.Path(tempfile.mkdtemp(prefix="larkpost-bench-"))
    out = args.out or (work / "results" if args.quick else pathlib.Path(__file__).parent / "results")
    try:
        started = datetime.datetime.now().astimezone()
        with peers.DiscardingSink(sink_address):
            print("bench: Send, serial and concurrent", flush=True)
            send = bench_send(settings, bin_dir, sink_address, work)
            print("bench: Default page versus nginx", flush=True)
            page = bench_default_page(settings, bin_dir)
            print("bench: body sizes", flush=True)
            sizes = bench_sizes(settings, bin_dir, sink_address, work)
        print("bench: Send through a relay: plain, STARTTLS, STARTTLS and AUTH", flush=True)
        relay = bench_relay(settings, bin_dir,
                            QUICK_RELAY_ADDRESS if args.quick else RELAY_ADDRESS, work)
        results = {"date": started.isoformat(timespec="seconds"), "quick": settings.quick,
                   "rounds": settings.rounds, "seconds": settings.seconds,
                   "machine": machine(), "send": send, "page": page, "sizes": sizes,
                   "relay": relay}
        out.mkdir(parents=True, exist_ok=True)
        (out / "latest.json").write_text(json.dumps(results, indent=1) + "\n")
        summary = report.summarize(results)
        table = report.markdown(summary, results)
        (out / "latest.md").write_text(table)
        report.chart(summary, out / "latest.png", work)
        print()
        print(table)
        print(f"bench: wrote {out}/latest.md, latest.json and latest.png")
        return 0
    except peers.LoadError as error:
        print(f"bench: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)  # with the smoke run's results


if __name__ == "__main__":
    sys.exit(main())
