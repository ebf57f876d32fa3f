-- wrk script of figure 18: batch.lua's batches, each connection pausing
-- PAUSE_MS between the end of one batch and the start of the next, as a
-- fleet of devices sends them (flat out, five minutes of batches would fill
-- the store folder with millions of files). The latency is batch.lua's, per
-- batch, without the pause.
--
--   wrk -s paced_batch.lua URL -- ours STORE one|many PAUSE_MS
dofile("bench/batch.lua")

local batch_init = init
local pause_ms = 0

function init(args)
  pause_ms = tonumber(args[4]) or 0
  batch_init(args)
end

function delay()
  return pause_ms
end
