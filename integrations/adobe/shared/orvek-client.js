// The Orvek Lumetra panels' client: finds the app's data folder, reads its
// service.json (port and token) and jobs/app.json (is the app ready), and
// talks to the app's local job service on 127.0.0.1.
//
// Plain JavaScript without a build step, shared by the CEP panel (After
// Effects, older Premiere Pro), the UXP panel (Premiere Pro 25.6 and later)
// and the tests under node. What differs between them (reading a file,
// sending a request, the system and its folders) comes in as `host`.
(function (root, factory) {
  var api = factory();
  if (typeof module === "object" && module && module.exports) module.exports = api;
  if (root) root.OrvekClient = api;
})(typeof globalThis !== "undefined" ? globalThis : this, function () {
  "use strict";

  var APP_ID = "ai.orvek.captions";
  // The token goes to this address only, never to a host named in a file.
  var SERVICE_HOST = "127.0.0.1";
  // The app rewrites jobs/app.json every 3 s; older than this, it is not running.
  var APP_STATUS_MAX_AGE_S = 15;
  var REQUEST_TIMEOUT_MS = 15000;

  var texts = {
    notRunning: "Orvek Lumetra isn't running. Open it and keep it open while you caption.",
    notAnswering: "Orvek Lumetra isn't answering. Open it (or restart it), then try again.",
    badServiceFile: "Orvek Lumetra's connection file can't be read. Restart Orvek Lumetra, then try again.",
    needsApiKey: "Sign in or enter an API key in Orvek Lumetra, then try again.",
    needsModel:
      "Orvek Lumetra is set to make captions on this computer, which this version can't do. " +
      "Switch it to Cloud mode in its Settings, then try again.",
    notReady: "Orvek Lumetra isn't ready to make captions. Open it to see what it needs.",
    noClips: "There are no audio clips with media files to caption.",
    checking: "Checking Orvek Lumetra…",
    sending: "Sending the audio to Orvek Lumetra…",
    cancelling: "Cancelling…",
  };

  // A failure whose message is shown to the user as it is. `unreachable`:
  // the request got no answer at all.
  class ClientError extends Error {
    constructor(message, status, unreachable) {
      super(message);
      this.name = "ClientError";
      this.status = status === undefined ? null : status;
      this.unreachable = unreachable === true;
    }
  }

  function joinPath(platform, parts) {
    return parts.join(platform === "win32" ? "\\" : "/");
  }

  // The app's own rule for its per-user data folder on each system; null
  // when the folders it needs are unknown.
  function dataDir(host) {
    var env = host.env || function () { return undefined; };
    var home = host.homedir || env("HOME") || "";
    if (host.platform === "win32") {
      var appdata = env("APPDATA") || (home ? home + "\\AppData\\Roaming" : "");
      return appdata ? appdata + "\\" + APP_ID : null;
    }
    if (host.platform === "darwin") {
      return home ? home + "/Library/Application Support/" + APP_ID : null;
    }
    var xdg = env("XDG_DATA_HOME");
    if (xdg && xdg.charAt(0) === "/") return xdg + "/" + APP_ID;
    home = env("HOME") || host.homedir || "";
    return home.charAt(0) === "/" ? home + "/.local/share/" + APP_ID : null;
  }

  function isFiniteNumber(n) {
    return typeof n === "number" && isFinite(n);
  }

  // A job request from the host's clips: each a media file with its place
  // on the timeline and its source range in seconds.
  function newJob(clips, label) {
    var media = [];
    (clips || []).forEach(function (clip) {
      if (!clip || typeof clip.path !== "string" || clip.path === "") return;
      var item = {
        path: clip.path,
        timeline_start: isFiniteNumber(clip.timeline_start) ? clip.timeline_start : 0,
        source_in: isFiniteNumber(clip.source_in) ? clip.source_in : 0,
        source_out: isFiniteNumber(clip.source_out) ? clip.source_out : null,
      };
      media.push(item);
    });
    if (media.length === 0) throw new ClientError(texts.noClips);
    var job = { media: media };
    if (typeof label === "string" && label !== "") job.label = label;
    return job;
  }

  var DEFAULT_STYLE = {
    frame: "landscape",
    position: "bottom",
    margin_pct: 8.0,
    size_pct: 5.0,
    font: "Noto Sans Ethiopic",
    bold: true,
    text_color: "#FFFFFF",
    highlight: "word",
    highlight_color: "#FFD34D",
    stroke_color: "#000000",
    stroke_pct: 8.0,
    box_enabled: false,
    box_color: "#000000",
    box_opacity: 0.6,
  };

  // jobs/style.json over the defaults; a missing or unreadable file, or a
  // value of the wrong type, leaves the default.
  function readStyle(text) {
    var style = {};
    var parsed = null;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch (e) {
      parsed = null;
    }
    Object.keys(DEFAULT_STYLE).forEach(function (key) {
      var value = parsed && typeof parsed === "object" ? parsed[key] : undefined;
      var fallback = DEFAULT_STYLE[key];
      var fits = typeof value === typeof fallback && (typeof value !== "number" || isFinite(value));
      style[key] = fits ? value : fallback;
    });
    return style;
  }

  function visibleAscii(text) {
    return /^[\x21-\x7e]+$/.test(text);
  }

  function errorText(answer) {
    var body = typeof answer.body === "string" ? answer.body : "";
    if (/^application\/json/i.test(answer.contentType || "")) {
      try {
        var parsed = JSON.parse(body);
        if (parsed && typeof parsed.error === "string") return parsed.error;
      } catch (e) {
        // not the service's error body: show the text itself
      }
    }
    body = body.trim();
    return body !== "" ? body : "Orvek Lumetra answered with status " + answer.status + ".";
  }

  function createClient(host) {
    var now = host.now || function () { return Date.now(); };
    var sleep =
      host.sleep ||
      function (ms) {
        return new Promise(function (resolve) { setTimeout(resolve, ms); });
      };

    function folder() {
      var dir = dataDir(host);
      if (!dir) throw new ClientError(texts.notRunning);
      return dir;
    }

    function file(parts) {
      return joinPath(host.platform, [folder()].concat(parts));
    }

    // Why the app can't take a job now, or null when it can.
    async function appProblem() {
      var text = await host.readText(file(["jobs", "app.json"]));
      var status = null;
      try {
        status = text ? JSON.parse(text) : null;
      } catch (e) {
        status = null;
      }
      if (!status || !isFiniteNumber(status.updated)) return texts.notRunning;
      if (now() / 1000 - status.updated > APP_STATUS_MAX_AGE_S) return texts.notRunning;
      if (status.needs === "api_key") return texts.needsApiKey;
      if (status.needs === "model") return texts.needsModel;
      if (status.ready !== true) return texts.notReady;
      return null;
    }

    async function connection() {
      var text = await host.readText(file(["service.json"]));
      if (text === null || text === undefined) throw new ClientError(texts.notRunning);
      var info;
      try {
        info = JSON.parse(text);
      } catch (e) {
        throw new ClientError(texts.badServiceFile);
      }
      var port = info && info.port;
      var token = info && info.token;
      if (!Number.isInteger(port) || port < 1 || port > 65535 || typeof token !== "string" || !visibleAscii(token)) {
        throw new ClientError(texts.badServiceFile);
      }
      return { base: "http://" + SERVICE_HOST + ":" + port, token: token };
    }

    async function call(method, path, body) {
      var c = await connection();
      var headers = { Authorization: "Bearer " + c.token };
      if (body !== undefined) headers["Content-Type"] = "application/json";
      var answer;
      try {
        answer = await host.request({
          method: method,
          url: c.base + path,
          headers: headers,
          body: body === undefined ? undefined : JSON.stringify(body),
          timeoutMs: REQUEST_TIMEOUT_MS,
        });
      } catch (e) {
        throw new ClientError(texts.notAnswering, null, true);
      }
      if (answer.status < 200 || answer.status > 299) throw new ClientError(errorText(answer), answer.status);
      return answer;
    }

    async function callJson(method, path, body) {
      var answer = await call(method, path, body);
      try {
        return JSON.parse(answer.body);
      } catch (e) {
        throw new ClientError(texts.notAnswering);
      }
    }

    function jobPath(id) {
      return "/v1/jobs/" + encodeURIComponent(id);
    }

    // The folder queue, for hosts whose sandbox refuses the local network:
    // a request file in jobs/inbox, the status and captions in jobs/out.
    // Every file goes in under a name the queue ignores and is then renamed,
    // so the queue never reads one half-written.
    var folderQueue = {
      available: typeof host.writeText === "function" && typeof host.rename === "function",
      submit: async function (job) {
        var id = folderJobId();
        var inbox = file(["jobs", "inbox"]);
        await putFile(inbox, id, ".json", JSON.stringify(job));
        return id;
      },
      // The job's status view, or null while the queue has not written one.
      job: async function (id) {
        var text = await host.readText(file(["jobs", "out", id + ".status.json"]));
        try {
          return text ? JSON.parse(text) : null;
        } catch (e) {
          return null;
        }
      },
      cancel: function (id) {
        return putFile(file(["jobs", "inbox"]), id, ".cancel", "");
      },
      result: async function (id, format) {
        var text = await host.readText(file(["jobs", "out", id + "." + (format || "json")]));
        if (text === null || text === undefined) throw new ClientError(texts.notAnswering);
        return text;
      },
      // Takes back a request the queue has not picked up.
      withdraw: async function (id) {
        if (typeof host.remove === "function") await host.remove(file(["jobs", "inbox", id + ".json"]));
      },
    };

    async function putFile(folderPath, id, extension, text) {
      var temporary = joinPath(host.platform, [folderPath, id + ".writing"]);
      try {
        await host.writeText(temporary, text);
        await host.rename(temporary, joinPath(host.platform, [folderPath, id + extension]));
      } catch (e) {
        if (typeof host.remove === "function") await host.remove(temporary);
        throw new ClientError(texts.notAnswering);
      }
    }

    return {
      dataDir: function () { return dataDir(host); },
      appProblem: appProblem,
      connection: connection,
      status: function () { return callJson("GET", "/v1/status"); },
      submit: function (job) { return callJson("POST", "/v1/jobs", job); },
      job: function (id) { return callJson("GET", jobPath(id)); },
      cancel: function (id) { return callJson("DELETE", jobPath(id)); },
      result: async function (id, format) {
        var answer = await call("GET", jobPath(id) + "/result?format=" + encodeURIComponent(format || "json"));
        return answer.body;
      },
      style: async function () {
        var text = null;
        try {
          text = await host.readText(file(["jobs", "style.json"]));
        } catch (e) {
          text = null;
        }
        return readStyle(text);
      },
      folder: folderQueue,
      sleep: sleep,
    };
  }

  var ID_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

  // "panel_" + Unix time + "_" + 12 random letters and digits: within the
  // queue's id rule (8 to 64 of A-Z a-z 0-9 - _).
  function folderJobId() {
    var bytes = new Uint8Array(12);
    if (typeof crypto !== "undefined" && crypto.getRandomValues) crypto.getRandomValues(bytes);
    else for (var i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
    var tail = "";
    for (var j = 0; j < bytes.length; j++) tail += ID_CHARS.charAt(bytes[j] % ID_CHARS.length);
    return "panel_" + Math.floor(Date.now() / 1000) + "_" + tail;
  }

  // The job's way through the HTTP service, or through the folder queue once
  // the service could not be reached at all while the app runs.
  function httpChannel(client) {
    return {
      submit: function (job) { return client.submit(job); },
      job: function (id) { return client.job(id); },
      cancel: function (id) { return client.cancel(id); },
      result: function (id, format) { return client.result(id, format); },
    };
  }

  function folderChannel(client, waitMs) {
    var queue = client.folder;
    var firstSeen = null;
    var started = 0;
    return {
      submit: async function (job) {
        var id = await queue.submit(job);
        started = Date.now();
        return { id: id, state: "queued", progress: 0, message: texts.sending };
      },
      job: async function (id) {
        var view = await queue.job(id);
        if (view) {
          firstSeen = firstSeen || view;
          return view;
        }
        // The queue looks every 400 ms; no status by now means no queue.
        if (!firstSeen && Date.now() - started > waitMs) {
          await queue.withdraw(id);
          throw new ClientError(texts.notAnswering);
        }
        return { id: id, state: "queued", progress: 0, message: texts.sending };
      },
      cancel: async function (id) {
        await queue.cancel(id);
        return (await queue.job(id)) || { id: id, state: "queued", progress: 0, message: texts.cancelling };
      },
      result: function (id, format) { return queue.result(id, format); },
    };
  }

  function percent(progress) {
    if (!isFiniteNumber(progress)) return 0;
    return Math.round(Math.min(1, Math.max(0, progress)) * 100);
  }

  // One "Create captions" from start to end. `media` is the host's clips
  // ({label, clips}); `place` puts the finished captions into the host and
  // returns the sentence to show; `ui.status` shows a line; `cancelRequested`
  // says whether the user pressed Cancel. Resolves with the job's last view
  // (null when no job was made).
  async function runJob(client, options) {
    var ui = options.ui;
    var interval = options.pollMs || 1000;
    try {
      ui.status(texts.checking);
      var problem = await client.appProblem();
      if (problem) {
        ui.status(problem);
        return null;
      }
      var media = await options.media();
      var job = newJob(media.clips, media.label);
      ui.status(texts.sending);
      var channel = httpChannel(client);
      var view;
      try {
        view = await channel.submit(job);
      } catch (e) {
        if (!(e instanceof ClientError) || !e.unreachable || !client.folder.available) throw e;
        channel = folderChannel(client, options.folderWaitMs || 10000);
        view = await channel.submit(job);
      }
      var cancelSent = false;
      for (;;) {
        if (view.state === "done" || view.state === "failed" || view.state === "cancelled") break;
        if (!cancelSent && options.cancelRequested && options.cancelRequested()) {
          cancelSent = true;
          view = await channel.cancel(view.id);
          continue;
        }
        ui.status((cancelSent ? texts.cancelling + " " : "") + view.message + " (" + percent(view.progress) + " %)");
        await client.sleep(interval);
        view = await channel.job(view.id);
      }
      if (view.state === "done") {
        var captions = await channel.result(view.id, options.format || "srt");
        var style = await client.style();
        ui.status(await options.place({ id: view.id, view: view, captions: captions, style: style }));
      } else if (view.state === "failed") {
        ui.status(typeof view.error === "string" ? view.error : view.message);
      } else {
        ui.status(view.message);
      }
      return view;
    } catch (e) {
      ui.status(e instanceof ClientError ? e.message : String((e && e.message) || e));
      return null;
    }
  }

  // Requests through node's http module (CEP with node enabled, tests).
  function nodeTransport(http) {
    return function (req) {
      return new Promise(function (resolve, reject) {
        var headers = Object.assign({}, req.headers);
        if (req.body !== undefined) headers["Content-Length"] = Buffer.byteLength(req.body);
        var r = http.request(req.url, { method: req.method, headers: headers }, function (res) {
          var chunks = [];
          res.on("data", function (c) { chunks.push(c); });
          res.on("end", function () {
            resolve({
              status: res.statusCode,
              contentType: res.headers["content-type"] || "",
              body: Buffer.concat(chunks).toString("utf8"),
            });
          });
          res.on("error", reject);
        });
        r.setTimeout(req.timeoutMs || REQUEST_TIMEOUT_MS, function () {
          r.destroy(new Error("timed out"));
        });
        r.on("error", reject);
        r.end(req.body);
      });
    };
  }

  // Requests through fetch (UXP).
  function fetchTransport(fetchFn) {
    return async function (req) {
      var options = { method: req.method, headers: req.headers, body: req.body };
      var timer = null;
      if (typeof AbortController !== "undefined") {
        var abort = new AbortController();
        options.signal = abort.signal;
        timer = setTimeout(function () { abort.abort(); }, req.timeoutMs || REQUEST_TIMEOUT_MS);
      }
      try {
        var response = await fetchFn(req.url, options);
        return {
          status: response.status,
          contentType: response.headers.get("content-type") || "",
          body: await response.text(),
        };
      } finally {
        if (timer !== null) clearTimeout(timer);
      }
    };
  }

  // Whole text files through node's fs; null when a file can't be read.
  function nodeFiles(fs) {
    return function (path) {
      return new Promise(function (resolve) {
        fs.readFile(path, "utf8", function (err, text) {
          resolve(err ? null : text);
        });
      });
    };
  }

  // Writing, renaming and removing through node's fs (the folder queue).
  function nodeWriter(fs) {
    return {
      writeText: function (path, text) { return fs.promises.writeFile(path, text, "utf8"); },
      rename: function (from, to) { return fs.promises.rename(from, to); },
      remove: function (path) { return fs.promises.rm(path, { force: true }).catch(function () {}); },
    };
  }

  // The panel's Create and Cancel buttons and its status line, over a job of
  // {media, place, format} (the host's side of runJob).
  function wireButtons(client, page, job) {
    var cancelRequested = false;
    page.create.addEventListener("click", async function () {
      page.create.disabled = true;
      page.cancel.disabled = false;
      cancelRequested = false;
      await runJob(client, {
        ui: { status: function (text) { page.status.textContent = text; } },
        media: job.media,
        place: job.place,
        format: job.format,
        cancelRequested: function () { return cancelRequested; },
      });
      page.create.disabled = false;
      page.cancel.disabled = true;
    });
    page.cancel.addEventListener("click", function () {
      cancelRequested = true;
      page.cancel.disabled = true;
      page.status.textContent = texts.cancelling;
    });
  }

  return {
    APP_ID: APP_ID,
    SERVICE_HOST: SERVICE_HOST,
    DEFAULT_STYLE: DEFAULT_STYLE,
    texts: texts,
    ClientError: ClientError,
    dataDir: dataDir,
    newJob: newJob,
    readStyle: readStyle,
    createClient: createClient,
    runJob: runJob,
    percent: percent,
    nodeTransport: nodeTransport,
    fetchTransport: fetchTransport,
    nodeFiles: nodeFiles,
    nodeWriter: nodeWriter,
    wireButtons: wireButtons,
  };
});
