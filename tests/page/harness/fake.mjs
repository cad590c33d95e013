// The native end as the page's bridge sees it: every command and operation
// the page sends arrives here, is checked against the contract, logged (with
// the page clock's time) and answered from the test's script or the defaults.

import { readFileSync } from "node:fs";
import * as fixtures from "./fixtures.mjs";

export const SITE_ROOT = "https://orvek.example";

// The landed side's refusal texts.
const OPERATION_REFUSED = (name) => `operation ${name} is not allowed`;
const ADDRESS_REFUSED = "opening this address is not allowed";
const SCRIPTABLE_OPS = new Set([
  "dialog.open",
  "dialog.save",
  "dialog.ask",
  "dialog.confirm",
  "opener.open_url",
  "opener.reveal_item_in_dir",
]);

const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

export class Fake {
  constructor({ contract, native, log, deliver, mediaDir }) {
    this.contract = contract;
    this.native = native; // {settings, style, fonts} from orvek_page_tool fixtures
    this.log = log; // replay lines
    this.deliverItems = deliver; // (items) => Promise, the page's _deliver
    this.mediaDir = mediaDir;
    this.calls = []; // {kind, name, args, time}
    this.faults = []; // contract faults, each a text
    this.scripts = new Map(); // name -> [plan...] or plan
    this.settings = clone(native.settings);
    this.jobs = [];
    this.results = new Map(); // job id -> Done
    this.fonts = clone(native.fonts);
    this.allowed = new Set();
    this.pending = new Set(); // promises of replies still running
    this.nextJob = 1;
  }

  // A reply for every call of `name` (a command or an operation); `plan` is
  // {value}, {error}, {bytes}, {none: true}, {refused: text}, any of them with
  // {delay: ms}, or a function (args, call) => plan.
  reply(name, plan) {
    this.scripts.set(name, { always: plan, queue: [] });
    return this;
  }

  // A reply for the next call only; queued replies come before `reply`'s.
  replyOnce(name, plan) {
    if (!this.scripts.has(name)) this.scripts.set(name, { always: undefined, queue: [] });
    this.scripts.get(name).queue.push(plan);
    return this;
  }

  allow(path) {
    this.allowed.add(path);
    this.onAllow?.(path);
  }

  fault(text) {
    this.faults.push(text);
  }

  callsOf(name) {
    return this.calls.filter((c) => c.name === name);
  }

