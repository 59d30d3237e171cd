"""Turns a bench run's raw figures into medians with min-max, the ratios
against the peers and the targets, a Markdown report and a PNG chart
(bench/chart.gp through gnuplot)."""

import pathlib
import statistics
import subprocess

import after_submission  # the after-submission part's table
import memory  # the memory part's table and bounds

GNUPLOT = "/usr/bin/gnuplot"
CHART_SCRIPT = pathlib.Path(__file__).resolve().parent / "chart.gp"
KIB = 1024.0
MIB = 1024.0 * 1024.0

PAIR_NAMES = {
    "session_1": ("Send, a session per mail, 1 connection", "smtp-source -s 1"),
    "session_16": ("Send, a session per mail, 16 connections", "smtp-source -s 16, 8 processes"),
    "kept_1": ("Send, kept sessions, 1 connection", "smtp-source -d -s 1"),
    "kept_16": ("Send, kept sessions, 16 connections (a host per sink)",
                "smtp-source -d -s 16, 8 processes"),
}
RELAY_NAMES = {
    "plain": "plain SMTP, port 25 (HELO), a session per mail",
    "plain+keep": "plain SMTP, port 25 (EHLO), kept sessions",
    "starttls+auth": "STARTTLS and AUTH PLAIN, port 587, a session per mail",
    "starttls+auth+keep": "STARTTLS and AUTH PLAIN, port 587, kept sessions",
}


def spread(values) -> dict:
    values = list(values)
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def rates(runs) -> dict:
    return spread(run["rate"] for run in runs)


def ratio(ours, theirs) -> float:
    """The median of the per-round ratios: each round's pair ran back to back."""
    return statistics.median(a["rate"] / b["rate"] for a, b in zip(ours, theirs))


def summarize(results: dict) -> dict:
    pairs = results["pairs"]
    summary = {"pairs": {}, "sizes": {}, "scale": {}, "page": {}}
    for name in PAIR_NAMES:
        host, source = pairs[name]
        summary["pairs"][name] = {
            "host": rates(host), "peer": rates(source), "ratio": ratio(host, source),
            "host_cpu_us": spread(run["cpu_us"] for run in host),
            "peer_cpu_us": spread(run["cpu_us"] for run in source),
            "p50_us": spread(run["p50_us"] for run in host),
            "p99_us": spread(run["p99_us"] for run in host)}
    summary["memory"] = {"idle_mib": pairs["idle_kib"] / KIB,
                         "peak_mib": pairs["peak_kib"]["plain"] / KIB,
                         "kept_peak_mib": pairs["peak_kib"]["kept"] / KIB}
    sizes = results["sizes"]
    for size in (key for key in sizes if key.isdigit()):
        runs = sizes[size]
        summary["sizes"][size] = {
            "send_ms": spread(1e3 / run["rate"] for run in runs["send"]),
            "source_ms": spread(1e3 / run["rate"] for run in runs["source"]),
            "ratio": ratio(runs["send"], runs["source"]),
            "kept_ms": spread(1e3 / run["rate"] for run in runs["kept"]),
            "kept_source_ms": spread(1e3 / run["rate"] for run in runs["kept_source"]),
            "kept_ratio": ratio(runs["kept"], runs["kept_source"]),
            "host_cpu_us": spread(run["cpu_us"] for run in runs["send"]),
            "peak_mib": runs["peak_kib"] / KIB}
    flight = sizes["in_flight"]
    summary["in_flight_mib"] = (flight["peak_kib"] - flight["idle_kib"]) / KIB / flight["connections"]
    scale = results["scale"]
    for connections, runs in scale["runs"].items():
        summary["scale"][connections] = {
            "delivered": spread(run["delivered_rate"] for run in runs),
            "busy": sum(run["busy"] for run in runs),
            "p99_us": spread(run["p99_us"] for run in runs),
            "host_cpu_us": spread(run["cpu_us"] for run in runs)}
    summary["scale_peak_mib"] = scale["peak_kib"] / KIB
    summary["once"] = results["once"]
    for connections, (host, nginx) in results["page"].items():
        summary["page"][connections] = {"host": rates(host), "peer": rates(nginx),
                                        "ratio": ratio(host, nginx)}
    summary["relay"] = relay_costs(results.get("relay", {}))
    shared = results.get("shared")
    if shared:
        summary["shared"] = {"local": rates(shared["local"]), "shared": rates(shared["shared"]),
                             "ratio": ratio(shared["shared"], shared["local"]),
                             "cpu_us": {name: spread(run["cpu_us"] for run in runs)
                                        for name, runs in shared.items()}}
    summary["spool"] = spool_rates(results.get("spool"))
    summary["bursts"] = results.get("bursts")
    summary["targets"] = targets(summary)
    return summary


