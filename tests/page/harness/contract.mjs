// The window contract as the page must keep it: the generated
// window-contract.json (commands, argument keys and types, events) and
// page-contract.json (keys the page always sends, the record of each reply,
// payload and "value" argument).

import { readFileSync } from "node:fs";

const U32_MAX = 4294967295;

export class Contract {
  constructor(windowContractPath, pageContractPath) {
    const generated = JSON.parse(readFileSync(windowContractPath, "utf8"));
    this.page = JSON.parse(readFileSync(pageContractPath, "utf8"));
    this.commands = new Map(generated.commands.map((c) => [c.name, c]));
    this.events = new Set(generated.events);
  }

  replyRecord(name) {
    return this.page.replies[name];
  }

  payloadRecord(event) {
    return this.page.payloads[event];
  }

  // The first fault of one call's arguments, or null.
  checkCall(name, args) {
    const row = this.commands.get(name);
    if (!row) return `unknown command ${name}`;
    if (args === null || typeof args !== "object" || Array.isArray(args)) {
      return `${name}: the arguments are not an object`;
    }
    const declared = new Map(row.args.map((a) => [a.key, a]));
    for (const key of Object.keys(args)) {
      if (!declared.has(key)) return `${name}: undeclared key ${key}`;
    }
    const always = new Set(this.page.always[name] || []);
    const noNull = new Set(this.page.noNull[name] || []);
    for (const arg of row.args) {
      const present = Object.prototype.hasOwnProperty.call(args, arg.key);
      if (!present) {
        if (!arg.optional) return `${name}: missing required key ${arg.key}`;
        if (always.has(arg.key)) return `${name}: the page always sends ${arg.key}`;
        continue;
      }
      const value = args[arg.key];
      if (value === null) {
        if (arg.optional && !noNull.has(arg.key)) continue;
        if (arg.type === "number") return `${name}: ${arg.key} is null (a NaN or an infinity?) where a number is wanted`;
        return `${name}: ${arg.key} is null`;
      }
      const fault = checkType(arg.type, value);
      if (fault) return `${name}: ${arg.key} ${fault}`;
    }
    return null;
  }
}

function checkType(type, value) {
  switch (type) {
    case "text":
      return typeof value === "string" ? null : `is ${kind(value)}, not text`;
    case "boolean":
      return typeof value === "boolean" ? null : `is ${kind(value)}, not a boolean`;
    case "number":
      return typeof value === "number" && Number.isFinite(value) ? null : `is ${kind(value)}, not a number`;
    case "u32":
      if (typeof value !== "number") return `is ${kind(value)}, not a u32`;
      if (!Number.isInteger(value)) return `is ${value}, a fraction where a u32 is wanted`;
      return value >= 0 && value <= U32_MAX ? null : `is ${value}, out of the u32 range`;
    case "words":
    case "cues":
    case "speakers":
      return Array.isArray(value) ? null : `is ${kind(value)}, not a list`;
    case "translations":
      return value && typeof value === "object" && !Array.isArray(value) ? null : `is ${kind(value)}, not a map`;
    case "value":
      return null;
    default:
      return `has the unknown type ${type}`;
  }
}

function kind(value) {
  if (value === null) return "null";
  if (Array.isArray(value)) return "a list";
  return typeof value;
}