  // One message from the page's bridge: the reply envelope's text.
  async handle(text, time) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return envelope({ error: "invalid bridge message" });
    }
    const { kind, name } = message;
    const args = message.args === undefined ? {} : message.args;
    const call = { kind, name, args, time };
    this.calls.push(call);
    if (kind === "op") return envelope(await this.operation(name, args, call));
    if (message.bytes !== undefined) {
      this.fault(`${name}: a bytes payload`);
      return envelope({ error: `contract: ${name} was sent bytes` });
    }
    const fault = this.contract.checkCall(name, args);
    if (fault) {
      this.fault(fault);
      // The native side would refuse an unknown name the same way.
      if (!this.contract.commands.has(name)) return envelope({ error: `Command ${name} not found` });
      return envelope({ error: `contract: ${fault}` });
    }
    const plan = await this.resolve(name, args, call);
    call.plan = plan; // what it was answered, for steps that wait on it
    this.log({ type: "call", name, args, ...(plan.refused !== undefined ? { refused: true } : {}) });
    if (plan.refused !== undefined) return envelope({ error: plan.refused });
    if (plan.none) return new Promise(() => {});
    if ("value" in plan) {
      // The native side lets the player load the media of every result it opens.
      if (name === "open_job" && typeof plan.value?.path === "string") this.allow(plan.value.path);
      const record = this.contract.replyRecord(name);
      if (record !== "bytes") this.log({ type: "reply", name, value: plan.value === undefined ? null : plan.value });
    }
    const answer = envelope(plan);
    plan.after?.();
    return answer;
  }

  async resolve(name, args, call) {
    const script = this.scripts.get(name);
    let plan;
    if (script && script.queue.length) plan = script.queue.shift();
    else if (script && script.always !== undefined) plan = script.always;
    else plan = this.defaultReply(name, args);
    if (typeof plan === "function") plan = await plan(args, call);
    if (plan === undefined || plan === null) plan = { value: null };
    if (plan.delay) await new Promise((r) => setTimeout(r, plan.delay));
    return plan;
  }

  async operation(name, args, call) {
    if (!SCRIPTABLE_OPS.has(name)) return { error: OPERATION_REFUSED(name) };
    const plan = await this.resolve(name, args, call);
    if (plan.none) return new Promise(() => {});
    return plan;
  }

  // Events the native side sends after a reply, in order.
  emitLater(items) {
    const p = new Promise((r) => setImmediate(r)).then(() => this.deliverItems(items));
    this.pending.add(p);
    p.catch(() => {}).finally(() => this.pending.delete(p));
  }

  event(name, payload) {
    return { event: name, payload };
  }

  entryOpened(id) {
    const e = this.jobs.find((j) => j.id === id);
    if (!e) return null;
    e.opened = true;
    return clone(e);
  }

  defaultReply(name, args) {
    switch (name) {
      case "app_info":
        return { value: fixtures.appInfo() };
      case "get_settings":
        return { value: clone(this.settings) };
      case "save_settings":
        return { value: null, after: () => (this.settings = clone(args.settings)) };
      case "save_style":
        return { value: null, after: () => (this.settings.style = clone(args.style)) };
      case "list_jobs":
        return { value: clone(this.jobs) };
      case "list_fonts":
        return { value: clone(this.fonts) };
      case "font_file": {
        const family = this.fonts.find((f) => f.family === args.family);
        if (!family) return { error: "font not found" };
        const file = args.bold && family.bold ? family.bold : family.regular;
        return { bytes: readFileSync(file) };
      }
      case "transcribe": {
        const id = `job_${(this.nextJob++).toString(16).padStart(4, "0")}`;
        return { value: id, after: () => this.allow(args.path) };
      }
      case "open_job": {
        const done = this.results.get(args.id);
        if (!done) return { error: `no result for ${args.id}` };
        return {
          value: clone(done),
          after: () => {
            this.allow(done.path);
            const e = this.entryOpened(args.id);
            if (e) this.emitLater([this.event("job-update", e)]);
          },
        };
      }
      case "mark_job_opened":
        return {
          value: null,
          after: () => {
            const e = this.entryOpened(args.id);
            if (e) this.emitLater([this.event("job-update", e)]);
          },
        };
      case "cancel_transcribe":
        return {
          value: null,
          after: () =>
            this.emitLater([this.event("job-error", { id: args.id, error: "Cancelled.", cancelled: true })]),
        };
      case "preview_audio": {
        const wav = `${this.mediaDir}/phrase-16000-1.wav`;
        return { value: wav, after: () => this.allow(wav) };
      }
      case "adobe_status":
        return { value: fixtures.adobeStatus() };
      case "resolve_status":
        return { value: fixtures.resolveStatus() };
      case "video_tool_status":
        return { value: { installed: true, supported: true, bytes: 0 } };
      case "dialog.open":
      case "dialog.save":
        return { value: null };
      case "dialog.ask":
      case "dialog.confirm":
        return { value: false };
      case "opener.open_url":
        return typeof args.url === "string" && (args.url === SITE_ROOT || args.url.startsWith(`${SITE_ROOT}/`))
          ? { value: null }
          : { error: ADDRESS_REFUSED };
      case "opener.reveal_item_in_dir":
        return { value: null };
      default:
        break;
    }
    if (this.contract.replyRecord(name) === "ignored") return { value: null };
    this.fault(`${name}: no reply scripted`);
    return { error: `no reply scripted for ${name}` };
  }
}

function envelope(plan) {
  if (plan.error !== undefined) return JSON.stringify({ ok: false, error: String(plan.error) });
  if (plan.bytes !== undefined) return JSON.stringify({ ok: true, bytes: Buffer.from(plan.bytes).toString("base64") });
  return JSON.stringify({ ok: true, value: plan.value === undefined ? null : plan.value });
}