SPOOL_NAMES = {
    "spooled": "Send with a spool (SQLite, fsync, group commit)",
    "postfix": "smtp-source -d into a Postfix queue (fsync)",
    "direct": "Send without a spool",
}


def spool_rates(spool: dict) -> dict:
    """Per side and connections, the rates and CPU per mail; the spooled
    Send's ratio over the Postfix queue and over no spool, each the median
    of the rounds' ratios."""
    if not spool:
        return {}
    found = {}
    for connections in ("1", "16"):
        runs = {side: spool[f"{side}_{connections}"] for side in SPOOL_NAMES}
        found[connections] = {
            "rates": {side: rates(r) for side, r in runs.items()},
            "cpu_us": {side: spread(run["cpu_us"] for run in r) for side, r in runs.items()},
            "over_postfix": ratio(runs["spooled"], runs["postfix"]),
            "over_direct": ratio(runs["spooled"], runs["direct"])}
    return found


def relay_costs(relay: dict) -> dict:
    """Per mode, the Send's time per message and host CPU per mail through the
    relay; the secured session's time over the plain one's, both kept, each
    the median of the rounds' ratios."""
    if not relay:
        return {}
    ms = {mode: [1e3 / run["rate"] for run in runs] for mode, runs in relay.items()}
    costs = {"ms": {mode: spread(values) for mode, values in ms.items()},
             "cpu_us": {mode: spread(run["cpu_us"] for run in runs)
                        for mode, runs in relay.items()}}
    if {"plain+keep", "starttls+auth+keep"} <= ms.keys():
        costs["secured_over_plain_kept"] = statistics.median(
            b / a for a, b in zip(ms["plain+keep"], ms["starttls+auth+keep"]))
    if {"starttls+auth", "starttls+auth+keep"} <= ms.keys():
        costs["secured_kept_over_each"] = statistics.median(
            b / a for a, b in zip(ms["starttls+auth"], ms["starttls+auth+keep"]))
    return costs


