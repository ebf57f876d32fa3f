-- wrk script of figure 17: uploads into one store folder, each followed by
-- its confirmation on the same connection, as batch.lua sends them, with the
-- keys either new or those of an earlier run sent again (a device re-sending
-- batches whose answers it did not get).
--
--   wrk -s again.lua URL -- STORE new
--   wrk -s again.lua URL -- STORE again COUNTS
--
-- new:   every batch has a key of its own (coddh is the wrk thread's number
--        and a counter); the confirmation answers "Total do Lote".
-- again: thread i goes round the keys its namesake made in the "new" run
--        (COUNTS: the comma-separated key counts per thread that run printed);
--        each upload makes a pending file beside the confirmed one, or, on a
--        later round, replaces that pending file; the confirmation finds its
--        target taken and answers "Erro".
-- done() prints "RESULT batches_per_s=.. p50_ms=.. p99_ms=.. errors=.." (the
-- uploads answered with status 200 and no body per second; a confirmation
-- answered otherwise than above is an error) and "COUNTS n1,n2,.." (the keys
-- each thread sent).

local common = require("bench.wrk_common")
local threads = common.threads
setup = common.setup

function init(args)
  store = common.form_encode(args[1])
  mode = args[2]
  keys = 0
  if mode == "again" then
    local i = 0
    for n in string.gmatch(args[3] or "", "[^,]+") do
      i = i + 1
      if i == id then keys = tonumber(n) end
    end
  end
  counter = 0
  uploads = 0
  errors = 0
  samples = {}
  local xml = {}
  while #table.concat(xml, "\r\n") < 4060 do
    xml[#xml + 1] = string.format('<item seq="%03d" produto="789%010d" qtd="1"/>', #xml, #xml * 7919)
  end
  xmldata = common.form_encode(table.concat(xml, "\r\n"))
  form = { ["Content-Type"] = "application/x-www-form-urlencoded" }
end

function request()
  counter = counter + 1
  local n = counter
  if mode == "again" and keys > 0 then n = (counter - 1) % keys + 1 end
  local fields = "loja=" .. store .. "&tag=TM0001&representante=1234&coddh=" ..
                 string.format("%02d%015d", id, n) .. "&totallote=00012345"
  return wrk.format("POST", "/uploadxml", form, fields .. "&xmldata=" .. xmldata) ..
         wrk.format("POST", "/xmlverify", form, fields)
end

local function note(status, body)
  errors = errors + 1
  if #samples < 3 then samples[#samples + 1] = status .. " " .. string.sub(body or "", 1, 120) end
end

-- A connection's answers come in the order of its requests, but a thread's
-- connections interleave, so each answer is known by its body.
function response(status, headers, body)
  if status == 200 and body == "" then
    uploads = uploads + 1
  elseif status == 200 and body:sub(1, 15) == "Total do Lote: " then
    -- a new key, or one whose first upload was cut off by the end of its run
  elseif not (status == 200 and body == "Erro" and mode == "again") then
    note(status, body)
  end
end

function done(summary, latency, requests)
  local total, errs, shown = common.tally(threads, "uploads", summary)
  local counts = {}
  for _, t in ipairs(threads) do counts[#counts + 1] = tostring(t:get("counter")) end
  common.report("batches_per_s", total, errs, shown, summary, latency)
  io.write("COUNTS " .. table.concat(counts, ",") .. "\n")
end
