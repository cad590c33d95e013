// Test page: records what reaches it for the window tests to read.
window.scriptRan = true;
window.got = [];
orvek.listen("tick", (e) => window.got.push(e.payload));