def targets(summary: dict) -> list:
    def row(name, value, limit, at_least, text):
        ok = value >= limit if at_least else value <= limit
        return {"name": name, "value": value, "limit": limit, "ok": ok,
                "text": text.format(value=value, limit=limit)}

    pairs, sizes = summary["pairs"], summary["sizes"]
    x = "{value:.2f}x (at least {limit}x)"
    rows = [
        row("Kept sessions, 16 connections, 4 sinks, vs smtp-source -d in 8 processes",
            pairs["kept_16"]["ratio"], 0.8, True, x),
        row("Kept sessions, 1 connection, vs smtp-source -d", pairs["kept_1"]["ratio"], 0.8,
            True, x),
        row("A session per mail, 1 connection, vs smtp-source: unchanged or better",
            pairs["session_1"]["ratio"], 0.91, True,
            "{value:.2f}x (0.93x before; at least {limit}x, the rounds' spread below it)"),
    ]
    if str(1024 * 1024) in sizes:
        rows.append(row("Body 1 MiB, 1 connection, vs smtp-source -l 1048576",
                        sizes[str(1024 * 1024)]["ratio"], 0.8, True, x))
    if str(64 * 1024) in sizes:
        rows.append(row("Body 64 KiB, 1 connection, vs smtp-source -l 65536",
                        sizes[str(64 * 1024)]["ratio"], 0.9, True, x))
    rows.append(row("Memory per 1 MiB message in flight (16 at once)", summary["in_flight_mib"],
                    3, False, "{value:.2f} MiB (at most {limit} MiB)"))
    relay = summary.get("relay") or {}
    if "secured_over_plain_kept" in relay:
        rows.append(row("STARTTLS + AUTH, kept, time per mail over plain, kept",
                        relay["secured_over_plain_kept"], 1.2, False,
                        "{value:.2f}x (at most {limit}x)"))
    if summary.get("shared"):
        rows.append(row("Send, 16 connections, send-rate in a shared Redis vs in the host",
                        summary["shared"]["ratio"], 0.9, True, x))
    if summary.get("spool"):
        rows.append(row("Spooled Send, 16 connections, vs smtp-source -d into a Postfix queue",
                        summary["spool"]["16"]["over_postfix"], 1.0, True, x))
    once = summary["once"]
    rows.append({"name": "256 connections, the defaults: no 503",
                 "ok": once["busy"] == 0 and all(
                     point["busy"] == 0 for c, point in summary["scale"].items() if c == "256"),
                 "text": f"{once['busy']} in the counted run, "
                         f"{summary['scale'].get('256', {}).get('busy', 0)} in the timed runs"})
    rows.append({"name": "256 connections: every 302 delivered exactly once",
                 "ok": once["redirected_not_delivered"] == 0 and once["delivered_twice"] == 0,
                 "text": f"{once['redirected']:,} redirects, {once['delivered']:,} delivered, "
                         f"{once['redirected_not_delivered']} missing, "
                         f"{once['delivered_twice']} twice"})
    if "64" in summary["page"]:
        rows.append(row("Default page, 64 connections, vs nginx", summary["page"]["64"]["ratio"],
                        0.5, True, x))
    rows += [
        row("RSS idle", summary["memory"]["idle_mib"], 10, False,
            "{value:.1f} MiB (at most {limit} MiB)"),
        row("RSS at the concurrent peak (16 connections)", summary["memory"]["peak_mib"], 64,
            False, "{value:.1f} MiB (at most {limit} MiB)"),
    ]
    bursts = summary.get("bursts")
    if bursts:
        burst = bursts["upload_burst"]
        # SECURITY.md's bound: the body (the host's copy), four thirds of the
        # file and what any request holds.
        bound = (burst["file_bytes"] * (1 + 4 / 3) + memory.REQUEST_OWN_BYTES) / MIB
        kept = bursts["large_mails"]["kept"]
        rows += [
            row("Upload burst, host memory per 4 MiB upload in flight", burst["per_upload_mib"],
                round(bound, 1), False, "{value:.1f} MiB (at most {limit} MiB: the body, "
                "four thirds of the file, 0.5 MiB)"),
            row("Upload burst, RSS once idle after it", burst["idle_after_mib"],
                memory.IDLE_AFTER_BOUND_MIB, False, "{value:.1f} MiB (at most {limit} MiB)"),
            row(f"Kept sessions, memory per 1 MiB message in flight ({kept['connections']} at once)",
                kept["per_message_mib"], 3, False, "{value:.2f} MiB (at most {limit} MiB)"),
            row("Kept sessions, RSS held per connection 1 s after 1 MiB mails",
                kept["held_per_connection_mib"], 3, False,
                "{value:.2f} MiB (at most {limit} MiB)"),
        ]
    return rows


def figure(entry: dict, digits: int = 0) -> str:
    """median (min–max)"""
    return "{m:,.{d}f} ({lo:,.{d}f}–{hi:,.{d}f})".format(
        m=entry["median"], lo=entry["min"], hi=entry["max"], d=digits)


