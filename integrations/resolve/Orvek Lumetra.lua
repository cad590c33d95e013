-- Orvek Lumetra for DaVinci Resolve: sends the current timeline's audio to
-- the Orvek Lumetra app through its folder queue and puts the captions on a
-- new subtitle track.
--
-- Resolve's embedded Lua (5.1, LuaJIT) reads and writes files but has no HTTP
-- client, so the script talks to the app through files in the app's data
-- folder: a request in jobs/inbox, the status and captions in jobs/out.
-- Plain Lua 5.1 only, so it runs under lua5.1 as well as LuaJIT.
--
-- Everything that touches Resolve sits in `resolve_host` at the end; the rest
-- runs under a stand-in host (the global ORVEK_LUMETRA_HOST) in tests.

local M = {}

M.app_id = "ai.orvek.captions"
M.poll_ms = 500
-- The app rewrites jobs/app.json every 3 s; older than this, it is not running.
M.app_status_max_age = 15

M.texts = {
  not_running = "Orvek Lumetra isn't running. Open it and keep it open while you caption.",
  needs_api_key = "Sign in or enter an API key in Orvek Lumetra, then try again.",
  needs_model = "Orvek Lumetra is set to make captions on this computer, which this version can't do. "
    .. "Switch it to Cloud mode in its Settings, then try again.",
  not_ready = "Orvek Lumetra isn't ready to make captions. Open it to see what it needs.",
  no_timeline = "Open a timeline first.",
  no_audio = "The timeline has no audio clips with media files to caption.",
  sending = "Sending the timeline's audio to Orvek Lumetra…",
  cancelling = "Cancelling…",
  ready = "Ready. Click Create captions to caption the current timeline.",
  placed = "Captions added on a new subtitle track.",
  not_placed = "The captions are ready, but Resolve didn't add them: ",
  write_failed = "Couldn't hand the request to Orvek Lumetra: ",
}

------------------------------------------------------------------------------
-- JSON

local json = {}
M.json = json

-- Stands for JSON null inside decoded tables and in values to encode.
json.null = setmetatable({}, { __tostring = function() return "null" end })

local array_mt = { __jsontype = "array" }

-- A list encoded as a JSON array, also when empty.
function json.array(items)
  return setmetatable(items or {}, array_mt)
end

-- An object whose keys are written in the given order (absent ones left out).
function json.object(keys, values)
  local o = setmetatable({}, { __jsontype = "object", __order = keys })
  for _, k in ipairs(keys) do
    o[k] = values[k]
  end
  return o
end

-- string.format and tonumber follow the C locale of the process, which a
-- host may have set to one with a decimal comma.
local locale_point = string.match(tostring(0.5), "0(.)5") or "."

local function format_number(n)
  if n ~= n or n == math.huge or n == -math.huge then
    return "null"
  end
  local text
  if n == math.floor(n) and math.abs(n) < 2 ^ 53 then
    text = string.format("%.0f", n)
    if text == "-0" then text = "0" end
    return text
  end
  -- 15 significant digits where they read back exactly, else 17.
  text = string.format("%.15g", n)
  if tonumber(text) ~= n then
    text = string.format("%.17g", n)
  end
  if locale_point ~= "." then
    text = string.gsub(text, "%" .. locale_point, ".")
  end
  return text
end
json.format_number = format_number

local escapes = {
  ['"'] = '\\"', ["\\"] = "\\\\", ["\b"] = "\\b", ["\f"] = "\\f",
  ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t",
}

local function encode_string(s)
  return '"' .. string.gsub(s, '[%c"\\]', function(c)
    return escapes[c] or string.format("\\u%04x", string.byte(c))
  end) .. '"'
end

local function is_array(t)
  local mt = getmetatable(t)
  if mt and mt.__jsontype then return mt.__jsontype == "array" end
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n > 0 and n == #t
end

local encode_value

