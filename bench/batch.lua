-- wrk script for the batch figures. Every request wrk sends is one order
-- batch: its upload and its confirmation, pipelined on one connection (wrk
-- asks the script for the next request without naming the connection, so the
-- two halves travel together and the server answers them in order). Latency
-- is thus per batch, from the upload's first byte to the confirmation's answer.
--
--   wrk -s batch.lua URL -- ours STORE one|many
--   wrk -s batch.lua URL -- dav  FOLDER one|many
--
-- ours: POST /uploadxml then POST /xmlverify of a distinct batch, form-encoded
--       as a device sends them; a batch counts once "Total do Lote" comes back.
--       With "many", thread i uses store STORE<i+1>.
-- dav:  PUT FOLDER/<name>.dwl with the same XML text, then MOVE it to .xml
--       with "Overwrite: F"; a batch counts once both answer 2xx. With "many",
--       thread i uses FOLDER/t<i+1>.
-- done() prints one line "RESULT batches_per_s=.. p50_ms=.. p99_ms=.. max_ms=.. errors=.."
-- and the first answers that were not what a working server gives.

local common = require("bench.wrk_common")
local threads = common.threads
setup = common.setup

-- About 4 KiB of order XML in Windows-1252, with the accented letters and
-- markup a device's batch carries.
local function batch_xml()
  local parts = {
    '<?xml version="1.0" encoding="windows-1252"?>',
    '<lote versao="2.1" representante="1234" loja="VELDOR">',
    '  <pedido numero="000001" cliente="004711" emissao="01/02/2024" condicao="30/60/90">',
    '    <observacao>Entregar na recep\231\227o, ap\243s as 14h &amp; ligar antes</observacao>',
  }
  local n = 0
  while #table.concat(parts, "\r\n") < 4060 do
    n = n + 1
    parts[#parts + 1] = string.format(
      '    <item seq="%03d" produto="789%010d" qtd="%d" preco="%d,%02d" desc="0,00"/>',
      n, n * 7919, n % 12 + 1, n * 3 % 100, n % 100)
  end
  parts[#parts + 1] = '  </pedido>'
  parts[#parts + 1] = '</lote>'
  return table.concat(parts, "\r\n")
end

function init(args)
  peer = args[1]
  local target = args[2]
  if args[3] == "many" then
    target = peer == "ours" and (target .. id) or (target .. "/t" .. id)
  end
  counter = 0
  confirmed = 0
  ok_answers = 0
  errors = 0
  samples = {}
  local xml = batch_xml()
  if peer == "ours" then
    store = common.form_encode(target)
    xmldata = common.form_encode(xml)
    form = { ["Content-Type"] = "application/x-www-form-urlencoded" }
  else
    folder = target
    put_body = xml .. "\r\n"
    put_headers = { ["Content-Type"] = "application/xml" }
  end
end

function request()
  counter = counter + 1
  if peer == "ours" then
    -- Key: tag (6) + representante (4) + coddh (17) + totallote (8) = 35
    -- characters; positions 7, 16 and 21 are digits, 28 to 35 the total.
    local coddh = string.format("%02d%015d", id, counter)
    local fields = "loja=" .. store .. "&tag=TM0001&representante=1234&coddh=" ..
                   coddh .. "&totallote=00012345"
    return wrk.format("POST", "/uploadxml", form, fields .. "&xmldata=" .. xmldata) ..
           wrk.format("POST", "/xmlverify", form, fields)
  end
  local name = string.format("%s/%02d%015d", folder, id, counter)
  local move = { Destination = wrk.scheme .. "://" .. wrk.headers["Host"] .. name .. ".xml",
                 Overwrite = "F" }
  return wrk.format("PUT", name .. ".dwl", put_headers, put_body) ..
         wrk.format("MOVE", name .. ".dwl", move)
end

local function note(status, body)
  errors = errors + 1
  if #samples < 3 then
    samples[#samples + 1] = status .. " " .. string.sub(body or "", 1, 120)
  end
end

function response(status, headers, body)
  if peer == "ours" then
    if status == 200 and body:sub(1, 15) == "Total do Lote: " then
      confirmed = confirmed + 1
    elseif status ~= 200 or body ~= "" then
      note(status, body)
    end
  elseif status >= 200 and status < 300 then
    ok_answers = ok_answers + 1
  else
    note(status, body)
  end
end

function done(summary, latency, requests)
  -- A batch of ours counts once confirmed; one of nginx's takes two answers.
  local dav = threads[1] ~= nil and threads[1]:get("peer") == "dav"
  local count, errs, shown = common.tally(threads, dav and "ok_answers" or "confirmed", summary)
  if dav then count = count / 2 end
  common.report("batches_per_s", count, errs, shown, summary, latency)
end
