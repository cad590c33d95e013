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

after(() => closeHarness());

for (const name of readdirSync(here).filter((n) => n.endsWith(".test.mjs")).sort()) {
  if (only && !only.test(name)) continue;
  await import(pathToFileURL(join(here, name)).href);
}
