// Control library core: the variable tree of one instance link and the
// common base of linked controls. A linked control names one or more
// variables (dotted paths into the instance's JSON state) in data
// attributes; the link feeds it every change of those variables.
(function (global) {
  "use strict";

  const vd = (global.vd = global.vd || {});

  // The value at a dotted path of a JSON tree, or undefined.
  vd.lookup = function (tree, path) {
    if (!path) return undefined;
    let node = tree;
    for (const key of path.split(".")) {
      if (node === null || typeof node !== "object" || !(key in node)) return undefined;
      node = node[key];
    }
    return node;
  };

  // A JSON object that holds `value` at the dotted `path`.
  vd.nest = function (path, value) {
    const keys = path.split(".");
    let out = value;
    for (let i = keys.length - 1; i >= 0; --i) out = { [keys[i]]: out };
    return out;
  };

  // Merges `diff` into `tree` (objects member by member, anything else
  // replaced); returns `tree`.
  vd.merge = function (tree, diff) {
    for (const key of Object.keys(diff)) {
      const value = diff[key];
      if (value !== null && typeof value === "object" && !Array.isArray(value) &&
          tree[key] !== null && typeof tree[key] === "object" && !Array.isArray(tree[key])) {
        vd.merge(tree[key], value);
      } else {
        tree[key] = value;
      }
    }
    return tree;
  };

  // True when `diff` touches `path` (the path or one of its parents or
  // children is a member of the diff).
  vd.touches = function (diff, path) {
    if (!path) return false;
    let node = diff;
    for (const key of path.split(".")) {
      if (node === null || typeof node !== "object" || Array.isArray(node)) return true;
      if (!(key in node)) return false;
      node = node[key];
    }
    return true;
  };

  // A plain text (an error from the host) as HTML: escaped, its line
  // breaks as "<br>".
  vd.textHTML = function (text) {
    const div = document.createElement("div");
    div.textContent = text === undefined || text === null ? "" : String(text);
    return div.innerHTML.replace(/\n/g, "<br>");
  };

  vd.truthy = function (value) {
    return value === true || value === 1 || value === "true";
  };

  // Base of every linked control: `element` carries the markup, `link`
  // (an InstanceLink) reads and writes the instance's variables.
  class LinkedControl {
    constructor(element, link) {
      this.element = element;
      this.link = link;
      this.variable = element.dataset.variable || "";
      element.vdControl = this;
    }
    // Variables this control shows; a change of any of them calls update.
    variables() {
      return [this.variable];
    }
    // Called with the whole tree; `diff` is what changed (null: all).
    refresh(tree, diff) {
      if (diff && !this.variables().some((v) => vd.touches(diff, v))) return;
      this.update(tree);
    }
    update() {}
    set(value) {
      return this.link.set(this.variable, value);
    }
    enable(on) {
      this.element.classList.toggle("vd-disabled", !on);
      if ("disabled" in this.element) this.element.disabled = !on;
    }
  }
  vd.LinkedControl = LinkedControl;

  // Control classes by markup class, filled by the other files.
  vd.kinds = {};

  // Builds the control of every linked element below `root`.
  vd.bindAll = function (root, link) {
    const controls = [];
    for (const [cls, Kind] of Object.entries(vd.kinds)) {
      for (const element of root.querySelectorAll("." + cls)) {
        if (!element.vdControl) controls.push(new Kind(element, link));
      }
    }
    return controls;
  };
})(window);
