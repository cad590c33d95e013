-- The Resolve script against the real folder queue of service-harness, with a
-- stand-in for Resolve (timeline, media pool, window). Runs under lua5.1 and
-- luajit: resolve_test.lua SCRIPT HARNESS TEMP (XDG_DATA_HOME under TEMP).

local script, harness, temp = arg[1], arg[2], arg[3]
local data = os.getenv("XDG_DATA_HOME") .. "/ai.orvek.captions"
local failures, checks = 0, 0

local function check(ok, what)
  checks = checks + 1
  if not ok then
    failures = failures + 1
    io.stderr:write("FAIL: " .. what .. "\n")
  end
end

local function quote(s)
  return "'" .. string.gsub(s, "'", "'\\''") .. "'"
end

local function sh(cmd)
  local r = os.execute(cmd)
  return r == 0 or r == true
end

local function read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local d = f:read("*a")
  f:close()
  return d
end

local function write(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

local function list(dir)
  local names = {}
  local p = io.popen("ls -A " .. quote(dir) .. " 2>/dev/null")
  for line in p:lines() do names[#names + 1] = line end
  p:close()
  table.sort(names)
  return names
end

-- A fresh copy of the script with a stand-in host; returns the module, the
-- session and what the stand-in saw.
local function load_script(timeline)
  local seen = { status = {}, imports = {}, busy = false, polling = false }
  ORVEK_LUMETRA_HOST = {
    now = os.time,
    timeline = function()
      if not timeline then return nil end
      return timeline
    end,
    import_subtitles = function(path)
      seen.imports[#seen.imports + 1] = path
      return true
    end,
    ui = {
      set_status = function(text) seen.status[#seen.status + 1] = text end,
      set_busy = function(busy) seen.busy = busy end,
      start_polling = function() seen.polling = true end,
      stop_polling = function() seen.polling = false end,
    },
  }
  local M = dofile(script)
  ORVEK_LUMETRA_HOST = nil
  seen.last = function() return seen.status[#seen.status] end
  return M, M.session, seen
end

local M = load_script(nil)
local json = M.json

local function fresh_data(app_status)
  sh("rm -rf " .. quote(data))
  assert(sh("mkdir -p " .. quote(data .. "/jobs/inbox") .. " " .. quote(data .. "/jobs/out")))
  if app_status then write(data .. "/jobs/app.json", app_status) end
end

local function app_json(needs, age, ready)
  if ready == nil then ready = needs == nil end
  return json.encode(json.object({ "needs", "ready", "updated", "version" },
    { needs = needs or json.null, ready = ready, updated = os.time() - (age or 0), version = "0.2.1" }))
end

local function start_harness(delay_ms)
  local pipe = io.popen("exec " .. quote(harness) .. " " .. quote(data) .. " --delay-ms " .. (delay_ms or 0))
  local line = pipe:read("*l") or ""
  local info = json.decode(read(data .. "/service.json") or "")
  assert(string.match(line, "^port %d+$") and type(info) == "table", "service-harness did not start")
  return { pipe = pipe, pid = info.pid }
end

local function stop_harness(h)
  if not h then return end
  sh("kill " .. string.format("%.0f", h.pid))
  h.pipe:close()
end

-- Polls the way the window's timer does until `done` holds (20 s at most).
local function poll_until(session, done)
  local deadline = os.time() + 20
  while not done() do
    if os.time() > deadline then return false end
    sh("sleep 0.1")
    session.poll()
  end
  return true
end

local media_dir = temp .. "/media"
assert(sh("mkdir -p " .. quote(media_dir)))
local clip_a = media_dir .. '/clip "one" ሰላም.wav'
local clip_b = media_dir .. "/ዓለም \"two\".wav"
for _, path in ipairs({ clip_a, clip_b }) do
  assert(sh("sox -n -r 16000 -c 1 " .. quote(path) .. " synth 2 sine 440 2>/dev/null"), "sox failed")
end

-- Two clips on a 24 fps timeline starting at 01:00:00:00.
local function two_clip_timeline()
  return {
    name = "Interview ሰላም",
    fps = "24",
    start_frame = 86400,
    clips = {
      { path = clip_a, start = 86400, source_in = 0, source_out = 48 },
      { path = clip_b, start = 86400 + 72, source_in = 12, source_out = 36 },
    },
  }
end

------------------------------------------------------------------------------
-- JSON, ids, frame rates, the data folder.

local encode_rows = {
  { 'a"b\\c\n\1\127', '"a\\"b\\\\c\\n\\u0001\\u007f"' },
  { "ሰላም é", '"ሰላም é"' },
  { 3, "3" },
  { -0.5, "-0.5" },
  { 0.001, "0.001" },
  { 3723.042, "3723.042" },
  { 0 / 0, "null" },
  { json.array({}), "[]" },
  { json.object({ "b", "a" }, { a = 1, b = json.null }), '{"b":null,"a":1}' },
}
for _, row in ipairs(encode_rows) do
  local got = json.encode(row[1])
  check(got == row[2], "encode " .. tostring(row[1]) .. " gave " .. got)
end
for _, n in ipairs({ 1 / 3, 1e-7, 123456.789012345, 86400 / 24000 * 1001 }) do
  check(json.decode(json.encode(n)) == n, "number " .. json.encode(n) .. " reads back")
end

local decode_rows = {
  { '"\\u00e9\\ud83d\\ude00\\/"', "é😀/" },
  { ' {"a" : [1, 2.5e1, true, null]} ', function(v) return v.a[2] == 25 and v.a[3] == true and v.a[4] == json.null end },
  { '"ሰላም"', "ሰላም" },
}
for _, row in ipairs(decode_rows) do
  local v, err = json.decode(row[1])
  local ok = type(row[2]) == "function" and v ~= nil and row[2](v) or v == row[2]
  check(ok, "decode " .. row[1] .. " (" .. tostring(err) .. ")")
end
for _, bad in ipairs({ '{"a":1,"a":2}', "[1,]", "01", '"a\1"', '{"a":1} x', "", string.rep("[", 100) .. string.rep("]", 100), "nul", '"\\x"' }) do
  local v, err = json.decode(bad)
  check(v == nil and type(err) == "string", "decode refuses " .. bad)
end

local rate_rows = {
  { 24, 24 }, { "25", 25 }, { "23.976", 24000 / 1001 }, { 29.97, 30000 / 1001 }, { "59.94 DF", 60000 / 1001 },
  { 0, nil }, { "x", nil }, { 0 / 0, nil },
}
for _, row in ipairs(rate_rows) do
  check(M.frame_rate(row[1]) == row[2], "frame rate " .. tostring(row[1]))
end

local env = function(t) return function(name) return t[name] end end
local dir_rows = {
  { "Windows", { APPDATA = "C:\\Users\\a\\AppData\\Roaming" }, "C:\\Users\\a\\AppData\\Roaming\\ai.orvek.captions" },
  { "Windows", {}, nil },
  { "OSX", { HOME = "/Users/a" }, "/Users/a/Library/Application Support/ai.orvek.captions" },
  { "Linux", { XDG_DATA_HOME = "/x/share", HOME = "/home/a" }, "/x/share/ai.orvek.captions" },
  { "Linux", { XDG_DATA_HOME = "relative", HOME = "/home/a" }, "/home/a/.local/share/ai.orvek.captions" },
  { "Linux", { HOME = "relative" }, nil },
}
for _, row in ipairs(dir_rows) do
  check(M.data_dir(env(row[2]), row[1]) == row[3], "data folder on " .. row[1] .. " gave " .. tostring(M.data_dir(env(row[2]), row[1])))
end

local ids = {}
for _ = 1, 200 do
  local id = M.new_id()
  check(M.is_job_id(id) and not ids[id], "fresh id " .. id)
  ids[id] = true
end

-- A host may run scripts under a locale with a decimal comma; numbers in
-- the files stay JSON numbers.
check(os.setlocale("de_DE.UTF-8", "numeric") ~= nil, "German locale available (scripts/setup makes it)")
if tostring(0.5) == "0,5" then
  local G = load_script(nil)
  check(G.json.encode(json.array({ 0.5, 3723.042, 1 / 3 })) == "[0.5,3723.042,0.33333333333333331]",
    "numbers written with a point: " .. G.json.encode(json.array({ 0.5, 3723.042, 1 / 3 })))
  check(G.json.decode("[0.25,1e-3]")[1] == 0.25 and G.json.decode("[0.25,1e-3]")[2] == 0.001, "numbers read with a point")
  check(G.frame_rate("23.976") == 24000 / 1001, "frame rate read with a point")
end
os.setlocale("C", "numeric")

------------------------------------------------------------------------------
-- The app's state decides whether a request is written at all.

local refusal_rows = {
  { "no app.json", nil, two_clip_timeline(), M.texts.not_running },
  { "app closed", app_json(nil, 16), two_clip_timeline(), M.texts.not_running },
  { "not signed in", app_json("api_key"), two_clip_timeline(), M.texts.needs_api_key },
  { "local mode", app_json("model"), two_clip_timeline(), M.texts.needs_model },
  { "not ready", app_json("licence"), two_clip_timeline(), M.texts.not_ready },
  { "damaged app.json", '{"updated":', two_clip_timeline(), M.texts.not_running },
  { "no timeline", app_json(nil), nil, M.texts.no_timeline },
  { "no audio", app_json(nil), { name = "x", fps = 24, start_frame = 0, clips = {} }, M.texts.no_audio },
}
for _, row in ipairs(refusal_rows) do
  fresh_data(row[2])
  local _, session, seen = load_script(row[3])
  session.create()
  check(seen.last() == row[4], row[1] .. ": shows " .. tostring(seen.last()))
  check(#list(data .. "/jobs/inbox") == 0 and not seen.busy, row[1] .. ": nothing written")
end

------------------------------------------------------------------------------
-- Against the folder queue.

local function case(name, body)
  local ok, err = pcall(body)
  check(ok, name .. ": " .. tostring(err))
end

case("done", function()
  fresh_data(app_json(nil))
  local _, session, seen = load_script(two_clip_timeline())
  session.create()
  check(seen.busy and seen.polling, "busy while the job runs")
  -- The request as the queue will find it: complete, under its final name.
  local names = list(data .. "/jobs/inbox")
  check(#names == 1, "one file in the inbox")
  local id = string.match(names[1] or "", "^(.*)%.json$")
  check(M.is_job_id(id) and session.job and session.job.id == id, "request named by its id")
  local request = json.decode(read(data .. "/jobs/inbox/" .. names[1]) or "")
  check(type(request) == "table" and request.label == "Interview ሰላም", "label is the timeline's name")
  local media = request and request.media or {}
  local want = {
    { clip_a, 0, 0, 2 },
    { clip_b, 3, 0.5, 1.5 },
  }
  check(#media == 2, "two media items")
  for i, w in ipairs(want) do
    local m = media[i] or {}
    check(m.path == w[1] and m.timeline_start == w[2] and m.source_in == w[3] and m.source_out == w[4],
      "media " .. i .. " path and times")
  end

  local h = start_harness()
  local ok = pcall(function()
    check(poll_until(session, function() return #seen.imports > 0 or not seen.busy end), "job ends")
  end)
  stop_harness(h)
  check(ok, "polling ran")
  check(seen.imports[1] == data .. "/jobs/out/" .. tostring(id) .. ".srt", "the srt file is imported")
  check(string.find(read(seen.imports[1] or "") or "", "hello from the harness", 1, true) ~= nil, "srt has the captions")
  check(seen.last() == M.texts.placed and not seen.busy and not seen.polling, "shows the captions placed")
end)

case("cancel", function()
  -- Request and cancel both wait in the inbox before the queue starts, so the
  -- queue sees them in one pass; the backend holds its first chunk back long
  -- enough that the run sees the cancel before its second one.
  fresh_data(app_json(nil))
  local _, session, seen = load_script(two_clip_timeline())
  session.create()
  local id = session.job.id
  session.cancel()
  check(seen.last() == M.texts.cancelling, "shows cancelling")
  local names = list(data .. "/jobs/inbox")
  check(#names == 2 and names[1] == id .. ".cancel" and names[2] == id .. ".json", "cancel file beside the request")
  local h = start_harness(500)
  local ok = pcall(function()
    check(poll_until(session, function() return not seen.busy end), "job ends")
  end)
  stop_harness(h)
  check(ok, "polling ran")
  check(seen.last() == "Cancelled" and #seen.imports == 0, "shows the cancelled status: " .. tostring(seen.last()))
  check(read(data .. "/jobs/out/" .. id .. ".srt") == nil, "no captions for a cancelled job")
end)

case("failed", function()
  fresh_data(app_json(nil))
  local missing = temp .. "/gone/missing ሰላም.wav"
  local timeline = two_clip_timeline()
  timeline.clips[2].path = missing
  local h = start_harness()
  local ok, err = pcall(function()
    local _, session, seen = load_script(timeline)
    session.create()
    check(poll_until(session, function() return not seen.busy end), "job ends")
    check(seen.last() == "not a readable file: " .. missing, "shows the queue's error: " .. tostring(seen.last()))
    check(#seen.imports == 0, "nothing imported")
  end)
  stop_harness(h)
  check(ok, "failed case ran: " .. tostring(err))
end)

print(string.format("%s: %d checks, %d failed", _VERSION .. (type(jit) == "table" and " " .. jit.version or ""), checks, failures))
os.exit(failures == 0 and 0 or 1)
