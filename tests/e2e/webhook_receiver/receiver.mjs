// A webhook receiver for the end-to-end tests: verifies every delivery with
// standardwebhooks' Webhook.verify under the secret given (401 when it
// refuses), then answers as the path says:
//   /hook/ok      200
//   /hook/flaky   500 the first time for each webhook-id, 200 afterwards
//   /hook/gone    410
//   /hook/gone-once  410 the first time, 200 afterwards (a receiver back again)
//   /hook/silent  never answers (the connection is held open)
// and writes one JSON line per request to stdout: the path, the three
// headers, the body, whether it verified and why not, the status answered.
// POST /clock with a number of seconds moves the clock the library reads by
// that much, so that a replay can arrive "later". Usage:
//   node receiver.mjs SECRET   (prints {"port": N} once listening on 127.0.0.1)
import http from "node:http";
import { Webhook } from "standardwebhooks";

const secret = process.argv[2];
const webhook = new Webhook(secret);
const realNow = Date.now.bind(Date);
let offsetMs = 0;
Date.now = () => realNow() + offsetMs;

const seenFlaky = new Set();
let goneOnce = false;
const held = [];

function record(entry) {
  process.stdout.write(JSON.stringify(entry) + "\n");
}

const server = http.createServer((request, response) => {
  const chunks = [];
  request.on("data", (chunk) => chunks.push(chunk));
  request.on("end", () => {
    const body = Buffer.concat(chunks).toString("utf8");
    if (request.url === "/clock") {
      offsetMs = Number(body) * 1000;
      response.writeHead(204).end();
      return;
    }
    const headers = {
      "webhook-id": request.headers["webhook-id"] ?? "",
      "webhook-timestamp": request.headers["webhook-timestamp"] ?? "",
      "webhook-signature": request.headers["webhook-signature"] ?? "",
    };
    const entry = { path: request.url, headers, body, contentType: request.headers["content-type"] ?? "" };
    try {
      webhook.verify(body, headers);
      entry.verified = true;
    } catch (error) {
      entry.verified = false;
      entry.error = String(error.message ?? error);
      entry.status = 401;
      record(entry);
      response.writeHead(401).end();
      return;
    }
    let status = 200;
    if (request.url === "/hook/gone") {
      status = 410;
    } else if (request.url === "/hook/gone-once" && !goneOnce) {
      goneOnce = true;
      status = 410;
    } else if (request.url === "/hook/flaky" && !seenFlaky.has(headers["webhook-id"])) {
      seenFlaky.add(headers["webhook-id"]);
      status = 500;
    } else if (request.url === "/hook/silent") {
      entry.status = 0;
      record(entry);
      held.push(response);  // never answered
      return;
    }
    entry.status = status;
    record(entry);
    response.writeHead(status, { "Content-Type": "text/plain" }).end("thanks\n");
  });
});

server.listen(0, "127.0.0.1", () => {
  record({ port: server.address().port });
});
