-- The four platform calls of one open event with its lock found, in the order the key service
-- makes them, straight at the platform: the lookup, the state change, the event log and the
-- last change. Bodies are the size the key service sends.
local dir = os.getenv("BENCH_LUA_DIR") or "."
dofile(dir .. "/report.lua")

local json = { ["Content-Type"] = "application/json", ["Accept"] = "application/json",
               ["Authorization"] = "Basic dTpw" }
local state = '{"lockId":"lock-1","state":"OPEN","lastUpdated":1700000000,' ..
              '"longitude":18.5,"latitude":-33.9}'
local event = '{"logId":"","keyId":"bench-key-1","keySerialNo":0,"lockId":"lock-1",' ..
              '"lockSerialNo":8194,"lockRfId":4097,"loggedTime":1700000000,' ..
              '"notificationId":2,"longitude":18.5,"latitude":-33.9,"logAction":"NONE"}'
local calls = {
  wrk.format("GET", "/orvanservice/lock/find/by/rf/or/serial?lockRfId=4097&lockSerialNo=8194",
             json),
  wrk.format("PUT", "/orvanservice/lock/update/state/lock-1", json, state),
  wrk.format("POST", "/orvanservice/elstaticlock", json, event),
  wrk.format("PUT", "/orvanservice/lock/update/lastchange/lock-1?lastUpdated=1700000000", json, ""),
}
local next = 0

function init(args)
  next = math.random(#calls) - 1
end

function request()
  next = next % #calls + 1
  return calls[next]
end
