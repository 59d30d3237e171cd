// Our ALTCHA challenges crossed with altcha-lib, the widget's own server
// library: ours solved and verified by it, its own (made with our key and
// our data) verified by us, each solution accepted once, and tampering seen
// alike on both sides.
//   node altcha_cross.mjs PATH_OF_altcha_cross_tool
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const inCi = !['', '0', 'false', 'no'].includes(process.env.CI ?? '');
let lib;
let pbkdf2;
try {
  const require = createRequire(join(here, 'package.json'));
  lib = await import(require.resolve('altcha-lib'));
  pbkdf2 = await import(require.resolve('altcha-lib/algorithms/pbkdf2'));
} catch {
  const why = `altcha-lib is not installed in ${here} (npm ci there)`;
  console.log(inCi ? `CI must run this test, but ${why}` : `skipped: ${why}`);
  process.exit(inCi ? 1 : 77);
}
const { createChallenge, solveChallenge, verifySolution, randomInt } = lib;
const { deriveKey } = pbkdf2;

const key = 'a key the test makes for both sides';
const folder = mkdtempSync(join(tmpdir(), 'larkpost-altcha-'));
const keyFile = join(folder, 'altcha.key');
writeFileSync(keyFile, `${key}\n`, { mode: 0o600 });

const tool = spawn(process.argv[2], [keyFile, '2000'], { stdio: ['pipe', 'pipe', 'inherit'] });
const answers = createInterface({ input: tool.stdout })[Symbol.asyncIterator]();
async function ask(line) {
  tool.stdin.write(`${line}\n`);
  const { value, done } = await answers.next();
  if (done) {
    throw new Error(`the tool ended before answering ${line.split(' ')[0]}`);
  }
  return value;
}
const widgetField = (challenge, solution) =>
  btoa(JSON.stringify({ challenge: { parameters: challenge.parameters, signature: challenge.signature }, solution }));

let passed = 0;
let failed = 0;
function row(name, ok, detail = '') {
  if (ok) {
    passed += 1;
    console.log(`ok   ${name}`);
  } else {
    failed += 1;
    console.log(`FAIL ${name} ${detail}`);
  }
}

try {
  // Ours, solved and verified by altcha-lib.
  const now = Date.now();
  const ours = JSON.parse(await ask(`issue contact ${now}`));
  const solution = await solveChallenge({ challenge: ours, deriveKey });
  row('altcha-lib solves our challenge', solution !== null);
  const theirs = await verifySolution({ challenge: ours, solution, deriveKey, hmacSignatureSecret: key });
  row('altcha-lib verifies our challenge', theirs.verified === true, JSON.stringify(theirs));
  const tampered = structuredClone(ours);
  tampered.parameters.cost = 1;
  const tamperedThere = await verifySolution({ challenge: tampered, solution, deriveKey, hmacSignatureSecret: key });
  row('altcha-lib sees our parameters changed', tamperedThere.invalidSignature === true);

  // The same solution, posted as the widget posts it, accepted here once.
  const field = widgetField(ours, solution);
  let answer = await ask(`verify contact ${now + 5000} ${field}`);
  row('we accept it as the widget posts it', answer === 'passed ', answer);
  answer = await ask(`verify contact ${now + 6000} ${field}`);
  row('we refuse it posted again', answer === 'failed altcha challenge already used', answer);
  answer = await ask(`verify contact ${now + 5000} ${widgetField(tampered, solution)}`);
  row('we see the parameters changed', answer.startsWith('failed altcha signature'), answer);

  // altcha-lib's, made with our key and our data, verified here once.
  const made = async (options) => {
    const challenge = await createChallenge({
      algorithm: 'PBKDF2/SHA-256',
      cost: 50,
      counter: randomInt(200, 10),
      deriveKey,
      expiresAt: Math.floor(now / 1000) + 600,
      hmacSignatureSecret: key,
      ...options,
    });
    return widgetField(challenge, await solveChallenge({ challenge, deriveKey }));
  };
  const libField = await made({ data: { form: 'contact', issued: now } });
  answer = await ask(`verify contact ${now + 5000} ${libField}`);
  row("we accept altcha-lib's challenge", answer === 'passed ', answer);
  answer = await ask(`verify contact ${now + 5000} ${libField}`);
  row("we refuse altcha-lib's solution posted again", answer === 'failed altcha challenge already used', answer);
  answer = await ask(`verify contact ${now + 1000} ${await made({ data: { form: 'contact', issued: now } })}`);
  row('we refuse it posted too soon', answer.includes('sooner than a person could'), answer);
  answer = await ask(`verify contact ${now + 5000} ${await made({ data: { form: 'contact', issued: now }, hmacSignatureSecret: 'another key entirely' })}`);
  row('we refuse it under another key', answer === 'failed altcha signature does not match', answer);
  answer = await ask(`verify contact ${now + 5000} ${await made({})}`);
  row('we refuse it without our form and issue time', answer === "failed altcha challenge's parameters are not ours", answer);
} catch (error) {
  row('the cross test ran to its end', false, String(error));
} finally {
  tool.stdin.end();
  rmSync(folder, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
