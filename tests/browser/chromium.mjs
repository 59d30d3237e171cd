// Starts Debian's Chromium headless through playwright-core with a fresh
// profile, for the browser scripts; close() ends it and removes the profile.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

function findChromium() {
    if (process.env.LARKPOST_CHROMIUM) return process.env.LARKPOST_CHROMIUM;
    for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
        try {
            return execFileSync("which", [name], { encoding: "utf8" }).trim();
        } catch {
            // try the next name
        }
    }
    throw new Error("no chromium on PATH (set LARKPOST_CHROMIUM)");
}

export async function launchChromium() {
    // Chromium refuses to start as root without --no-sandbox; users aren't root.
    const args = [
        "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ];
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    const profile = mkdtempSync(join(tmpdir(), "larkpost-chromium-"));
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: findChromium(),
        headless: true,
        args,
    });
    return {
        context,
        async close() {
            await context.close();
            rmSync(profile, { recursive: true, force: true });
        },
    };
}
