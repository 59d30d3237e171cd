// Opens a page whose form posts to SendForm with fetch(), in a real Chromium
// (headless, through playwright-core): types the fields, chooses the file,
// submits, and waits for the page to show the JSON answer inline. Prints one
// JSON object on stdout: what the page showed, the answer's status and the
// answer itself as the page's script read it.
//
// With --wait-for SELECTOR, the page's element SELECTOR must have a value
// before the form is submitted (the ALTCHA widget's solution); with
// --linger-ms MS, the form is submitted MS after that, as a person who reads
// the form over would.
//
// node fetch_form.mjs --url PAGE --file PATH --field NAME=VALUE ... [--wait-for SELECTOR]
//                     [--linger-ms MS]
import { parseArgs } from "node:util";
import { launchChromium } from "./chromium.mjs";

const { values: opt } = parseArgs({
    options: {
        url: { type: "string" },
        file: { type: "string" },
        field: { type: "string", multiple: true, default: [] },
        "wait-for": { type: "string" },
        "linger-ms": { type: "string", default: "0" },
    },
});

const browser = await launchChromium();
const result = { shown: null, status: null, answer: null, console: [] };
try {
    const page = await browser.context.newPage();
    page.on("console", (message) => result.console.push(message.text()));
    await page.goto(opt.url);
    for (const pair of opt.field) {
        const at = pair.indexOf("=");
        await page.fill(`[name="${pair.slice(0, at)}"]`, pair.slice(at + 1));
    }
    if (opt.file) await page.setInputFiles('input[type="file"]', opt.file);
    if (opt["wait-for"]) {
        await page.waitForFunction(
            (selector) => document.querySelector(selector)?.value,
            opt["wait-for"],
            { timeout: 60000 },
        );
        result.waited = await page.$eval(opt["wait-for"], (element) => element.value);
    }
    await page.waitForTimeout(Number(opt["linger-ms"]));
    await page.click('button[type="submit"]');
    const output = page.locator("#result[data-status]");
    await output.waitFor({ timeout: 20000 });
    result.shown = await output.textContent();
    result.status = Number(await output.getAttribute("data-status"));
    result.answer = JSON.parse(await output.getAttribute("data-answer"));
} finally {
    await browser.close();
}
process.stdout.write(JSON.stringify(result) + "\n");
