// Runs in the page, at the end of the test bundle: every module's exports
// become read-only names on globalThis, so the tests' evaluate calls reach
// them by name. The getter reads the live binding; an assignment throws, as
// the module's own code would never see it.

// modules: [file name, namespace object] pairs.
export function expose(modules) {
  const owners = new Map();
  const problems = [];
  for (const [file, ns] of modules) {
    for (const name of Object.keys(ns)) {
      if (name === "default") {
        problems.push(`${file} has a default export or is no module: the page's modules export by name`);
      } else if (owners.has(name)) {
        problems.push(`${name} is exported by both ${owners.get(name)} and ${file}`);
      } else if (Object.prototype.hasOwnProperty.call(globalThis, name)) {
        // Elements' ids are named on the window's prototype chain, not on
        // the window itself; a name defined here shadows them as a global
        // declaration did.
        problems.push(`${file} exports ${name}, a name the page already has on globalThis`);
      } else {
        owners.set(name, file);
        Object.defineProperty(globalThis, name, {
          get: () => ns[name],
          set() {
            throw new TypeError(`${name} belongs to ${file}: call its functions instead`);
          },
          configurable: false,
        });
      }
    }
  }
  if (problems.length) throw new Error(`the test bundle cannot name every export: ${problems.join("; ")}`);
}
