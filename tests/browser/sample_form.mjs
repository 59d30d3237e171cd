// Drives the default page's sample form in a real Chromium (headless, through
// playwright-core) and prints what it saw as one JSON object on stdout:
// the page's title and charset, the alert of each refused submission and
// where a complete one ended.
//
// node sample_form.mjs --url URL --server ADDR --okpage URL --to ADDR
//                      --from ADDR [--subject TEXT] [--body TEXT]
//                      [--screenshot FILE] [--send-only]
// --send-only submits the complete form alone, without the refused ones.
import { parseArgs } from "node:util";
import { launchChromium } from "./chromium.mjs";

const { values: opt } = parseArgs({
    options: {
        url: { type: "string" },
        server: { type: "string" },
        okpage: { type: "string" },
        to: { type: "string" },
        from: { type: "string" },
        screenshot: { type: "string" },
        subject: { type: "string", default: "Hello from the browser" },
        body: { type: "string", default: "First line\n.a line that starts with a dot\nLast line" },
        "send-only": { type: "boolean", default: false },
    },
});

const browser = await launchChromium();
const context = browser.context;
const result = { refused: {}, title: null, charset: null, endedAt: null, alerts: [] };
try {
    const page = await context.newPage();
    page.on("dialog", async (dialog) => {
        result.alerts.push(dialog.message());
        await dialog.dismiss();
    });

    const complete = {
        server: opt.server, to: opt.to, cc: "", bcc: "", subjectprefix: "[form] ",
        okpage: opt.okpage, from: opt.from, subject: opt.subject, body: opt.body,
    };

    async function fillAndSubmit(fields) {
        await page.goto(opt.url);
        for (const [name, value] of Object.entries(fields)) {
            await page.fill(`[name="${name}"]`, value);
        }
        const before = result.alerts.length;
        await page.click('input[type="submit"]');
        await page.waitForTimeout(300);
        return result.alerts.slice(before);
    }

    await page.goto(opt.url);
    result.title = await page.title();
    result.charset = await page.evaluate(() => document.characterSet);
    if (opt.screenshot) await page.screenshot({ path: opt.screenshot, fullPage: true });

    const refusals = opt["send-only"] ? {} : {
        "empty server": { ...complete, server: "" },
        "from without domain": { ...complete, from: "a@" },
        "empty subject": { ...complete, subject: "" },
        "empty body": { ...complete, body: "" },
    };
    for (const [name, fields] of Object.entries(refusals)) {
        const alerts = await fillAndSubmit(fields);
        result.refused[name] = { alerts, stayedOn: page.url() };
    }

    await page.goto(opt.url);
    for (const [name, value] of Object.entries(complete)) {
        await page.fill(`[name="${name}"]`, value);
    }
    await Promise.all([
        page.waitForURL((u) => u.toString() === opt.okpage, { timeout: 20000 }),
        page.click('input[type="submit"]'),
    ]);
    result.endedAt = page.url();
} finally {
    await browser.close();
}
process.stdout.write(JSON.stringify(result) + "\n");
