#!/usr/bin/python3
"""Larkpost's memory bench: what bursts of large requests cost the host and
what it keeps once they are over, against the real host and a scripted relay
that holds every mail before accepting it, so that the requests are all in
the host at once.

- Upload burst: 20 SendForms at once, each with a 4 MiB file (the host run
  with --max-body 5M), to a relay that holds each mail 3 s: the host's peak
  RSS, per upload, and its RSS 1 s after the last answer and once idle.
- Large mails with kept sessions: 16 keep-alive connections sending Sends of
  1 MiB for a second (about 16 x 25) to a discarding smtp-sink, to a host
  with a session per mail and to one with keep-sessions: the peak over the
  idle RSS per message in flight (the burst figure), the RSS held 1 s after
  over the idle RSS per connection (the sustained figure), and the RSS once
  idle.

    memory.py --bin-dir build/release/bin           # the figures, as a table
    memory.py --bin-dir build/debug/bin --quick     # smaller, for a smoke run

Listening on port 25 needs root: without it the bench says so and exits 77.
bench.py runs it as one of its parts, with its own sinks.
"""

import argparse
import concurrent.futures
import http.client
import json
import os
import pathlib
import shutil
import socket
import sys
import tempfile
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True

import peers  # noqa: E402

SKIP_EXIT = 77
RELAY = "127.0.0.95"          # the full run's holding relay
QUICK_RELAY = "127.0.0.96"    # the smoke run's
MIB = 1024 * 1024
UPLOADS = 20
UPLOAD_BYTES = 4 * MIB
UPLOAD_MAX_BODY = "5M"
HOLD_S = 3.0                  # the relay holds each mail this long before its 250
HOLD_GAP_S = 1.5              # the longest pause within that reply (the host waits 2 s)
KEPT_CONNECTIONS = 16         # and keep-sessions: one session for each
MAIL_SECONDS = 1              # of Sends of 1 MiB: about 25 from each connection
SETTLE_S = 1.0                # "after": the RSS this long after the last answer
IDLE_S = 3.0                  # "idle": and this long after (the host trims once idle)
# What a request holds beside its body and its file's text (its thread's
# stack, the data stream's buffer, the library's pool, the form's framing),
# for the bound on an upload in flight.
REQUEST_OWN_BYTES = 512 * 1024
IDLE_AFTER_BOUND_MIB = 32     # the RSS once idle after the burst (about 10 measured)
QUICK_SINK = "127.0.0.97"     # the discarding sink of a run of this script alone


