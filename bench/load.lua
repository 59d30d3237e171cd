-- wrk script of the bench. With LARKPOST_BENCH_FORM naming a file (or several,
-- separated by ":", which the requests take in turn, so that their mail
-- servers share the load), each request POSTs that form body to wrk's URL (the
-- Send command) and only a redirect (302) counts as a delivered mail; 503
-- (the gate's refusal) is counted on its own. With LARKPOST_BENCH_IDS naming
-- a file, every "BENCHID" in a form becomes an id of its own per request
-- (thread-number), and the ids of the requests answered 302 (read back from
-- their Location) are written there, one a line. Without a form, requests are
-- plain GETs. done() prints one machine-readable line that bench.py reads.
local form_paths = os.getenv("LARKPOST_BENCH_FORM")
local ids_path = os.getenv("LARKPOST_BENCH_IDS")
local threads = {}
local forms = {}

if form_paths ~= nil and form_paths ~= "" then
  for path in string.gmatch(form_paths, "[^:]+") do
    local file = assert(io.open(path, "rb"))
    table.insert(forms, file:read("*a"))
    file:close()
  end
  wrk.method = "POST"
  wrk.body = forms[1]
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"

  function response(status, headers, body)
    if status == 302 then
      delivered = delivered + 1
      if ids_path ~= nil then
        local id = string.match(headers["Location"] or "", "id=([%w%-]+)")
        table.insert(answered, id or "?")
      end
    elseif status == 503 then
      busy = busy + 1
    else
      refused = refused + 1
      if first_refusal == nil then
        first_refusal = status .. " " .. string.sub(body or "", 1, 300)
      end
    end
  end

  -- Only when needed: a request built per call costs the load tool time.
  if #forms > 1 or ids_path ~= nil then
    function request()
      sent = sent + 1
      local body = forms[sent % #forms + 1]
      if ids_path ~= nil then
        body = string.gsub(body, "BENCHID", thread_number .. "-" .. sent)
      end
      return wrk.format(nil, nil, nil, body)
    end
  end
end

function setup(thread)
  table.insert(threads, thread)
  thread:set("thread_number", #threads)
end

function init(args)
  delivered = 0
  refused = 0
  busy = 0
  sent = 0
  answered = {}
end

function done(summary, latency, requests)
  local good, bad, full = 0, 0, 0
  local out = nil
  if ids_path ~= nil then
    out = assert(io.open(ids_path, "w"))
  end
  for _, thread in ipairs(threads) do
    good = good + (thread:get("delivered") or 0)
    bad = bad + (thread:get("refused") or 0)
    full = full + (thread:get("busy") or 0)
    local why = thread:get("first_refusal")
    if why ~= nil then
      io.stderr:write("LARKPOST-BENCH refused: " .. why .. "\n")
    end
    if out ~= nil then
      for _, id in ipairs(thread:get("answered") or {}) do
        out:write(id, "\n")
      end
    end
  end
  if out ~= nil then
    out:close()
  end
  local e = summary.errors
  io.write(string.format(
    "LARKPOST-BENCH {\"requests\": %d, \"us\": %d, \"delivered\": %d, \"refused\": %d, " ..
    "\"busy\": %d, \"socket_errors\": %d, \"status_errors\": %d, \"p50_us\": %d, " ..
    "\"p99_us\": %d, \"max_us\": %d}\n",
    summary.requests, summary.duration, good, bad, full,
    e.connect + e.read + e.write + e.timeout, e.status,
    latency:percentile(50), latency:percentile(99), latency.max))
end
