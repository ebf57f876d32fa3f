-- wrk script for the fixed-answer figures: every request is the same POST of
-- a form body, and every answer must be status 200 with the expected body.
--
--   wrk -s fixed.lua URL -- PATH BODY EXPECTED
--
-- done() prints "RESULT requests_per_s=.. errors=.." and the first answers
-- that differed.

local common = require("bench.wrk_common")
local threads = common.threads
setup = common.setup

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
  local good, errs, shown = common.tally(threads, "answers", summary)
  common.report("requests_per_s", good, errs, shown, summary, latency)
end