class HoldingRelay:
    """A mail server on port 25 of `address` that takes every message and
    holds its final reply `hold_s`, sent a few bytes at a time; one thread
    per connection, sessions of any length (RSET and further MAIL taken)."""

    def __init__(self, address: str, hold_s: float):
        self.address = address
        self.hold_s = hold_s
        self.messages = 0
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((address, 25))
        self._listener.listen(256)
        self._open = set()
        threading.Thread(target=self._accept, daemon=True).start()

    def __enter__(self) -> "HoldingRelay":
        return self

    def __exit__(self, *exc) -> None:
        self._stopping.set()
        self._listener.close()
        with self._lock:
            for conn in list(self._open):
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _accept(self) -> None:
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._open.add(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _hold_reply(self, conn: socket.socket, reply: bytes) -> bool:
        """Sends `reply` in pieces spread over `hold_s`, each gap within the
        client's time-out for a reply's next bytes; false when stopping."""
        pieces = max(1, int(self.hold_s / HOLD_GAP_S) + 1)
        step = -(-len(reply) // pieces)
        for start in range(0, len(reply), step):
            if start > 0 and self._stopping.wait(self.hold_s / (pieces - 1 or 1)):
                return False
            conn.sendall(reply[start:start + step])
        return True

    def _serve(self, conn: socket.socket) -> None:
        try:
            reader = conn.makefile("rb", buffering=1 << 16)
            conn.sendall(b"220 relay.test ready\r\n")
            in_data = False
            for line in reader:
                if in_data:
                    if line == b".\r\n":
                        in_data = False
                        if not self._hold_reply(conn, b"250 queued\r\n"):
                            return
                        with self._lock:
                            self.messages += 1
                    continue
                verb = line.split(b" ", 1)[0].strip().upper()
                if verb == b"DATA":
                    in_data = True
                    conn.sendall(b"354 go ahead\r\n")
                elif verb == b"EHLO":
                    conn.sendall(b"250-relay.test\r\n250 PIPELINING\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            pass
        finally:
            with self._lock:
                self._open.discard(conn)
            conn.close()


def multipart(fields: dict, file_bytes: bytes) -> tuple:
    boundary = "----larkpostBenchBoundary7Xq"
    body = b""
    for name, value in fields.items():
        body += (f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'
                 f"{value}\r\n").encode()
    body += (f'--{boundary}\r\nContent-Disposition: form-data; name="upload"; '
             f'filename="bench.bin"\r\nContent-Type: application/octet-stream\r\n\r\n').encode()
    body += file_bytes + f"\r\n--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


def post(host, command: str, body: bytes, content_type: str) -> int:
    conn = http.client.HTTPConnection(host.address, host.port, timeout=120)
    try:
        conn.request("POST", f"{host.mount}?{command}", body=body,
                     headers={"Content-Type": content_type})
        response = conn.getresponse()
        response.read()
        return response.status
    finally:
        conn.close()


def rss_mib(host) -> float:
    return host.memory_kib("VmRSS") / 1024


def upload_burst(bin_dir: pathlib.Path, relay: str, uploads: int, size: int) -> dict:
    """`uploads` SendForms at once with a file of `size` bytes each."""
    fields = {"server": relay, "to": "ann@relay.example", "from": "bench@form.example",
              "subject": "upload burst", "body": "A file.", "okpage": "http://127.0.0.1/ok"}
    body, content_type = multipart(fields, os.urandom(size))
    with peers.Host(bin_dir, "--quiet", "--max-body", UPLOAD_MAX_BODY) as host:
        time.sleep(0.2)
        idle = rss_mib(host)
        host.reset_peak()
        started = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(uploads) as pool:
            statuses = list(pool.map(lambda _: post(host, "SendForm", body, content_type),
                                     range(uploads)))
        seconds = time.perf_counter() - started
        if any(status != 302 for status in statuses):
            raise peers.LoadError(f"upload burst: answers {statuses}\n{host.log()[-2000:]}")
        peak = host.memory_kib("VmHWM") / 1024
        time.sleep(SETTLE_S)
        after = rss_mib(host)
        time.sleep(IDLE_S)
        idle_after = rss_mib(host)
    return {"uploads": uploads, "file_bytes": size, "seconds": seconds, "idle_mib": idle,
            "peak_mib": peak, "per_upload_mib": (peak - idle) / uploads,
            "files_mib": uploads * size / MIB, "after_mib": after, "idle_after_mib": idle_after}


def mail_form(work: pathlib.Path, sink: str) -> pathlib.Path:
    """Send's nine fields, URL-encoded, with a body of 1 MiB in lines of 78
    characters and CR LF (as bench.py's forms)."""
    line = "Larkpost bench line: the quick brown fox jumps over the lazy dog 0123456789ab\r\n"
    fields = [("server", sink), ("to", "Ann Example <ann@sink.example>"), ("cc", ""),
              ("bcc", ""), ("from", "bench@form.example"), ("subject", "large mail"),
              ("body", (line * (MIB // len(line) + 1))[:MIB]), ("subjectprefix", ""),
              ("okpage", "http://127.0.0.1/thanks.html")]
    path = work / f"mail-{sink}.txt"
    path.write_text(urllib.parse.urlencode(fields))
    return path


def large_mails(bin_dir: pathlib.Path, sink: str, work: pathlib.Path, keep: bool,
                connections: int, seconds: int) -> dict:
    """`connections` keep-alive connections sending Sends of 1 MiB for
    `seconds` (wrk) to the discarding `sink`: a session per mail, or sessions
    kept with it (keep-sessions, one for each connection)."""
    form = mail_form(work, sink)
    flags = ["--quiet"]
    if keep:
        policy = work / f"keep-{sink}-{connections}.conf"
        policy.write_text(f"server = {sink}\nkeep-sessions = {connections}\n")
        flags += ["--policy", str(policy)]
    with peers.Host(bin_dir, *flags) as host:
        time.sleep(0.2)
        idle = rss_mib(host)
        host.reset_peak()
        run = peers.run_wrk(host.url() + "?Send", min(4, connections), connections, seconds, form,
                            hosts=[host])
        peak = host.memory_kib("VmHWM") / 1024
        time.sleep(SETTLE_S)
        after = rss_mib(host)
        time.sleep(IDLE_S)
        idle_after = rss_mib(host)
    return {"keep": keep, "connections": connections, "sends": run["requests"],
            "idle_mib": idle, "peak_mib": peak, "per_message_mib": (peak - idle) / connections,
            "after_mib": after, "held_per_connection_mib": (after - idle) / connections,
            "idle_after_mib": idle_after}


def measure(bin_dir: pathlib.Path, quick: bool, sink: str) -> dict:
    """Both parts; `sink` is a discarding mail server already listening."""
    relay_address = QUICK_RELAY if quick else RELAY
    uploads = 4 if quick else UPLOADS
    connections = KEPT_CONNECTIONS  # a second of load: the smoke run has it whole too
    work = pathlib.Path(tempfile.mkdtemp(prefix="larkpost-bench-memory-"))
    try:
        with HoldingRelay(relay_address, 0.5 if quick else HOLD_S):
            burst = upload_burst(bin_dir, relay_address, uploads, UPLOAD_BYTES)
        plain = large_mails(bin_dir, sink, work, False, connections, MAIL_SECONDS)
        kept = large_mails(bin_dir, sink, work, True, connections, MAIL_SECONDS)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return {"upload_burst": burst, "large_mails": {"session": plain, "kept": kept}}


def markdown(memory: dict) -> str:
    b = memory["upload_burst"]
    lines = [
        f"Upload burst: {b['uploads']} SendForms at once, a {b['file_bytes'] // MIB} MiB file "
        f"each, --max-body {UPLOAD_MAX_BODY}, a relay holding each mail {HOLD_S:g} s.",
        "",
        "| host RSS | MiB |",
        "|---|---|",
        f"| idle, before | {b['idle_mib']:.1f} |",
        f"| peak | {b['peak_mib']:.1f} ({b['per_upload_mib']:.1f} per upload; the files "
        f"{b['files_mib']:.0f}) |",
        f"| {SETTLE_S:g} s after the last answer | {b['after_mib']:.1f} |",
        f"| {SETTLE_S + IDLE_S:g} s after | {b['idle_after_mib']:.1f} |",
        "",
    ]
    runs = memory["large_mails"]
    first = runs["session"]
    lines += [
        f"Large mails: {first['connections']} connections sending Sends of 1 MiB for "
        f"{MAIL_SECONDS} s, to a discarding sink.",
        "",
        "| sessions | Sends | idle RSS, MiB | peak RSS, MiB | burst: per message in flight, MiB | "
        f"RSS {SETTLE_S:g} s after, MiB | sustained: held per connection, MiB | "
        f"RSS {SETTLE_S + IDLE_S:g} s after, MiB |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for name, run in (("a session per mail", runs["session"]), ("kept", runs["kept"])):
        lines.append(f"| {name} | {run['sends']} | {run['idle_mib']:.1f} | {run['peak_mib']:.1f} | "
                     f"{run['per_message_mib']:.2f} | {run['after_mib']:.1f} | "
                     f"{run['held_per_connection_mib']:.2f} | {run['idle_after_mib']:.1f} |")
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin-dir", type=pathlib.Path, required=True)
    parser.add_argument("--quick", action="store_true", help="fewer and shorter runs")
    parser.add_argument("--json", type=pathlib.Path, help="also write the figures here")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("bench: needs root: the relay listens on port 25", file=sys.stderr)
        ci = os.environ.get("CI", "").lower() not in ("", "0", "false", "no")
        return 1 if ci else SKIP_EXIT
    sink = peers.DiscardingSink(QUICK_SINK)
    try:
        sink.start()
        memory = measure(args.bin_dir.resolve(), args.quick, QUICK_SINK)
    except peers.LoadError as error:
        print(f"bench: {error}", file=sys.stderr)
        return 1
    finally:
        sink.stop()
    if args.json:
        args.json.write_text(json.dumps(memory, indent=1) + "\n")
    print(markdown(memory))
    return 0


if __name__ == "__main__":
    sys.exit(main())
