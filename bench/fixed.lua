-- wrk script for the fixed-answer figures: every request is the same POST of
-- a form body, and every answer must be status 200 with the expected body.
--
--   wrk -s fixed.lua URL -- PATH BODY EXPECTED
--
-- done() prints "RESULT requests_per_s=.. errors=.." and the first answers
-- that differed.

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  wrk.method = "POST"
  wrk.path = args[1]
  wrk.body = args[2]
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
  expected = args[3] or ""
  answers = 0
  errors = 0
  samples = {}
end

function response(status, headers, body)
  if status == 200 and body == expected then
    answers = answers + 1
  else
    errors = errors + 1
    if #samples < 3 then samples[#samples + 1] = status .. " " .. string.sub(body, 1, 120) end
  end
end

function done(summary, latency, requests)
  local good, errs, shown = 0, 0, {}
  for _, t in ipairs(threads) do
    good = good + t:get("answers")
    errs = errs + t:get("errors")
    local s = t:get("samples")
    for i = 1, #s do
      if #shown < 5 then shown[#shown + 1] = s[i] end
    end
  end
  local socket = summary.errors
  errs = errs + socket.connect + socket.read + socket.write + socket.timeout
  io.write(string.format("RESULT requests_per_s=%.1f p50_ms=%.3f p99_ms=%.3f errors=%d\n",
                         good / (summary.duration / 1e6), latency:percentile(50) / 1000,
                         latency:percentile(99) / 1000, errs))
  for _, s in ipairs(shown) do io.write("ANSWER " .. s .. "\n") end
end
