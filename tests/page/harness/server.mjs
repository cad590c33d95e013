// The page server on 127.0.0.1: the four page files with the window's policy
// (asset origin filled with this server's), and the asset stand-in
// /{token}/{encoded path} for the files the fake has allowed. Every request
// is logged.

import { createServer } from "node:http";
import { randomBytes } from "node:crypto";
import { open, stat } from "node:fs/promises";

export const PAGE_FILES = ["/index.html", "/app.js", "/ui.js", "/style.css"];

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".mp4": "video/mp4",
  ".m4a": "audio/mp4",
  ".wav": "audio/wav",
  ".mp3": "audio/mpeg",
};

function typeOf(path) {
  const dot = path.lastIndexOf(".");
  return TYPES[path.slice(dot)] || "application/octet-stream";
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a size; null for no range,
// "bad" for one that cannot be served.
function parseRange(header, size) {
  if (!header) return null;
  const m = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!m || (m[1] === "" && m[2] === "")) return "bad";
  let start;
  let end;
  if (m[1] === "") {
    start = Math.max(0, size - Number(m[2]));
    end = size - 1;
  } else {
    start = Number(m[1]);
    end = m[2] === "" ? size - 1 : Math.min(Number(m[2]), size - 1);
  }
  if (start >= size || start > end) return "bad";
  return { start, end };
}

export class PageServer {
  constructor({ files, policy }) {
    this.files = files; // path -> Buffer
    this.policy = policy; // with __ORVEK_ASSET_ORIGIN__
    this.token = randomBytes(12).toString("hex");
    this.requests = [];
    this.overrides = null; // path -> Buffer, for fixture pages
    this.allowed = new Set(); // asset paths
  }

  async start() {
    this.server = createServer((req, res) => {
      this.handle(req, res).catch((e) => {
        if (!res.headersSent) res.writeHead(500);
        res.end(String(e));
      });
    });
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.port = this.server.address().port;
    this.origin = `http://127.0.0.1:${this.port}`;
    this.filledPolicy = this.policy.replaceAll("__ORVEK_ASSET_ORIGIN__", this.origin);
  }

  stop() {
    return new Promise((resolve) => {
      this.server.closeAllConnections?.();
      this.server.close(() => resolve());
    });
  }

  async handle(req, res) {
    const url = new URL(req.url, this.origin);
    const entry = { method: req.method, path: url.pathname, range: req.headers.range || null, status: 0 };
    this.requests.push(entry);
    const answer = (status, headers, body) => {
      entry.status = status;
      res.writeHead(status, headers);
      res.end(body);
    };
    const assetPrefix = `/${this.token}/`;
    if (url.pathname.startsWith(assetPrefix)) {
      let path;
      try {
        path = decodeURIComponent(url.pathname.slice(assetPrefix.length));
      } catch {
        return answer(404, {}, "");
      }
      entry.asset = path;
      if (!this.allowed.has(path)) return answer(404, {}, "");
      return this.serveFile(path, req, res, entry);
    }
    // The browser asks for it by itself; nothing to show.
    if (url.pathname === "/favicon.ico") return answer(204, {}, "");
    const source = this.overrides && url.pathname in this.overrides ? this.overrides : null;
    const body = source ? source[url.pathname] : PAGE_FILES.includes(url.pathname) ? this.files[url.pathname] : null;
    if (body == null) return answer(404, {}, "");
    const headers = { "Content-Type": typeOf(url.pathname), "Cache-Control": "no-store" };
    if (url.pathname === "/index.html") headers["Content-Security-Policy"] = this.filledPolicy;
    return answer(200, headers, body);
  }

  async serveFile(path, req, res, entry) {
    let info;
    try {
      info = await stat(path);
    } catch {
      entry.status = 404;
      res.writeHead(404);
      return res.end();
    }
    if (!info.isFile()) {
      entry.status = 404;
      res.writeHead(404);
      return res.end();
    }
    const size = info.size;
    const range = parseRange(req.headers.range, size);
    if (range === "bad") {
      entry.status = 416;
      res.writeHead(416, { "Content-Range": `bytes */${size}` });
      return res.end();
    }
    const start = range ? range.start : 0;
    const end = range ? range.end : size - 1;
    const headers = {
      "Content-Type": typeOf(path),
      "Accept-Ranges": "bytes",
      "Content-Length": String(Math.max(0, end - start + 1)),
      "Cache-Control": "no-store",
    };
    if (range) headers["Content-Range"] = `bytes ${start}-${end}/${size}`;
    entry.status = range ? 206 : 200;
    res.writeHead(entry.status, headers);
    if (req.method === "HEAD" || size === 0) return res.end();
    const handle = await open(path, "r");
    try {
      let at = start;
      while (at <= end) {
        // A fresh buffer each time: the socket may still hold the last one.
        const chunk = Buffer.alloc(64 * 1024);
        const { bytesRead } = await handle.read(chunk, 0, Math.min(chunk.length, end - at + 1), at);
        if (bytesRead === 0) break;
        if (!res.write(chunk.subarray(0, bytesRead))) await new Promise((r) => res.once("drain", r));
        at += bytesRead;
      }
    } catch {
      // The browser dropped the connection (a seek): nothing to answer.
    } finally {
      await handle.close();
      res.end();
    }
  }
}
