#!/usr/bin/python3
"""Larkpost's bench: the gateway side by side with the bare SMTP exchange
(smtp-source) and with a static file server (nginx), each pair run in
alternation (A B A B ...), medians and min-max reported: Send with a session
per mail against smtp-source with a connection per mail, Send with kept
sessions against smtp-source -d, at 1 and 16 connections over up to four
sinks; Send through a Postfix relay over plain SMTP and STARTTLS with AUTH,
with and without kept sessions; bodies of 1 KiB to 1 MiB; 1 to 256
connections with the host's defaults, every redirect counted in the sinks;
the Default page against nginx; Sends at 16 connections with their rate
kept in a shared Redis against kept in the host; spooled Sends against
smtp-source into a Postfix queue and against Sends without a spool; what
bursts of large requests cost and leave behind (memory.py); and what follows
a defined form's submission costs, and an export of stored submissions
(after_submission.py). Writes the table as Markdown and JSON, and the
chart as PNG.

    bench.py --bin-dir build/release/bin            # the full run
    bench.py --bin-dir build/debug/bin --quick      # each pair once, small N

Listening on port 25 needs root: without it the bench says so and exits 77,
which CTest reads as a skip.
"""

import argparse
import collections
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

import after_submission  # noqa: E402
import memory  # noqa: E402
import peers  # noqa: E402
import report  # noqa: E402

SKIP_EXIT = 77
# Discarding mail servers, one per core up to four, so that no single sink's
# core is the ceiling; the smoke run has its own, so that both may run at once.
SINKS = ("127.0.0.70", "127.0.0.72", "127.0.0.73", "127.0.0.74")
QUICK_SINKS = ("127.0.0.71", "127.0.0.75", "127.0.0.76", "127.0.0.77")
# Sinks that write every message, for counting what the 256 connections delivered.
COUNTING_SINKS = ("127.0.0.170", "127.0.0.171", "127.0.0.172", "127.0.0.173")
QUICK_COUNTING_SINKS = ("127.0.0.174", "127.0.0.175", "127.0.0.176", "127.0.0.177")
RELAY_ADDRESS = "127.0.0.93"        # the full run's relay (Postfix with STARTTLS and AUTH)
QUICK_RELAY_ADDRESS = "127.0.0.94"  # the smoke run's
QUEUE_ADDRESS = "127.0.0.98"        # the full run's queueing Postfix (the spool's anchor)
QUICK_QUEUE_ADDRESS = "127.0.0.99"  # the smoke run's
# Far above what a run commits, so that no spooled Send meets the spool's bound.
SPOOL_BOUNDS = "spool-max-messages = 10000000\nspool-max-bytes = 17179869184\n"
RELAY_MODES = ("plain", "plain+keep", "starttls+auth", "starttls+auth+keep")
CONCURRENCY = 16                    # connections in the concurrent pairs
SOURCE_PROCESSES = 8                # smtp-source processes sharing them
KEEP_SESSIONS = 8                   # keep-sessions of each host with kept sessions
SCALE_CONNECTIONS = (1, 16, 64, 256)  # keep-alive connections against the defaults
PAGE_CONNECTIONS = (1, 64)          # keep-alive connections for the Default page
BODY_SIZES = (1024, 64 * 1024, 1024 * 1024)
MIB = 1024 * 1024
DEFAULT_PAGE = pathlib.Path(__file__).resolve().parent.parent / "gateway" / "pages" / "104.html"
# 78 characters and CR LF: the lines smtp-source sends are as long, so that
# both sides of a pair give the sink the same lines to read.
LINE = "Larkpost bench line: the quick brown fox jumps over the lazy dog 0123456789ab"


