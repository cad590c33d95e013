// platform/embed/bundle-app on small module trees made here, the bundles run
// under node: what the build and the page harness get from it.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, "..", "..", "platform", "embed", "bundle-app");
const temp = fs.mkdtempSync(path.join(os.tmpdir(), "orvek-bundle-app-"));
after(() => fs.rmSync(temp, { recursive: true, force: true }));

function tree(files) {
  const dir = fs.mkdtempSync(path.join(temp, "tree-"));
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), `${text}\n`);
  return dir;
}

function bundle(entry, out, cwd = temp) {
  const r = spawnSync(script, [entry, out], { cwd, encoding: "utf8" });
  return { status: r.status, stderr: r.stderr };
}

function runNode(file) {
  const r = spawnSync(process.execPath, [file], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.split("\n").filter(Boolean);
}

// Three modules: start.js imports ui.js and words.js, ui.js imports words.js.
const modules = {
  "words.js": [
    'console.log("run words");',
    'export const hello = "ሰላም";',
    "export let count = 0;",
    "export function bump() { count++; }",
  ].join("\n"),
  "ui.js": [
    'import { hello, bump } from "./words.js";',
    'console.log("run ui");',
    "export function greet() { bump(); return hello; }",
  ].join("\n"),
  "start.js": [
    'import { greet } from "./ui.js";',
    'import { count } from "./words.js";',
    'console.log("run start");',
    "console.log(greet(), count);",
    // Strict as a module is: a stray assignment throws.
    'try { undeclaredName = 1; console.log("sloppy"); } catch (e) { console.log(e.constructor.name); }',
    'console.log(typeof greet === "function" && typeof globalThis.greet);',
  ].join("\n"),
};

test("the modules become one strict script that runs in import order", () => {
  const dir = tree(modules);
  const out = path.join(temp, "out", "app.js");
  const r = bundle(path.join(dir, "start.js"), out);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, "");
  assert.deepEqual(runNode(out), ["run words", "run ui", "run start", "ሰላም 1", "ReferenceError", "undefined"]);
  const text = fs.readFileSync(out, "utf8");
  assert.ok(text.startsWith('"use strict";\n'), text.slice(0, 40));
  assert.ok(text.includes('"ሰላም"'), "the Ethiopic text stays as it is");
  assert.ok(text.includes("function greet() {\n"), "not minified");
  assert.deepEqual(fs.readdirSync(path.dirname(out)), ["app.js"]);

  // The same bytes from any folder, relative or absolute paths: the page
  // harness compares its bundle with the build's.
  const again = path.join(temp, "again.js");
  assert.equal(bundle(path.relative(dir, path.join(dir, "start.js")), again, dir).status, 0);
  assert.ok(fs.readFileSync(again).equals(fs.readFileSync(out)));
});

test("a warning or an error fails the bundle and leaves the last one in place", () => {
  const cases = [
    {
      name: "an import of a name the module does not export",
      change: { "ui.js": 'import { hello, bump, nothing } from "./words.js";\nexport function greet() { bump(); return hello + nothing; }' },
      log: /No matching export in "words\.js" for import "nothing"/,
    },
    {
      name: "a warning",
      change: { "ui.js": 'import { hello, bump } from "./words.js";\nexport function greet() { bump(); return { a: hello, a: 1 }.a; }' },
      log: /\[WARNING\] Duplicate key "a"/,
    },
    {
      name: "a syntax error",
      change: { "words.js": "export const hello = ;" },
      log: /\[ERROR\]/,
    },
    {
      name: "an import of a file that is not there",
      change: { "start.js": 'import { greet } from "./gone.js";\nconsole.log(greet());' },
      log: /Could not resolve "\.\/gone\.js"/,
    },
  ];
  for (const c of cases) {
    const outDir = fs.mkdtempSync(path.join(temp, "out-"));
    const out = path.join(outDir, "app.js");
    fs.writeFileSync(out, "last\n");
    const dir = tree({ ...modules, ...c.change });
    const r = bundle(path.join(dir, "start.js"), out);
    assert.equal(r.status, 1, c.name);
    assert.match(r.stderr, c.log, c.name);
    assert.match(r.stderr, /bundle-app: esbuild failed or warned on /, c.name);
    assert.equal(fs.readFileSync(out, "utf8"), "last\n", c.name);
    assert.deepEqual(fs.readdirSync(outDir), ["app.js"], `${c.name}: no temp file left`);
  }
});