def markdown(summary: dict, results: dict) -> str:
    m = results["machine"]
    lines = [
        f"Measured {results['date']} on {m['cores']} cores ({m['cpu']}, Linux {m['kernel']}); "
        f"{results['rounds']} alternating rounds per pair, wrk runs of {results['seconds']} s, "
        f"{results['sinks']} discarding smtp-sinks"
        + (" (smoke run: figures mean nothing)" if results["quick"] else "") + ".",
        "Figures are medians with min–max over the rounds; ratios are medians of the rounds' "
        "ratios; CPU is user and system time per mail, of the host(s) or of smtp-source.",
        "",
        "| pair, 1 KiB body | Larkpost, mails/s | peer, mails/s | ratio | host CPU per mail, µs "
        "| smtp-source CPU per mail, µs |",
        "|---|---|---|---|---|---|",
    ]
    for name, (ours, theirs) in PAIR_NAMES.items():
        entry = summary["pairs"][name]
        lines.append(f"| {ours} | {figure(entry['host'])} | {theirs}: {figure(entry['peer'])} | "
                     f"{entry['ratio']:.2f}x | {figure(entry['host_cpu_us'])} | "
                     f"{figure(entry['peer_cpu_us'])} |")
    for connections, entry in summary["page"].items():
        lines.append(f"| Default page, requests/s ({connections} keep-alive connection"
                     f"{'s' if connections != '1' else ''}) | {figure(entry['host'])} | nginx: "
                     f"{figure(entry['peer'])} | {entry['ratio']:.2f}x | | |")
    mem = summary["memory"]
    lines += [
        "",
        f"Host RSS: {mem['idle_mib']:.1f} MiB idle, {mem['peak_mib']:.1f} MiB at the peak of the "
        f"session-per-mail runs, {mem['kept_peak_mib']:.1f} MiB for a host with kept sessions. "
        f"Latency of one Send at one connection (p50 / p99, µs): a session per mail "
        f"{summary['pairs']['session_1']['p50_us']['median']:,.0f} / "
        f"{summary['pairs']['session_1']['p99_us']['median']:,.0f}, kept "
        f"{summary['pairs']['kept_1']['p50_us']['median']:,.0f} / "
        f"{summary['pairs']['kept_1']['p99_us']['median']:,.0f}.",
        "",
        "| body, 1 connection | Send, ms per mail | smtp-source, ms per mail | ratio "
        "| host CPU per mail, µs | host peak RSS | kept sessions, ms per mail "
        "| smtp-source -d, ms per mail | ratio |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for size, entry in summary["sizes"].items():
        lines.append(f"| {int(size) // 1024} KiB | {figure(entry['send_ms'], 3)} | "
                     f"{figure(entry['source_ms'], 3)} | {entry['ratio']:.2f}x | "
                     f"{figure(entry['host_cpu_us'])} | {entry['peak_mib']:.1f} MiB | "
                     f"{figure(entry['kept_ms'], 3)} | {figure(entry['kept_source_ms'], 3)} | "
                     f"{entry['kept_ratio']:.2f}x |")
    lines += ["", f"16 Sends of 1 MiB at once: {summary['in_flight_mib']:.2f} MiB of host memory "
                  "per message in flight (peak RSS over the idle RSS, over 16).", "",
              "| connections, the host's defaults | delivered mails/s | 503 answers | p99, µs "
              "| host CPU per mail, µs |",
              "|---|---|---|---|---|"]
    for connections, entry in summary["scale"].items():
        lines.append(f"| {connections} | {figure(entry['delivered'])} | {entry['busy']} | "
                     f"{figure(entry['p99_us'])} | {figure(entry['host_cpu_us'])} |")
    shared = summary.get("shared")
    if shared:
        lines += ["", "| Send, 16 connections, kept sessions, a send-rate kept | Sends/s "
                      "| host CPU per Send, µs |", "|---|---|---|"]
        for name, words in (("local", "in the host"), ("shared", "in a shared Redis")):
            lines.append(f"| {words} | {figure(shared[name])} | {figure(shared['cpu_us'][name])} |")
        lines.append(f"| shared over in the host | {shared['ratio']:.2f}x | |")
    spool = summary.get("spool")
    if spool:
        lines += ["", "| 1 KiB, mails/s (CPU per mail, µs: the host's or smtp-source's) "
                      "| 1 connection | 16 connections |", "|---|---|---|"]
        for side, words in SPOOL_NAMES.items():
            lines.append(f"| {words} | " + " | ".join(
                f"{figure(spool[c]['rates'][side])} ({spool[c]['cpu_us'][side]['median']:,.0f})"
                for c in ("1", "16")) + " |")
        lines.append("| spooled over the Postfix queue | " + " | ".join(
            f"{spool[c]['over_postfix']:.2f}x" for c in ("1", "16")) + " |")
        lines.append("| spooled over no spool | " + " | ".join(
            f"{spool[c]['over_direct']:.2f}x" for c in ("1", "16")) + " |")
    once = summary["once"]
    lines += ["", f"Peak RSS over these runs: {summary['scale_peak_mib']:.1f} MiB. Counted run at "
                  f"256 connections, to sinks that keep every message: {once['redirected']:,} "
                  f"redirects, {once['delivered']:,} messages delivered (requests still in the "
                  f"host when the load stopped deliver without a redirect seen), "
                  f"{once['redirected_not_delivered']} redirects without their message, "
                  f"{once['delivered_twice']} messages delivered twice, {once['busy']} answers 503."]
    relay = summary.get("relay") or {}
    if relay:
        lines += ["", "| Send through a Postfix relay, serial, 1 KiB | ms per mail "
                      "| host CPU per mail, µs |", "|---|---|---|"]
        for mode, entry in relay["ms"].items():
            lines.append(f"| {RELAY_NAMES.get(mode, mode)} | {figure(entry, 3)} | "
                         f"{figure(relay['cpu_us'][mode])} |")
        if "secured_over_plain_kept" in relay:
            lines.append(f"| STARTTLS and AUTH over plain, both kept | "
                         f"{relay['secured_over_plain_kept']:.2f}x | |")
        if "secured_kept_over_each" in relay:
            lines.append(f"| STARTTLS and AUTH, kept over a session per mail | "
                         f"{relay['secured_kept_over_each']:.2f}x | |")
    if summary.get("bursts"):
        lines += ["", memory.markdown(summary["bursts"]).rstrip("\n")]
    if results.get("after_submission"):
        lines += ["", after_submission.markdown(results["after_submission"]).rstrip("\n")]
    lines += ["", "| target | measured | met |", "|---|---|---|"]
    for target in summary["targets"]:
        lines.append(f"| {target['name']} | {target['text']} | "
                     f"{'yes' if target['ok'] else 'MISSED'} |")
    return "\n".join(lines) + "\n"


def chart(summary: dict, png: pathlib.Path, work: pathlib.Path) -> None:
    """Two panels: each pair's rates side by side, and time per message by body size."""
    pairs = work / "pairs.dat"
    labels = {"session_1": "per mail x1", "session_16": "per mail x16", "kept_1": "kept x1",
              "kept_16": "kept x16"}
    rows = [(labels[name], summary["pairs"][name]) for name in PAIR_NAMES]
    rows += [(f"Page x{c}", entry) for c, entry in summary["page"].items()]
    with pairs.open("w") as out:
        for label, entry in rows:
            h, p = entry["host"], entry["peer"]
            out.write(f'"{label} ({entry["ratio"]:.2f}x)" {h["median"]} {h["min"]} {h["max"]} '
                      f'{p["median"]} {p["min"]} {p["max"]}\n')
    sizes = work / "sizes.dat"
    with sizes.open("w") as out:
        for size, entry in summary["sizes"].items():
            s, o = entry["send_ms"], entry["source_ms"]
            out.write(f'{int(size) / KIB} {s["median"]} {s["min"]} {s["max"]} '
                      f'{o["median"]} {o["min"]} {o["max"]}\n')
    subprocess.run([GNUPLOT, "-e", f"pairs='{pairs}'; sizes='{sizes}'; out='{png}'",
                    str(CHART_SCRIPT)], check=True, capture_output=True, timeout=60)
