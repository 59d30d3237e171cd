"""Turns a bench run's raw figures into medians with min-max, the ratios
against the peers and the targets, a Markdown report and a PNG chart
(bench/chart.gp through gnuplot)."""

import pathlib
import statistics
import subprocess

GNUPLOT = "/usr/bin/gnuplot"
CHART_SCRIPT = pathlib.Path(__file__).resolve().parent / "chart.gp"
KIB = 1024.0


def spread(values) -> dict:
    values = list(values)
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def rates(runs) -> dict:
    return spread(run["rate"] for run in runs)


def ratio(ours, theirs) -> float:
    """The median of the per-round ratios: each round's pair ran back to back."""
    return statistics.median(a["rate"] / b["rate"] for a, b in zip(ours, theirs))


def summarize(results: dict) -> dict:
    send = results["send"]
    serial_host, serial_source = send["serial"]
    conc_host, conc_source = send["concurrent"]
    summary = {
        "serial": {"host": rates(serial_host), "peer": rates(serial_source),
                   "ratio": ratio(serial_host, serial_source)},
        "concurrent": {"host": rates(conc_host), "peer": rates(conc_source),
                       "ratio": ratio(conc_host, conc_source)},
        "latency": {key: spread(run[key] for run in serial_host)
                    for key in ("p50_us", "p99_us", "max_us")},
        # The bare exchange's time per message (smtp-source, one session, the
        # round's pair) over the median Send seen from the client in that round.
        "exchange_us": spread(1e6 / run["rate"] for run in serial_source),
        "send_mean_us": spread(1e6 / run["rate"] for run in serial_host),
        "exchange_share": statistics.median(
            (1e6 / b["rate"]) / a["p50_us"] for a, b in zip(serial_host, serial_source)),
        "memory": {"idle_mib": send["idle_kib"] / KIB,
                   "peak_mib": send["concurrent_peak_kib"] / KIB},
        "page": {},
        "sizes": {},
    }
    for connections, (host, nginx) in results["page"].items():
        summary["page"][connections] = {"host": rates(host), "peer": rates(nginx),
                                        "ratio": ratio(host, nginx)}
    for size, runs in results["sizes"].items():
        summary["sizes"][size] = {
            "send_ms": spread(1e3 / run["rate"] for run in runs["send"]),
            "source_ms": spread(1e3 / run["rate"] for run in runs["source"]),
            "ratio": ratio(runs["send"], runs["source"]),
            "peak_mib": runs["peak_kib"] / KIB}
    summary["growth"] = growth(summary["sizes"])
    summary["relay"] = relay_costs(results.get("relay", {}))
    summary["targets"] = targets(summary)
    return summary


def relay_costs(relay: dict) -> dict:
    """Per mode, the Send's time per message through the relay; then what
    STARTTLS adds to plain SMTP (the handshake and the second EHLO) and what
    the login adds to STARTTLS, each the median of the rounds' differences."""
    if not relay:
        return {}
    ms = {mode: [1e3 / run["rate"] for run in runs] for mode, runs in relay.items()}
    costs = {"ms": {mode: spread(values) for mode, values in ms.items()}}
    if {"plain", "starttls", "starttls+auth"} <= ms.keys():
        costs["tls_ms"] = spread(b - a for a, b in zip(ms["plain"], ms["starttls"]))
        costs["auth_ms"] = spread(c - b for b, c in zip(ms["starttls"], ms["starttls+auth"]))
    return costs


def growth(sizes: dict) -> dict:
    """The Send's added cost per KiB between the small sizes and between the
    large ones: linear growth keeps the second near the first."""
    points = sorted((int(size), entry["send_ms"]["median"]) for size, entry in sizes.items())
    if len(points) < 3:
        return {}
    (s0, t0), (s1, t1), (s2, t2) = points[:3]
    low = (t1 - t0) * 1e3 / ((s1 - s0) / KIB)
    high = (t2 - t1) * 1e3 / ((s2 - s1) / KIB)
    return {"low_us_per_kib": low, "high_us_per_kib": high,
            "linear": high <= 1.5 * max(low, 1e-9)}


def targets(summary: dict) -> list:
    def row(name, value, limit, at_least, text):
        ok = value >= limit if at_least else value <= limit
        return {"name": name, "value": value, "limit": limit, "ok": ok,
                "text": text.format(value=value, limit=limit)}

    rows = [
        row("Send serial vs smtp-source -s 1", summary["serial"]["ratio"], 0.67, True,
            "{value:.2f}x (at least {limit}x)"),
        row("Send concurrent (16) vs smtp-source -s 16", summary["concurrent"]["ratio"], 0.6,
            True, "{value:.2f}x (at least {limit}x)"),
    ]
    if "64" in summary["page"]:
        rows.append(row("Default page, 64 connections, vs nginx", summary["page"]["64"]["ratio"],
                        0.5, True, "{value:.2f}x (at least {limit}x)"))
    rows += [
        row("RSS idle", summary["memory"]["idle_mib"], 10, False,
            "{value:.1f} MiB (at most {limit} MiB)"),
        row("RSS at the concurrent peak", summary["memory"]["peak_mib"], 64, False,
            "{value:.1f} MiB (at most {limit} MiB)"),
    ]
    if summary["growth"]:
        rows.append({"name": "Cost grows linearly with the body", "ok": summary["growth"]["linear"],
                     "text": "{:.2f} then {:.2f} µs per KiB".format(
                         summary["growth"]["low_us_per_kib"], summary["growth"]["high_us_per_kib"])})
    return rows


