// Runs the page benchmarks in this one process, one after the other, on one
// browser, and closes it at the end: each file alone would leave its browser
// running, so the process would never end.

import { after } from "node:test";

import { closeHarness } from "../../tests/page/harness/index.mjs";

after(() => closeHarness());

await import("./open.mjs");
await import("./paint.mjs");
