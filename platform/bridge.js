// The page's one way to the native side: commands with replies, events,
// drops, framework operations and asset addresses; then the dialog,
// notification and opener plugin scripts. Runs at document start in
// the top frame of the application's own pages only. "__ORVEK_ASSET_PORT__"
// and "__ORVEK_ASSET_TOKEN__" are replaced when the window starts.
(() => {
  "use strict";
  if (window.orvek) return;

  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvek;
  const assetBase = "http://127.0.0.1:__ORVEK_ASSET_PORT__/__ORVEK_ASSET_TOKEN__/";
  const listeners = new Map();
  const dropHandlers = new Set();
  const closeHandlers = new Set();

  function toBase64(data) {
    const bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
                                              : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function fromBase64(text) {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  }

  // Replies are {ok: true, value}, {ok: true, bytes} or {ok: false, error};
  // a failure rejects with the plain text.
  function send(kind, name, args) {
    const message = {kind, name};
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      message.bytes = toBase64(args);
    } else {
      message.args = args === undefined ? {} : args;
    }
    let text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (!channel) return Promise.reject("the native side is not reachable");
    return Promise.resolve(channel.postMessage(text)).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return "bytes" in answer ? fromBase64(answer.bytes) : answer.value;
      throw answer.error;
    });
  }

  function invoke(name, args) {
    return send("command", name, args);
  }

  function addTo(set, fn) {
    set.add(fn);
    return () => { set.delete(fn); };
  }

  // Handlers get {event, payload}.
  function listen(name, fn) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    return addTo(listeners.get(name), fn);
  }

  // Handlers get {type: "enter" | "over" | "leave" | "drop", paths}.
  function onDragDrop(fn) {
    return addTo(dropHandlers, fn);
  }

  // Handlers run before the window closes; a returned promise is awaited.
  // One that gives "keep-open" keeps the window open: the page then asks
  // and quits by itself. They get {ending}: true when the program ends
  // whatever they answer (the desktop session ends), so nothing may wait for
  // the user.
  function onBeforeClose(fn) {
    return addTo(closeHandlers, fn);
  }

  // The window's close marker (a key no keyboard sends) is for the window
  // alone: no page script sees it, and it stays unhandled, so that WebKit
  // gives it back to the window once it has been dispatched here. Every key
  // event is counted, and a key released here whose press never came was
  // taken by the input method (a dead key, a Compose sequence), which then
  // takes every press, the marker too, until something comes of it. The
  // window asks for both when its marker is late.
  let keyEvents = 0;
  let pressTaken = false;
  const down = new Set();
  const hideMarker = (e) => {
    keyEvents++;
    if (e.type === "keydown") {
      down.add(e.code);
      pressTaken = false;
    } else if (e.type === "keyup") {
      if (!down.delete(e.code)) pressTaken = true;
    }
    if (e.key === "Hyper" && e.code === "Unidentified") e.stopImmediatePropagation();
  };
  for (const type of ["keydown", "keypress", "keyup"]) window.addEventListener(type, hideMarker, true);
  window.addEventListener("input", () => { pressTaken = false; }, true);

  function callEach(handlers, value) {
    for (const fn of Array.from(handlers)) {
      try {
        fn(value);
      } catch (e) {
        console.error(e);
      }
    }
  }

  // The native side's one entry: a JSON array of {event, payload},
  // {drop: {type, paths}} and {beforeClose: true, ending} items, in order (the
  // window sends beforeClose once every key it took before the close has
  // been dispatched here). Returns a promise that settles when the
  // before-close handlers have: to "keep-open" when one of them gave it,
  // else to their number.
  function _deliver(text) {
    const waits = [];
    for (const item of JSON.parse(text)) {
      if ("event" in item) {
        const set = listeners.get(item.event);
        if (set) callEach(set, {event: item.event, payload: item.payload});
      } else if ("drop" in item) {
        callEach(dropHandlers, {type: item.drop.type, paths: item.drop.paths || []});
      } else if (item.beforeClose) {
        const close = Object.freeze({ending: item.ending === true});
        for (const fn of Array.from(closeHandlers)) {
          waits.push(Promise.resolve().then(() => fn(close)).catch((e) => console.error(e)));
        }
      }
    }
    return Promise.all(waits).then((results) => (results.includes("keep-open") ? "keep-open" : waits.length));
  }

  // Framework operations; the native side allows only those it registers.
  const withOptions = (name) => (options) => send("op", name, options === undefined ? {} : options);
  const question = (name) => (message, options) =>
    send("op", name, {message: String(message), options: options === undefined ? {} : options});
  const dialog = Object.freeze({
    open: withOptions("dialog.open"),
    save: withOptions("dialog.save"),
    ask: question("dialog.ask"),
    confirm: question("dialog.confirm"),
    message: question("dialog.message"),
  });
  const opener = Object.freeze({
    openUrl: (url) => send("op", "opener.open_url", {url}),
    revealItemInDir: (path) => send("op", "opener.reveal_item_in_dir", {path}),
  });

  function assetUrl(path) {
    return assetBase + encodeURIComponent(path);
  }

  Object.defineProperty(window, "orvek", {
    value: Object.freeze({invoke, listen, onDragDrop, dialog, opener, assetUrl, onBeforeClose, _deliver,
                          _keys: () => ({events: keyEvents, pressTaken})}),
    enumerable: true,
  });

  // Plugin scripts. Dialogs: the page's confirm asks the native yes/no
  // question and answers with a promise (a failed question is no); alert
  // shows nothing.
  const replace = (name, value) =>
    Object.defineProperty(window, name, {value, writable: true, configurable: true, enumerable: false});
  replace("confirm", (message) =>
    dialog.confirm(message === undefined ? "" : message).then((yes) => yes === true, () => false));
  replace("alert", () => {});

  // Notifications are the native side's: the page's are denied from the
  // start and show nothing.
  class Notification extends EventTarget {
    constructor(title, options) {
      super();
      this.title = String(title);
      this.body = options && options.body !== undefined ? String(options.body) : "";
    }
    static get permission() { return "denied"; }
    static requestPermission(callback) {
      if (typeof callback === "function") callback("denied");
      return Promise.resolve("denied");
    }
    close() {}
  }
  replace("Notification", Notification);

  // Opener: a link meant for a new window (target "_blank", or Ctrl or
  // Shift held) goes to the default browser. The native side refuses
  // addresses outside the maker's site; nobody waits for the answer.
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.composedPath().find((el) => el instanceof Element && (el.localName === "a" || el.localName === "area"));
    if (!link) return;
    const href = typeof link.href === "string" ? link.href : link.href && link.href.baseVal;
    if (!href) return;
    if (!(link.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(href, document.baseURI);
    } catch (_) {
      return;
    }
    if (["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) {
      e.preventDefault();
      opener.openUrl(url.href).catch(() => {});
    }
  });
})();
