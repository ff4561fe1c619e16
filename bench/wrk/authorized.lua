-- GET of BENCH_PATH (default: the URL's path) with a bearer token per request, taken in turn
-- from the file BENCH_TOKENS (one token per line): every connection speaks for several keys.
local dir = os.getenv("BENCH_LUA_DIR") or "."
dofile(dir .. "/report.lua")

local tokens = {}
for line in io.lines(os.getenv("BENCH_TOKENS")) do tokens[#tokens + 1] = line end
local method = os.getenv("BENCH_METHOD") or "GET"
local path = os.getenv("BENCH_PATH")
local body = nil
if os.getenv("BENCH_BODY") then
  local file = io.open(os.getenv("BENCH_BODY"), "rb")
  body = file:read("*a")
  file:close()
end
local next = 0

function init(args)
  next = math.random(#tokens) - 1
end

function request()
  next = next % #tokens + 1
  local headers = { ["Authorization"] = "Bearer " .. tokens[next] }
  if body then headers["Content-Type"] = "application/json" end
  return wrk.format(method, path, headers, body)
end
