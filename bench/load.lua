-- wrk script of the bench. With LARKPOST_BENCH_FORM naming a file, each request
-- POSTs that form body to wrk's URL (the Send command) and only a redirect
-- (302) counts as a delivered mail; without it, requests are plain GETs.
-- done() prints one machine-readable line that bench.py reads.
local form_path = os.getenv("LARKPOST_BENCH_FORM")
local threads = {}

if form_path ~= nil and form_path ~= "" then
  local file = assert(io.open(form_path, "rb"))
  wrk.method = "POST"
  wrk.body = file:read("*a")
  file:close()
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"

  function response(status, headers, body)
    if status == 302 then
      delivered = delivered + 1
    else
      refused = refused + 1
      if first_refusal == nil then
        first_refusal = status .. " " .. string.sub(body or "", 1, 300)
      end
    end
  end
end

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  delivered = 0
  refused = 0
end

function done(summary, latency, requests)
  local good, bad = 0, 0
  for _, thread in ipairs(threads) do
    good = good + (thread:get("delivered") or 0)
    bad = bad + (thread:get("refused") or 0)
    local why = thread:get("first_refusal")
    if why ~= nil then
      io.stderr:write("LARKPOST-BENCH refused: " .. why .. "\n")
    end
  end
  local e = summary.errors
  io.write(string.format(
    "LARKPOST-BENCH {\"requests\": %d, \"us\": %d, \"delivered\": %d, \"refused\": %d, " ..
    "\"socket_errors\": %d, \"status_errors\": %d, \"p50_us\": %d, \"p99_us\": %d, \"max_us\": %d}\n",
    summary.requests, summary.duration, good, bad,
    e.connect + e.read + e.write + e.timeout, e.status,
    latency:percentile(50), latency:percentile(99), latency.max))
end
