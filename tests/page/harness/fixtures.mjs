// Hand fixtures of the records the native side sends. Every scripted reply
// and payload goes through the replay, so these are read by the native
// readers too (tests/page/harness.test.mjs logs each of them).

export const MEDIA_PATH = "/home/user/Videos/interview.mp4";

export function appInfo(over = {}) {
  return {
    version: "0.2.1",
    service: { port: 49231, info_file: "/home/user/.local/share/ai.orvek.captions/service.json" },
    has_api_key: false,
    account: null,
    offline_engine: false,
    ...over,
  };
}

export function signedInInfo(over = {}) {
  return appInfo({ has_api_key: true, account: { id: "user_1", email: "abebe@example.com" }, ...over });
}

export function entry(over = {}) {
  return {
    id: "job_1a2b",
    path: MEDIA_PATH,
    name: "interview.mp4",
    created: 1767600000,
    state: "done",
    progress: 1,
    message: "",
    phase: "done",
    resumable: false,
    started: true,
    eta_seconds: null,
    error: null,
    audio_seconds: 12.5,
    opened: false,
    ...over,
  };
}

function word(text, start, end, speaker) {
  return speaker === undefined ? { text, start, end } : { text, start, end, speaker };
}

function cue(words, speaker) {
  const c = {
    start: words[0].start,
    end: words[words.length - 1].end,
    lines: [words.map((w) => w.text).join(" ")],
    words,
  };
  if (speaker !== undefined) c.speaker = speaker;
  return c;
}

// Amharic, two speakers, an English translation.
export function done(over = {}) {
  const w = [
    word("ሰላም", 0.4, 0.9, 0),
    word("ለሁላችሁ", 0.95, 1.6, 0),
    word("እንኳን", 2.1, 2.5, 1),
    word("ደህና", 2.55, 2.9, 1),
    word("መጣችሁ", 2.95, 3.6, 1),
  ];
  const cues = [cue(w.slice(0, 2), 0), cue(w.slice(2), 1)];
  const en = [
    { start: 0.4, end: 1.6, lines: ["Hello everyone"], words: [], speaker: 0 },
    { start: 2.1, end: 3.6, lines: ["Welcome"], words: [], speaker: 1 },
  ];
  return {
    id: "job_1a2b",
    path: MEDIA_PATH,
    cues,
    words: w,
    audio_seconds: 12.5,
    approximate_timing: false,
    backend: "cloud",
    reused: false,
    speakers: [
      { id: 0, name: "Abebe" },
      { id: 1, name: "Marta" },
    ],
    language: "am",
    translations: { en },
    ...over,
  };
}

// A long result: `count` cues of two words each, 2 s apart.
export function longDone(count, over = {}) {
  const words = [];
  const cues = [];
  for (let i = 0; i < count; i++) {
    const t = i * 2;
    const pair = [word(`ቃል${i}`, t, t + 0.8), word(`ሁለት${i}`, t + 0.9, t + 1.7)];
    words.push(...pair);
    cues.push(cue(pair));
  }
  return done({ cues, words, speakers: [], translations: {}, audio_seconds: count * 2, ...over });
}

// The editor integrations as the landed Linux build reports them: no Adobe
// application, the two built panel packages, no Resolve.
export function adobeStatus(over = {}) {
  return {
    creative_cloud: false,
    cep_installed: false,
    premiere: null,
    after_effects: null,
    packages: ["orvek-lumetra-aftereffects.zxp", "orvek-lumetra-premiere.ccx"],
    dir: "/opt/orvek-lumetra/resources/adobe",
    ...over,
  };
}

export function resolveStatus(over = {}) {
  return { resolve: false, installed: false, outdated: false, ...over };
}