local function encode_table(t, out, depth)
  if depth > 64 then error("JSON nesting too deep", 0) end
  if is_array(t) then
    out[#out + 1] = "["
    for i = 1, #t do
      if i > 1 then out[#out + 1] = "," end
      encode_value(t[i], out, depth + 1)
    end
    out[#out + 1] = "]"
    return
  end
  local mt = getmetatable(t)
  local keys = mt and mt.__order
  if not keys then
    keys = {}
    for k in pairs(t) do
      if type(k) ~= "string" then error("JSON object keys must be strings", 0) end
      keys[#keys + 1] = k
    end
    table.sort(keys)
  end
  out[#out + 1] = "{"
  local first = true
  for _, k in ipairs(keys) do
    local v = t[k]
    if v ~= nil then
      if not first then out[#out + 1] = "," end
      first = false
      out[#out + 1] = encode_string(k)
      out[#out + 1] = ":"
      encode_value(v, out, depth + 1)
    end
  end
  out[#out + 1] = "}"
end

encode_value = function(v, out, depth)
  local kind = type(v)
  if v == nil or v == json.null then
    out[#out + 1] = "null"
  elseif kind == "boolean" then
    out[#out + 1] = v and "true" or "false"
  elseif kind == "number" then
    out[#out + 1] = format_number(v)
  elseif kind == "string" then
    out[#out + 1] = encode_string(v)
  elseif kind == "table" then
    encode_table(v, out, depth)
  else
    error("cannot write a " .. kind .. " as JSON", 0)
  end
end

function json.encode(v)
  local out = {}
  encode_value(v, out, 0)
  return table.concat(out)
end

local function utf8_char(code)
  if code < 0x80 then
    return string.char(code)
  elseif code < 0x800 then
    return string.char(0xC0 + math.floor(code / 0x40), 0x80 + code % 0x40)
  elseif code < 0x10000 then
    return string.char(0xE0 + math.floor(code / 0x1000), 0x80 + math.floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
  end
  return string.char(0xF0 + math.floor(code / 0x40000), 0x80 + math.floor(code / 0x1000) % 0x40,
    0x80 + math.floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
end

-- Returns the value, or nil and a message.
function json.decode(text)
  local pos = 1
  local function fail(what)
    error({ message = what .. " at byte " .. pos }, 0)
  end
  local function skip()
    pos = string.find(text, "[^ \t\r\n]", pos) or (#text + 1)
  end
  local value

  local function read_string()
    local parts = {}
    pos = pos + 1
    while true do
      local s, e = string.find(text, '^[^"\\%c]+', pos)
      if s then
        parts[#parts + 1] = string.sub(text, s, e)
        pos = e + 1
      end
      local c = string.sub(text, pos, pos)
      if c == '"' then
        pos = pos + 1
        return table.concat(parts)
      elseif c == "\\" then
        local n = string.sub(text, pos + 1, pos + 1)
        local simple = ({ ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t" })[n]
        if simple then
          parts[#parts + 1] = simple
          pos = pos + 2
        elseif n == "u" then
          local hex = string.match(text, "^%x%x%x%x", pos + 2)
          if not hex then fail("bad \\u escape") end
          local code = tonumber(hex, 16)
          pos = pos + 6
          if code >= 0xD800 and code <= 0xDBFF then
            local low = string.match(text, "^\\u(%x%x%x%x)", pos)
            local low_code = low and tonumber(low, 16)
            if low_code and low_code >= 0xDC00 and low_code <= 0xDFFF then
              code = 0x10000 + (code - 0xD800) * 0x400 + (low_code - 0xDC00)
              pos = pos + 6
            else
              code = 0xFFFD
            end
          elseif code >= 0xDC00 and code <= 0xDFFF then
            code = 0xFFFD
          end
          parts[#parts + 1] = utf8_char(code)
        else
          fail("bad escape")
        end
      elseif c == "" then
        fail("unterminated string")
      else
        fail("control character in string")
      end
    end
  end

  local function read_number()
    local _, e = string.find(text, "^-?%d+", pos)
    if not e or string.find(text, "^-?0%d", pos) then fail("bad number") end
    local _, f = string.find(text, "^%.%d+", e + 1)
    e = f or e
    local _, x = string.find(text, "^[eE][-+]?%d+", e + 1)
    e = x or e
    local token = string.sub(text, pos, e)
    if locale_point ~= "." then token = string.gsub(token, "%.", locale_point) end
    local n = tonumber(token)
    if not n then fail("bad number") end
    pos = e + 1
    return n
  end

  local depth = 0
  value = function()
    skip()
    local c = string.sub(text, pos, pos)
    if c == "{" or c == "[" then
      depth = depth + 1
      if depth > 64 then fail("nesting too deep") end
    end
    if c == "{" then
      local o = {}
      pos = pos + 1
      skip()
      if string.sub(text, pos, pos) == "}" then
        pos = pos + 1
        depth = depth - 1
        return o
      end
      while true do
        skip()
        if string.sub(text, pos, pos) ~= '"' then fail("expected a key") end
        local k = read_string()
        skip()
        if string.sub(text, pos, pos) ~= ":" then fail("expected ':'") end
        pos = pos + 1
        if o[k] ~= nil then fail("duplicate key " .. k) end
        o[k] = value()
        skip()
        local d = string.sub(text, pos, pos)
        pos = pos + 1
        if d == "}" then
          depth = depth - 1
          return o
        end
        if d ~= "," then fail("expected ',' or '}'") end
      end
    elseif c == "[" then
      local a = json.array({})
      pos = pos + 1
      skip()
      if string.sub(text, pos, pos) == "]" then
        pos = pos + 1
        depth = depth - 1
        return a
      end
      while true do
        a[#a + 1] = value()
        skip()
        local d = string.sub(text, pos, pos)
        pos = pos + 1
        if d == "]" then
          depth = depth - 1
          return a
        end
        if d ~= "," then fail("expected ',' or ']'") end
      end
    elseif c == '"' then
      return read_string()
    elseif c == "-" or string.match(c, "%d") then
      return read_number()
    elseif string.sub(text, pos, pos + 3) == "true" then
      pos = pos + 4
      return true
    elseif string.sub(text, pos, pos + 4) == "false" then
      pos = pos + 5
      return false
    elseif string.sub(text, pos, pos + 3) == "null" then
      pos = pos + 4
      return json.null
    end
    fail("unexpected character")
  end

  if type(text) ~= "string" then return nil, "not a text" end
  local ok, result = pcall(function()
    local v = value()
    skip()
    if pos <= #text then fail("text after the value") end
    return v
  end)
  if ok then return result end
  if type(result) == "table" then return nil, result.message end
  return nil, tostring(result)
end

------------------------------------------------------------------------------
-- Files and folders

local windows = string.sub(package.config, 1, 1) == "\\"
local separator = windows and "\\" or "/"

local function join(...)
  return table.concat({ ... }, separator)
end
M.join = join

local function os_name()
  if type(jit) == "table" and type(jit.os) == "string" then return jit.os end
  return windows and "Windows" or "Linux"
end

-- The app's own rule for its per-user data folder on each system.
function M.data_dir(getenv, system)
  getenv = getenv or os.getenv
  system = system or os_name()
  if system == "Windows" then
    local appdata = getenv("APPDATA")
    if not appdata or appdata == "" then return nil end
    return appdata .. "\\" .. M.app_id
  end
  local home = getenv("HOME")
  if system == "OSX" then
    if not home or home == "" then return nil end
    return home .. "/Library/Application Support/" .. M.app_id
  end
  local xdg = getenv("XDG_DATA_HOME")
  if xdg and string.sub(xdg, 1, 1) == "/" then return xdg .. "/" .. M.app_id end
  if not home or string.sub(home, 1, 1) ~= "/" then return nil end
  return home .. "/.local/share/" .. M.app_id
end

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local data = f:read("*a")
  f:close()
  return data
end
M.read_file = read_file

-- Writes under `temporary`, then renames it to `path`, so a reader (the
-- queue) never sees a half-written file under the final name.
local function write_then_rename(temporary, path, data)
  local f, err = io.open(temporary, "wb")
  if not f then return false, err end
  local ok, werr = f:write(data)
  local closed, cerr = f:close()
  if not ok or not closed then
    os.remove(temporary)
    return false, werr or cerr or "write failed"
  end
  local renamed, rerr = os.rename(temporary, path)
  if not renamed then
    os.remove(temporary)
    return false, rerr
  end
  return true
end

------------------------------------------------------------------------------
-- Requests

local id_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
local seeded = false

-- "resolve_" + Unix time + "_" + 10 random letters and digits: 16 to 64
-- characters of the queue's id alphabet.
function M.new_id(now)
  if not seeded then
    math.randomseed(os.time() + math.floor((os.clock() * 1000000) % 1000000))
    seeded = true
  end
  local r = {}
  for i = 1, 10 do
    local k = math.random(1, #id_chars)
    r[i] = string.sub(id_chars, k, k)
  end
  return "resolve_" .. string.format("%.0f", now or os.time()) .. "_" .. table.concat(r)
end

function M.is_job_id(id)
  return type(id) == "string" and #id >= 16 and #id <= 64 and string.match(id, "^[A-Za-z0-9_-]+$") ~= nil
end

-- Frame rates such as 23.976 and 29.97 stand for 24000/1001 and 30000/1001.
function M.frame_rate(value)
  local n = value
  if type(n) == "string" then
    local token = string.match(n, "^%s*(%d+%.?%d*)")
    if not token then return nil end
    if locale_point ~= "." then token = string.gsub(token, "%.", locale_point) end
    n = tonumber(token)
  end
  if type(n) ~= "number" or n ~= n or n <= 0 or n == math.huge then return nil end
  local whole = math.floor(n * 1.001 + 0.5)
  if n ~= math.floor(n) and math.abs(n * 1.001 - whole) < 0.005 then
    return whole * 1000 / 1001
  end
  return n
end

-- The request for a timeline: every clip's media file with its place on the
-- timeline and its source range, in seconds from the timeline's start.
function M.build_request(timeline)
  local fps = M.frame_rate(timeline.fps)
  if not fps then return nil, "The timeline's frame rate can't be read." end
  local start = timeline.start_frame or 0
  local media = json.array({})
  for _, clip in ipairs(timeline.clips or {}) do
    if type(clip.path) == "string" and clip.path ~= "" then
      media[#media + 1] = json.object({ "path", "timeline_start", "source_in", "source_out" }, {
        path = clip.path,
        timeline_start = (clip.start - start) / fps,
        source_in = clip.source_in / fps,
        source_out = clip.source_out / fps,
      })
    end
  end
  if #media == 0 then return nil, M.texts.no_audio end
  local label = timeline.name
  if type(label) ~= "string" or label == "" then label = json.null end
  return json.object({ "media", "label" }, { media = media, label = label })
end

-- Why the app can't take a job now, or nil when it can.
function M.app_problem(dir, now)
  local text = read_file(join(dir, "jobs", "app.json"))
  local status = text and json.decode(text)
  if type(status) ~= "table" or type(status.updated) ~= "number" then return M.texts.not_running end
  if now - status.updated > M.app_status_max_age then return M.texts.not_running end
  if status.needs == "api_key" then return M.texts.needs_api_key end
  if status.needs == "model" then return M.texts.needs_model end
  if status.ready ~= true then return M.texts.not_ready end
  return nil
end

local function percent(progress)
  if type(progress) ~= "number" or progress ~= progress then return 0 end
  return math.floor(math.max(0, math.min(1, progress)) * 100 + 0.5)
end

------------------------------------------------------------------------------
-- The window's behaviour

function M.new_session(host)
  local s = { host = host, job = nil }

  local function show(text)
    host.ui.set_status(text)
  end

  local function finish()
    s.job = nil
    host.ui.stop_polling()
    host.ui.set_busy(false)
  end

  function s.create()
    if s.job then return end
    local dir = M.data_dir(host.getenv, host.system)
    if not dir then return show(M.texts.not_running) end
    local now = host.now()
    local problem = M.app_problem(dir, now)
    if problem then return show(problem) end
    local timeline, terr = host.timeline()
    if not timeline then return show(terr or M.texts.no_timeline) end
    local request, rerr = M.build_request(timeline)
    if not request then return show(rerr) end
    local id = M.new_id(now)
    local inbox = join(dir, "jobs", "inbox")
    local ok, err = write_then_rename(join(inbox, id .. ".writing"), join(inbox, id .. ".json"), json.encode(request))
    if not ok then return show(M.texts.write_failed .. tostring(err)) end
    s.job = { id = id, dir = dir, shown = nil, cancelling = false }
    host.ui.set_busy(true)
    show(M.texts.sending)
    host.ui.start_polling(M.poll_ms)
  end

  function s.cancel()
    local job = s.job
    if not job or job.cancelling then return end
    local inbox = join(job.dir, "jobs", "inbox")
    local ok, err = write_then_rename(join(inbox, job.id .. ".cancelling"), join(inbox, job.id .. ".cancel"), "")
    if not ok then return show(M.texts.write_failed .. tostring(err)) end
    job.cancelling = true
    show(M.texts.cancelling)
  end

  function s.poll()
    local job = s.job
    if not job then return end
    local out = join(job.dir, "jobs", "out")
    local text = read_file(join(out, job.id .. ".status.json"))
    local view = text and json.decode(text)
    if type(view) ~= "table" then
      -- Not picked up yet: say so when the app has gone away meanwhile.
      local line = M.texts.sending
      if M.app_problem(job.dir, host.now()) == M.texts.not_running then line = M.texts.not_running end
      if line ~= job.shown then
        job.shown = line
        show(line)
      end
      return
    end
    local message = type(view.message) == "string" and view.message or ""
    if view.state == "done" then
      local srt = join(out, job.id .. ".srt")
      local placed, perr = host.import_subtitles(srt)
      finish()
      if placed then
        return show(M.texts.placed)
      end
      return show(M.texts.not_placed .. tostring(perr))
    elseif view.state == "failed" then
      finish()
      return show(type(view.error) == "string" and view.error or message)
    elseif view.state == "cancelled" then
      finish()
      return show(message)
    end
    local line = message .. " (" .. percent(view.progress) .. " %)"
    if job.cancelling then line = M.texts.cancelling .. " " .. line end
    if line ~= job.shown then
      job.shown = line
      show(line)
    end
  end

  function s.close()
    host.ui.stop_polling()
  end

  return s
end

------------------------------------------------------------------------------
-- Resolve itself: the timeline, the media pool and the window (UI Manager).

local function resolve_host()
  local resolve_app = resolve or (type(Resolve) == "function" and Resolve())
    or (bmd and bmd.scriptapp and bmd.scriptapp("Resolve"))
  local fusion_app = fu or fusion or (resolve_app and resolve_app:Fusion())
  if not resolve_app or not fusion_app then return nil end
  local host = { getenv = os.getenv, now = os.time }

  local function project()
    local pm = resolve_app:GetProjectManager()
    return pm and pm:GetCurrentProject()
  end

  function host.timeline()
    local p = project()
    local tl = p and p:GetCurrentTimeline()
    if not tl then return nil, M.texts.no_timeline end
    local clips = {}
    for track = 1, tl:GetTrackCount("audio") or 0 do
      local enabled = true
      if tl.GetIsTrackEnabled then enabled = tl:GetIsTrackEnabled("audio", track) ~= false end
      if enabled then
        for _, item in ipairs(tl:GetItemListInTrack("audio", track) or {}) do
          local mpi = item:GetMediaPoolItem()
          local path = mpi and mpi:GetClipProperty("File Path")
          if type(path) == "string" and path ~= "" then
            local left = item:GetLeftOffset() or 0
            clips[#clips + 1] = {
              path = path,
              start = item:GetStart(),
              source_in = left,
              source_out = left + item:GetDuration(),
            }
          end
        end
      end
    end
    return { name = tl:GetName(), fps = tl:GetSetting("timelineFrameRate"), start_frame = tl:GetStartFrame(), clips = clips }
  end

  function host.import_subtitles(path)
    local p = project()
    local tl = p and p:GetCurrentTimeline()
    if not tl then return false, M.texts.no_timeline end
    local pool = p:GetMediaPool()
    local items = pool:ImportMedia({ path })
    if not items or not items[1] then return false, "the caption file could not be imported" end
    tl:AddTrack("subtitle")
    local track = tl:GetTrackCount("subtitle")
    local placed = pool:AppendToTimeline({ { mediaPoolItem = items[1], trackIndex = track, recordFrame = tl:GetStartFrame() } })
    if not placed or not placed[1] then return false, "the captions could not be placed on the timeline" end
    return true
  end

  local ui = fusion_app.UIManager
  local dispatcher = bmd.UIDispatcher(ui)
  local window = dispatcher:AddWindow({
    ID = "OrvekLumetra",
    WindowTitle = "Orvek Lumetra",
    Geometry = { 200, 200, 440, 130 },
  }, ui:VGroup({
    ui:Label({ ID = "Status", Text = M.texts.ready, WordWrap = true }),
    ui:HGroup({
      Weight = 0,
      ui:Button({ ID = "Create", Text = "Create captions" }),
      ui:Button({ ID = "Cancel", Text = "Cancel", Enabled = false }),
    }),
  }))
  local items = window:GetItems()
  local timer = ui:Timer({ ID = "OrvekPoll", Interval = M.poll_ms })

  host.ui = {
    set_status = function(text) items.Status.Text = text end,
    set_busy = function(busy)
      items.Create.Enabled = not busy
      items.Cancel.Enabled = busy
    end,
    start_polling = function() timer:Start() end,
    stop_polling = function() timer:Stop() end,
  }
  host.run = function(session)
    window.On.Create.Clicked = function() session.create() end
    window.On.Cancel.Clicked = function() session.cancel() end
    dispatcher.On.OrvekPoll.Timeout = function() session.poll() end
    window.On.OrvekLumetra.Close = function()
      session.close()
      dispatcher:ExitLoop()
    end
    window:Show()
    dispatcher:RunLoop()
    window:Hide()
  end
  return host
end

local host = ORVEK_LUMETRA_HOST or resolve_host()
if not host then
  print("Orvek Lumetra: run this script from DaVinci Resolve (Workspace > Scripts).")
  return M
end
M.session = M.new_session(host)
if host.run then host.run(M.session) end
return M
