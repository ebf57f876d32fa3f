-- What the wrk scripts share. A script loads it with
-- local common = require("bench.wrk_common")
-- as bench/run.sh runs wrk from the repository's root.
local common = {}

-- The threads wrk made, each numbered from 1 in "id". A script's setup().
common.threads = {}
function common.setup(thread)
  common.threads[#common.threads + 1] = thread
  thread:set("id", #common.threads)
end

-- application/x-www-form-urlencoded: letters, digits and "-._*" stay, a blank
-- becomes "+", every other byte "%XX".
function common.form_encode(text)
  return (text:gsub("[^%w%-%._%*]", function(c)
    if c == " " then return "+" end
    return string.format("%%%02X", c:byte())
  end))
end

-- Sums the per-thread counter `field` and the "errors" of `threads`, with
-- wrk's own socket errors, and gathers up to five of the threads' "samples".
function common.tally(threads, field, summary)
  local total, errs, shown = 0, 0, {}
  for _, t in ipairs(threads) do
    total = total + t:get(field)
    errs = errs + t:get("errors")
    local s = t:get("samples")
    for i = 1, #s do
      if #shown < 5 then shown[#shown + 1] = s[i] end
    end
  end
  local socket = summary.errors
  return total, errs + socket.connect + socket.read + socket.write + socket.timeout, shown
end

-- Prints "RESULT <rate>=.. p50_ms=.. p99_ms=.. max_ms=.. errors=.." for
-- `count` over the run, then one "ANSWER" line for each sample.
function common.report(rate, count, errs, shown, summary, latency)
  io.write(string.format("RESULT %s=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f errors=%d\n", rate,
                         count / (summary.duration / 1e6), latency:percentile(50) / 1000,
                         latency:percentile(99) / 1000, latency.max / 1000, errs))
  for _, s in ipairs(shown) do io.write("ANSWER " .. s .. "\n") end
end

return common
