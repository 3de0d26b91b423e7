// Text read-out bound to one variable.
(function (vd) {
  "use strict";
  class TextControl extends vd.LinkedControl {
    update(tree) {
      const value = vd.lookup(tree, this.variable);
      this.element.textContent = value === undefined || value === null ? "" : String(value);
    }
  }
  vd.TextControl = TextControl;
  vd.kinds["vd-text"] = TextControl;
})(window.vd);
