// The placeholder page: the version, whether the local service runs, and the
// quit question when the window is closed with uploads unfinished.
"use strict";
function show(id, text) {
  const el = document.getElementById(id);
  if (el) el.textContent = text;
}
function quitQuestion(n) {
  return n === 1
    ? "An upload is still in progress. Quit anyway? It continues when you open Orvek Lumetra again."
    : `${n} uploads are still in progress. Quit anyway? They continue when you open Orvek Lumetra again.`;
}
(async () => {
  orvek.listen("confirm-close", async (e) => {
    const yes = await orvek.dialog.ask(quitQuestion(Number(e.payload)), {title: "Orvek Lumetra", kind: "warning"});
    if (yes === true) await orvek.invoke("quit_app", {});
  });
  try {
    const info = await orvek.invoke("app_info", {});
    show("version", `Version ${info.version}`);
    show("service", info.service
      ? `The local service runs on port ${info.service.port}.`
      : "The local service is not running.");
    document.body.dataset.ready = "true";
  } catch (err) {
    show("service", String(err));
  }
})();
