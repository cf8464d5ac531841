-- wrk: every request asks for 64 KiB at a random offset of a FILE_SIZE-byte file.
local size = tonumber(os.getenv("FILE_SIZE") or "67108864")
local chunk = 65536
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
end

function init(args)
  math.randomseed(os.time() * 100 + (id or 0))
end

function request()
  local start = math.random(0, size - chunk)
  return wrk.format("GET", wrk.path, {
    ["Range"] = "bytes=" .. start .. "-" .. (start + chunk - 1),
    ["Connection"] = "close",
  })
end
