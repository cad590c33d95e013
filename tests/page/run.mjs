// Runs every page test of tests/page/*.test.mjs in this one process, so the
// whole suite shares one browser (`node --test` would start one per file).
// Each area adds its own file; nothing here names them.

import { after } from "node:test";
import { readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { closeHarness } from "./harness/index.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const only = process.env.PAGE_TESTS ? new RegExp(process.env.PAGE_TESTS) : null;
// PAGE_SHARD=I/N: every Nth file from the Ith on, in name order (ctest runs
// the suite in shards, each with a browser of its own).
const [shard, shards] = (process.env.PAGE_SHARD || "0/1").split("/").map(Number);
if (!(shards >= 1 && shard >= 0 && shard < shards)) throw new Error(`bad PAGE_SHARD ${process.env.PAGE_SHARD}`);

after(() => closeHarness());

const names = readdirSync(here).filter((n) => n.endsWith(".test.mjs")).sort();
for (const [index, name] of names.entries()) {
  if (index % shards !== shard || (only && !only.test(name))) continue;
  await import(pathToFileURL(join(here, name)).href);
}
