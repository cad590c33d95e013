// scripts/check-page-layers on module trees made here: a clean tree passes,
// each fault fails with its own line and no other.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, "..", "..", "scripts", "check-page-layers");
const temp = fs.mkdtempSync(path.join(os.tmpdir(), "orvek-page-layers-"));
after(() => fs.rmSync(temp, { recursive: true, force: true }));

// A tree that keeps every rule; imports inside text, comments, templates and
// regular expressions must not count, and the import forms all must.
function cleanTree() {
  return {
    "shared.js": [
      "// import {x} from \"./nope.js\";",
      "/* import \"./nope.js\"; */",
      "export const word = 'import \"./nope.js\"';",
      "export const tpl = (a) => `import ${a ? `{${a}}` : \"\"} from \"./nope.js\"`;",
      "export const re = /import(\"x\")|'/g;",
      "export const obj = { import: 1, export: 2 };",
      "export function load(m) { return m.import(\"./nope.js\"); }",
    ].join("\n"),
    "fonts.js": 'import {word} from "./shared.js";\nexport const fonts = [word];',
    "integrations.js": "import * as shared from './shared.js';\nexport const adobe = shared.obj;",
    "layout.js": 'import {\n  fonts,\n} from "./fonts.js";\nimport "./integrations.js";\nexport const box = fonts;',
    "style.js": 'export {box as styledBox} from "./layout.js";\nexport * from "./shared.js";',
    "preview.js": 'import {styledBox} from "./style.js"\nexport const paint = () => styledBox',
    "speakers.js": 'import {paint} from "./preview.js";\nexport let names = [paint];',
    "cues.js": 'import {names} from "./speakers.js";\nexport const cues = names;',
    "exports.js": 'import {cues} from "./cues.js";\nexport {cues as exported};',
    "langs.js": 'import {cues} from "./cues.js";\nexport const langs = cues;',
    "jobs.js": 'import {exported} from "./exports.js";\nimport {langs} from "./langs.js";\nexport const jobs = [exported, langs];',
    "shell.js": 'import {jobs} from "./jobs.js";\nexport const shell = jobs;',
    "settings.js": 'import {shell} from "./shell.js";\nexport const settings = shell;',
    "signin.js": 'import {settings} from "./settings.js";\nexport const signin = settings;',
    "start.js": 'import {signin} from "./signin.js";\nsignin;',
  };
}

function run(files) {
  const dir = fs.mkdtempSync(path.join(temp, "tree-"));
  for (const [name, text] of Object.entries(files)) {
    if (text !== null) fs.writeFileSync(path.join(dir, name), `${text}\n`);
  }
  const r = spawnSync(process.execPath, [script, dir], { encoding: "utf8" });
  return { status: r.status, lines: r.stdout.split("\n").filter(Boolean), stderr: r.stderr, dir };
}

test("a tree that keeps the floors passes", () => {
  const r = run(cleanTree());
  assert.deepEqual(r.lines, ["check-page-layers: ok"], r.stderr);
  assert.equal(r.status, 0);
});

test("each fault fails with its own line", () => {
  const cases = [
    {
      name: "an import up the floors",
      change: {
        "langs.js": 'import {word} from "./shared.js";\nexport const langs = [word];',
        "speakers.js": 'import {paint} from "./preview.js";\nimport {langs} from "./langs.js";\nexport let names = [paint, langs];',
      },
      want: ["speakers.js:2 (floor 6) imports langs.js (floor 8): the import runs up"],
    },
    {
      name: "an import on the same floor",
      change: { "langs.js": 'import {exported} from "./exports.js";\nexport const langs = exported;' },
      want: ["langs.js:1 (floor 8) imports exports.js (floor 8): the import runs up"],
    },
    {
      name: "a cycle",
      change: {
        "layout.js": 'import "./integrations.js";\nimport {\n  fonts,\n} from "./fonts.js";\nimport {paint} from "./preview.js";\nexport const box = [fonts, paint];',
      },
      want: [
        "layout.js:5 (floor 3) imports preview.js (floor 5): the import runs up",
        "a cycle: layout.js -> preview.js -> style.js -> layout.js",
      ],
    },
    {
      name: "a file nothing reaches",
      change: { "jobs.js": 'import {exported} from "./exports.js";\nexport const jobs = [exported];' },
      want: ["langs.js is not reached from start.js"],
    },
    {
      name: "an import of a file that does not exist",
      change: { "fonts.js": 'import {word} from "./shared.js";\nimport {x} from "./nope.js";\nexport const fonts = [word, x];' },
      want: ['fonts.js:2 imports "./nope.js", which does not exist'],
    },
    {
      name: "imports of what is not a sibling",
      change: {
        "fonts.js": 'import {word} from "../shared.js";\nimport x from "lodash";\nimport {y} from "./sub/y.js";\nexport const fonts = [word, x, y];',
      },
      // shared.js is still reached through integrations.js.
      want: [
        'fonts.js:1 imports "../shared.js": only a sibling "./name.js" may be imported',
        'fonts.js:2 imports "lodash": only a sibling "./name.js" may be imported',
        'fonts.js:3 imports "./sub/y.js": only a sibling "./name.js" may be imported',
      ],
    },
    {
      name: "an import at run time",
      change: { "cues.js": 'import {names} from "./speakers.js";\nexport const cues = names;\nexport const later = () => import("./shared.js");' },
      want: ["cues.js:3 imports at run time (import()): import statically instead"],
    },
    {
      name: "a file with no floor",
      change: {
        "extra.js": "export const extra = 1;",
        "start.js": 'import {signin} from "./signin.js";\nimport "./extra.js";\nsignin;',
      },
      want: ["extra.js has no floor in scripts/check-page-layers"],
    },
    {
      name: "a floor's file missing",
      change: {
        "speakers.js": null,
        "cues.js": 'import {paint} from "./preview.js";\nexport const cues = [paint];',
      },
      want: ["the floor table names speakers.js, which is not in {dir}"],
    },
    {
      name: "the entry imported",
      change: { "signin.js": 'import {settings} from "./settings.js";\nimport "./start.js";\nexport const signin = settings;' },
      want: ["signin.js:2 imports start.js, the entry, which nothing imports", "a cycle: signin.js -> start.js -> signin.js"],
    },
  ];
  for (const c of cases) {
    const r = run({ ...cleanTree(), ...c.change });
    const want = c.want.map((w) => `check-page-layers: ${w.replace("{dir}", r.dir)}`);
    assert.deepEqual([...r.lines].sort(), [...want].sort(), `${c.name}: ${r.stderr}`);
    assert.equal(r.status, 1, c.name);
  }
});