class Settings:
    """How long each run lasts: the full bench, or the smoke run."""

    def __init__(self, quick: bool, rounds: int, seconds: int):
        self.quick = quick
        self.rounds = 1 if quick else rounds
        self.seconds = 1 if quick else seconds
        self.warm_up = not quick
        self.cores = os.cpu_count() or 1
        self.wrk_threads = max(1, min(8, self.cores // 2))  # load tool threads at most
        self._messages = {}

    def source_messages(self, key, probe) -> int:
        """Messages for one smtp-source run of `key`: about as long as a wrk
        run, from the rate of a first `probe(messages)` run (a fixed small
        number in the smoke run)."""
        if self.quick:
            return 40
        if key not in self._messages:
            first = probe(200)
            self._messages[key] = max(100, int(first["rate"] * self.seconds))
        return self._messages[key]


def alternate(rounds: int, *sides) -> list:
    """Runs each side once per round, in turn: A B A B ... One list per side."""
    runs = [[] for _ in sides]
    for _ in range(rounds):
        for index, side in enumerate(sides):
            runs[index].append(side())
    return runs


def form_file(directory: pathlib.Path, sink: str, size: int, counted: bool = False) -> pathlib.Path:
    """The sample form's nine fields, URL-encoded, with a body of `size` bytes
    in lines of 78 characters and CR LF. `counted`: the subject and the okpage
    carry an id of each request's own (bench/load.lua fills it in)."""
    line = LINE + "\r\n"
    text = (line * (size // len(line) + 1))[:size]
    subject = "bench BENCHID" if counted else f"bench {size} bytes"
    okpage = "http://127.0.0.1/thanks.html" + ("?id=BENCHID" if counted else "")
    fields = [("server", sink), ("to", "Ann Example <ann@sink.example>"), ("cc", ""),
              ("bcc", ""), ("from", "bench@form.example"), ("subject", subject),
              ("body", text), ("subjectprefix", "[larkpost] "), ("okpage", okpage)]
    path = directory / f"form-{sink}-{size}{'-counted' if counted else ''}.txt"
    path.write_text(urllib.parse.urlencode(fields))
    return path


def keep_policy(directory: pathlib.Path, sink: str) -> pathlib.Path:
    path = directory / f"keep-{sink}.conf"
    path.write_text(f"server = {sink}\nkeep-sessions = {KEEP_SESSIONS}\n")
    return path


def peak_mib(hosts) -> float:
    return max(host.memory_kib("VmHWM") for host in hosts) / 1024


def bench_pairs(settings: Settings, bin_dir: pathlib.Path, sinks: tuple,
                work: pathlib.Path) -> dict:
    """The pairs: a session per Send against smtp-source's connection per
    message, and kept sessions against smtp-source -d, at one connection (to
    one sink) and at 16 (over every sink; smtp-source in 8 processes; for
    kept sessions a host per sink, as the policy fixes one relay)."""
    forms = [form_file(work, sink, 1024) for sink in sinks]
    s = settings
    plain = peers.Host(bin_dir, "--quiet").start()
    kept = [peers.Host(bin_dir, "--quiet", "--policy", str(keep_policy(work, sink))).start()
            for sink in sinks]
    hosts = [plain] + kept
    try:
        time.sleep(0.2)
        idle_kib = plain.memory_kib("VmRSS")
        send = plain.url() + "?Send"
        kept_urls = [host.url() + "?Send" for host in kept]
        per_share = CONCURRENCY // len(kept)
        if s.warm_up:
            peers.run_wrk(send, 1, 1, 1, forms[0])
            for url, form in zip(kept_urls, forms):
                peers.run_wrk(url, 1, 1, 1, form)
        one = s.source_messages(("c1", False), lambda m: peers.run_smtp_source(sinks[0], 1, m, 1024))
        many = s.source_messages(("c16", False), lambda m: peers.run_smtp_source(
            sinks, CONCURRENCY, m, 1024, processes=SOURCE_PROCESSES))
        one_kept = s.source_messages(("c1", True), lambda m: peers.run_smtp_source(
            sinks[0], 1, m, 1024, keep=True))
        many_kept = s.source_messages(("c16", True), lambda m: peers.run_smtp_source(
            sinks, CONCURRENCY, m, 1024, keep=True, processes=SOURCE_PROCESSES))
        for host in hosts:
            host.reset_peak()
        runs = alternate(
            s.rounds,
            lambda: peers.run_wrk(send, 1, 1, s.seconds, forms[0], hosts=[plain]),
            lambda: peers.run_smtp_source(sinks[0], 1, one, 1024),
            lambda: peers.run_wrk(send, s.wrk_threads, CONCURRENCY, s.seconds, forms,
                                  hosts=[plain]),
            lambda: peers.run_smtp_source(sinks, CONCURRENCY, many, 1024,
                                          processes=SOURCE_PROCESSES),
            lambda: peers.run_wrk(kept_urls[0], 1, 1, s.seconds, forms[0], hosts=[kept[0]]),
            lambda: peers.run_smtp_source(sinks[0], 1, one_kept, 1024, keep=True),
            lambda: peers.run_wrk_together(
                [(url, 2, per_share, s.seconds, form) for url, form in zip(kept_urls, forms)],
                hosts=kept),
            lambda: peers.run_smtp_source(sinks, CONCURRENCY, many_kept, 1024, keep=True,
                                          processes=SOURCE_PROCESSES))
        return {"session_1": runs[0:2], "session_16": runs[2:4], "kept_1": runs[4:6],
                "kept_16": runs[6:8], "idle_kib": idle_kib,
                "peak_kib": {"plain": plain.memory_kib("VmHWM"),
                             "kept": max(host.memory_kib("VmHWM") for host in kept)}}
    finally:
        for host in hosts:
            host.stop()


def bench_relay(settings: Settings, bin_dir: pathlib.Path, address: str,
                work: pathlib.Path) -> dict:
    """Serial Send through one Postfix relay in plain SMTP and with STARTTLS
    and AUTH, each with and without kept sessions, in alternating rounds, a
    host for each."""
    form = form_file(work, address, 1024)
    runs = {mode: [] for mode in RELAY_MODES}
    with peers.DiscardingRelay(address) as relay:
        hosts = {mode: peers.Host(bin_dir, "--quiet", "--policy", str(relay.policy(mode))).start()
                 for mode in RELAY_MODES}
        try:
            if settings.warm_up:
                for host in hosts.values():
                    peers.run_wrk(host.url() + "?Send", 1, 1, 1, form)
            for _ in range(settings.rounds):
                for mode, host in hosts.items():
                    runs[mode].append(peers.run_wrk(host.url() + "?Send", 1, 1,
                                                    settings.seconds, form, hosts=[host]))
        finally:
            for host in hosts.values():
                host.stop()
    return runs


def bench_sizes(settings: Settings, bin_dir: pathlib.Path, sinks: tuple,
                work: pathlib.Path) -> dict:
    """Serial Send and smtp-source with bodies of each size, a fresh host per
    size: a session per mail against a connection per message, and kept
    sessions against smtp-source -d; then the memory of 16 Sends of 1 MiB at
    once over every sink, on a fresh host, per message in flight."""
    results = {}
    policy = keep_policy(work, sinks[0])
    for size in BODY_SIZES:
        form = form_file(work, sinks[0], size)
        with peers.Host(bin_dir, "--quiet") as host, \
                peers.Host(bin_dir, "--quiet", "--policy", str(policy)) as kept:
            url, kept_url = host.url() + "?Send", kept.url() + "?Send"
            if settings.warm_up:
                peers.run_wrk(url, 1, 1, 1, form)
                peers.run_wrk(kept_url, 1, 1, 1, form)
            probe = lambda keep: lambda m: peers.run_smtp_source(  # noqa: E731
                sinks[0], 1, max(10, m // max(1, size // 1024 // 8)), size, keep=keep)
            messages = settings.source_messages(("size", size, False), probe(False))
            kept_messages = settings.source_messages(("size", size, True), probe(True))
            send, source, kept_send, kept_source = alternate(
                settings.rounds,
                lambda: peers.run_wrk(url, 1, 1, settings.seconds, form, hosts=[host]),
                lambda: peers.run_smtp_source(sinks[0], 1, messages, size),
                lambda: peers.run_wrk(kept_url, 1, 1, settings.seconds, form, hosts=[kept]),
                lambda: peers.run_smtp_source(sinks[0], 1, kept_messages, size, keep=True))
            results[str(size)] = {"send": send, "source": source, "kept": kept_send,
                                  "kept_source": kept_source,
                                  "peak_kib": host.memory_kib("VmHWM")}
    forms = [form_file(work, sink, MIB) for sink in sinks]
    with peers.Host(bin_dir, "--quiet") as host:
        time.sleep(0.2)
        idle_kib = host.memory_kib("VmRSS")
        host.reset_peak()
        run = peers.run_wrk(host.url() + "?Send", settings.wrk_threads, CONCURRENCY,
                            settings.seconds, forms, hosts=[host])
        results["in_flight"] = {"idle_kib": idle_kib, "peak_kib": host.memory_kib("VmHWM"),
                                "connections": CONCURRENCY, "run": run}
    return results


def bench_scale(settings: Settings, bin_dir: pathlib.Path, sinks: tuple,
                work: pathlib.Path) -> dict:
    """Send with a session per mail from 1 to 256 keep-alive connections to a
    host with its default gate (--workers, --queue): rate, 503 answers, CPU
    time per mail and peak memory, the points in alternation."""
    forms = [form_file(work, sink, 1024) for sink in sinks]
    runs = {str(c): [] for c in SCALE_CONNECTIONS}
    with peers.Host(bin_dir, "--quiet") as host:
        url = host.url() + "?Send"
        if settings.warm_up:
            peers.run_wrk(url, settings.wrk_threads, 64, 1, forms, allow_busy=True)
        host.reset_peak()
        for _ in range(settings.rounds):
            for connections in SCALE_CONNECTIONS:
                runs[str(connections)].append(peers.run_wrk(
                    url, settings.wrk_threads, connections, settings.seconds, forms,
                    allow_busy=True, hosts=[host]))
        peak = host.memory_kib("VmHWM")
    return {"runs": runs, "peak_kib": peak}


def check_delivered_once(settings: Settings, bin_dir: pathlib.Path, addresses: tuple,
                         work: pathlib.Path) -> dict:
    """256 keep-alive connections to a host with its defaults, every request
    with an id of its own, to sinks that keep every message: every redirect's
    id must have arrived exactly once, and no id twice."""
    sinks = [peers.FileSink(address) for address in addresses]
    for sink in sinks:
        sink.start()
    try:
        forms = [form_file(work, sink.address, 1024, counted=True) for sink in sinks]
        ids_file = work / "redirected-ids.txt"
        with peers.Host(bin_dir, "--quiet") as host:
            run = peers.run_wrk(host.url() + "?Send", settings.wrk_threads, 256,
                                max(2, settings.seconds), forms, allow_busy=True,
                                ids_file=ids_file)
            # Requests still in the host when wrk stopped may deliver after it.
            deadline, last, steady = time.monotonic() + 30, -1, time.monotonic()
            while time.monotonic() < deadline:
                count = sum(sink.count() for sink in sinks)
                if count != last:
                    last, steady = count, time.monotonic()
                elif time.monotonic() - steady > 1.5:
                    break
                time.sleep(0.1)
        delivered = collections.Counter()
        for sink in sinks:
            for subject in sink.subjects():
                delivered[subject.removeprefix("[larkpost] bench ")] += 1
        redirected = [line for line in ids_file.read_text().split() if line]
        return {"run": run, "redirected": len(redirected), "delivered": sum(delivered.values()),
                "busy": run["busy"],
                "redirected_not_delivered": sum(1 for i in redirected if delivered[i] == 0),
                "delivered_twice": sum(1 for count in delivered.values() if count > 1)}
    finally:
        for sink in sinks:
            sink.stop()


def fetch(url: str) -> bytes:
    with urllib.request.urlopen(url, timeout=10) as answer:
        return answer.read()


def bench_default_page(settings: Settings, bin_dir: pathlib.Path) -> dict:
    """GET of the Default page from the host versus the same bytes as a
    static file from nginx, at 1 and 64 keep-alive connections."""
    results = {}
    with peers.Host(bin_dir, "--quiet") as host, \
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


def machine() -> dict:
    model = ""
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    return {"cores": os.cpu_count(), "cpu": model, "kernel": os.uname().release}


def bench_shared_state(settings: Settings, bin_dir: pathlib.Path, sink: str,
                       work: pathlib.Path) -> dict:
    """Sends at 16 connections with a send-rate no run reaches, kept in the
    host against kept in a redis-server of the bench's own (one script run,
    one round trip, per Send), in alternating rounds; kept sessions on both,
    so the SMTP side costs as little as it can."""
    form = form_file(work, sink, 1024)
    base = f"server = {sink}\nkeep-sessions = {KEEP_SESSIONS}\nsend-rate = 1000000/second\n"
    with peers.RedisServer() as redis:
        policies = {"local": base, "shared": base + f"shared-state = redis://127.0.0.1:{redis.port}\n"}
        hosts = {}
        for name, text in policies.items():
            path = work / f"rate-{name}.conf"
            path.write_text(text)
            hosts[name] = peers.Host(bin_dir, "--quiet", "--policy", str(path)).start()
        try:
            if settings.warm_up:
                for host in hosts.values():
                    peers.run_wrk(host.url() + "?Send", 1, 1, 1, form)
            runs = alternate(settings.rounds, *[
                (lambda h=host: peers.run_wrk(h.url() + "?Send", settings.wrk_threads,
                                              CONCURRENCY, settings.seconds, form, hosts=[h]))
                for host in hosts.values()])
        finally:
            for host in hosts.values():
                host.stop()
    return dict(zip(hosts.keys(), runs))


def bench_spool(settings: Settings, bin_dir: pathlib.Path, sinks: tuple, address: str,
                work: pathlib.Path) -> dict:
    """Spooled Sends (each committed to the SQLite file with its fsync before
    the redirect, delivered to the sinks afterwards) against smtp-source -d
    into a private Postfix that queues each message with its fsync before its
    250, and against Sends without a spool, at 1 connection (one sink) and at
    16 (over every sink; smtp-source in 8 processes), in alternation."""
    forms = [form_file(work, sink, 1024) for sink in sinks]
    policy = work / "spool.conf"
    policy.write_text(f"spool = {work / 'spool.sqlite'}\n" + SPOOL_BOUNDS)
    s = settings
    with peers.QueueingPostfix(address) as postfix, \
            peers.Host(bin_dir, "--quiet", "--policy", str(policy)) as spooled, \
            peers.Host(bin_dir, "--quiet") as direct:
        spooled_url, direct_url = spooled.url() + "?Send", direct.url() + "?Send"
        if s.warm_up:
            peers.run_wrk(spooled_url, 1, 1, 1, forms[0])
            peers.run_wrk(direct_url, 1, 1, 1, forms[0])
        one = s.source_messages(("queue", 1), lambda m: peers.run_smtp_source(
            postfix.address, 1, m, 1024, keep=True))
        many = s.source_messages(("queue", 16), lambda m: peers.run_smtp_source(
            postfix.address, CONCURRENCY, m, 1024, keep=True, processes=SOURCE_PROCESSES))
        runs = alternate(
            s.rounds,
            lambda: peers.run_wrk(spooled_url, 1, 1, s.seconds, forms[0], hosts=[spooled]),
            lambda: peers.run_smtp_source(postfix.address, 1, one, 1024, keep=True),
            lambda: peers.run_wrk(direct_url, 1, 1, s.seconds, forms[0], hosts=[direct]),
            lambda: peers.run_wrk(spooled_url, s.wrk_threads, CONCURRENCY, s.seconds, forms,
                                  hosts=[spooled]),
            lambda: peers.run_smtp_source(postfix.address, CONCURRENCY, many, 1024, keep=True,
                                          processes=SOURCE_PROCESSES),
            lambda: peers.run_wrk(direct_url, s.wrk_threads, CONCURRENCY, s.seconds, forms,
                                  hosts=[direct]))
    names = ("spooled_1", "postfix_1", "direct_1", "spooled_16", "postfix_16", "direct_16")
    return dict(zip(names, runs))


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
        print("bench: needs root: the mail servers listen on port 25 of 127.0.0.N "
              "(run it as root, e.g. sudo bench/run.sh)", file=sys.stderr)
        # CI runs as root with everything installed: there a skip is a fault.
        ci = os.environ.get("CI", "").lower() not in ("", "0", "false", "no")
        return 1 if ci else SKIP_EXIT
    if not args.quick and args.rounds < 5:
        parser.error("--rounds must be at least 5 (use --quick for a smoke run)")
    settings = Settings(args.quick, args.rounds, args.seconds)
    bin_dir = args.bin_dir.resolve()
    count = max(1, min(4, settings.cores))
    sink_addresses = (QUICK_SINKS if args.quick else SINKS)[:count]
    counting = (QUICK_COUNTING_SINKS if args.quick else COUNTING_SINKS)[:count]
    work = pathlib.Path(tempfile.mkdtemp(prefix="larkpost-bench-"))
    out = args.out or (work / "results" if args.quick else pathlib.Path(__file__).parent / "results")
    sinks = [peers.DiscardingSink(address) for address in sink_addresses]
    try:
        started = datetime.datetime.now().astimezone()
        for sink in sinks:
            sink.start()
        print(f"bench: Send and smtp-source, {count} sinks, sessions per mail and kept",
              flush=True)
        pairs = bench_pairs(settings, bin_dir, sink_addresses, work)
        print("bench: body sizes", flush=True)
        sizes = bench_sizes(settings, bin_dir, sink_addresses, work)
        print("bench: 1 to 256 connections with the defaults", flush=True)
        scale = bench_scale(settings, bin_dir, sink_addresses, work)
        print("bench: memory: a burst of 4 MiB uploads, large mails with kept sessions",
              flush=True)
        bursts = memory.measure(bin_dir, settings.quick, sink_addresses[0])
        print("bench: Default page versus nginx", flush=True)
        page = bench_default_page(settings, bin_dir)
        print("bench: send-rate in the host and in a shared Redis, 16 connections", flush=True)
        shared = bench_shared_state(settings, bin_dir, sink_addresses[0], work)
        print("bench: spooled Sends against a Postfix queue and against no spool, "
              "1 and 16 connections", flush=True)
        spool = bench_spool(settings, bin_dir, sink_addresses,
                            QUICK_QUEUE_ADDRESS if args.quick else QUEUE_ADDRESS, work)
        print("bench: after a submission: templates, keep-submissions, a webhook; an export",
              flush=True)
        after = after_submission.measure(bin_dir, settings.quick, sink_addresses[0],
                                         settings.rounds, settings.seconds)
        for sink in sinks:
            sink.stop()
        print("bench: 256 connections, every redirect counted in the sinks", flush=True)
        once = check_delivered_once(settings, bin_dir, counting, work)
        print("bench: Send through a relay: plain and STARTTLS with AUTH, sessions kept or not",
              flush=True)
        relay = bench_relay(settings, bin_dir,
                            QUICK_RELAY_ADDRESS if args.quick else RELAY_ADDRESS, work)
        results = {"date": started.isoformat(timespec="seconds"), "quick": settings.quick,
                   "rounds": settings.rounds, "seconds": settings.seconds,
                   "machine": machine(), "sinks": count, "pairs": pairs, "sizes": sizes,
                   "scale": scale, "bursts": bursts, "once": once, "page": page, "relay": relay,
                   "shared": shared, "spool": spool, "after_submission": after}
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
        for sink in sinks:
            sink.stop()
        shutil.rmtree(work, ignore_errors=True)  # with the smoke run's results


if __name__ == "__main__":
    sys.exit(main())
