-- A plain GET of the URL given to wrk.
local dir = os.getenv("BENCH_LUA_DIR") or "."
dofile(dir .. "/report.lua")