def figure(entry: dict, digits: int = 0) -> str:
    """median (min–max)"""
    return "{m:,.{d}f} ({lo:,.{d}f}–{hi:,.{d}f})".format(
        m=entry["median"], lo=entry["min"], hi=entry["max"], d=digits)


def markdown(summary: dict, results: dict) -> str:
    m = results["machine"]
    lines = [
        f"Measured {results['date']} on {m['cores']} cores ({m['cpu']}, Linux {m['kernel']}); "
        f"{results['rounds']} alternating rounds per pair, wrk runs of {results['seconds']} s"
        + (" (smoke run: figures mean nothing)" if results["quick"] else "") + ".",
        "Figures are medians with min–max over the rounds; ratios are medians of the rounds' "
        "ratios.",
        "",
        "| pair | Larkpost | peer | ratio |",
        "|---|---|---|---|",
        f"| Send, serial, messages/s (1 connection, 1 KiB body) | "
        f"{figure(summary['serial']['host'])} | smtp-source -s 1: "
        f"{figure(summary['serial']['peer'])} | {summary['serial']['ratio']:.2f}x |",
        f"| Send, concurrent, messages/s (16 clients, 16 workers) | "
        f"{figure(summary['concurrent']['host'])} | smtp-source -s 16: "
        f"{figure(summary['concurrent']['peer'])} | {summary['concurrent']['ratio']:.2f}x |",
    ]
    for connections, entry in summary["page"].items():
        lines.append(f"| Default page, requests/s ({connections} keep-alive connection"
                     f"{'s' if connections != '1' else ''}) | {figure(entry['host'])} | nginx: "
                     f"{figure(entry['peer'])} | {entry['ratio']:.2f}x |")
    lat = summary["latency"]
    lines += [
        "",
        "| one Send, serial, from the client | µs |",
        "|---|---|",
        f"| p50 | {figure(lat['p50_us'])} |",
        f"| p99 | {figure(lat['p99_us'])} |",
        f"| max | {figure(lat['max_us'])} |",
        f"| mean (1 / messages per second) | {figure(summary['send_mean_us'])} |",
        f"| the bare SMTP exchange alone (smtp-source -s 1, per message) | "
        f"{figure(summary['exchange_us'])} |",
        f"| share of the p50 Send spent in the SMTP exchange | {summary['exchange_share']:.0%} |",
        "",
        "| body | Send, ms per message | smtp-source, ms per message | ratio | host peak RSS |",
        "|---|---|---|---|---|",
    ]
    for size, entry in summary["sizes"].items():
        lines.append(f"| {int(size) // 1024} KiB | {figure(entry['send_ms'], 3)} | "
                     f"{figure(entry['source_ms'], 3)} | {entry['ratio']:.2f}x | "
                     f"{entry['peak_mib']:.1f} MiB |")
    relay = summary.get("relay") or {}
    if relay:
        names = {"plain": "plain SMTP, port 25 (HELO)", "starttls": "STARTTLS, port 25 (EHLO twice)",
                 "starttls+auth": "STARTTLS and AUTH PLAIN, port 587"}
        lines += ["", "| Send through a Postfix relay, serial, 1 KiB | ms per message |",
                  "|---|---|"]
        for mode, entry in relay["ms"].items():
            lines.append(f"| {names.get(mode, mode)} | {figure(entry, 3)} |")
        if "tls_ms" in relay:
            lines += [f"| what STARTTLS adds (TLS handshake, second EHLO) | "
                      f"{figure(relay['tls_ms'], 3)} |",
                      f"| what the login adds (AUTH PLAIN through Dovecot) | "
                      f"{figure(relay['auth_ms'], 3)} |"]
    lines += ["", "| target | measured | met |", "|---|---|---|"]
    for target in summary["targets"]:
        lines.append(f"| {target['name']} | {target['text']} | "
                     f"{'yes' if target['ok'] else 'MISSED'} |")
    return "\n".join(lines) + "\n"


def chart(summary: dict, png: pathlib.Path, work: pathlib.Path) -> None:
    """Two panels: each pair's rates side by side, and time per message by body size."""
    pairs = work / "pairs.dat"
    rows = [("Send serial", summary["serial"]), ("Send x16", summary["concurrent"])]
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
