// Small helpers of the placeholder page.
"use strict";
window.ui = Object.freeze({
  show(id, text) {
    const el = document.getElementById(id);
    if (el) el.textContent = text;
  },
  quitQuestion(n) {
    return n === 1
      ? "An upload is still in progress. Quit anyway? It continues when you open Orvek Lumetra again."
      : `${n} uploads are still in progress. Quit anyway? They continue when you open Orvek Lumetra again.`;
  },
});
