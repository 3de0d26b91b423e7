// On/off button bound to a boolean variable: shows data-on while the
// variable is on and data-off otherwise, and sets the opposite value when
// clicked. The button looks pressed while the variable is on; data-invert
// swaps that sense (a button that lights up while its function is off).
(function (vd) {
  "use strict";
  class OnOffControl extends vd.LinkedControl {
    constructor(element, link) {
      super(element, link);
      this.invert = element.dataset.invert === "1";
      this.value = undefined;
      element.addEventListener("click", () => {
        if (this.value === undefined || this.element.classList.contains("vd-disabled")) return;
        this.set(!this.value).catch((error) => vd.messageBox(vd.textHTML(error), "Error"));
      });
    }
    update(tree) {
      const raw = vd.lookup(tree, this.variable);
      if (raw === undefined) return;
      this.value = vd.truthy(raw);
      const pressed = this.invert ? !this.value : this.value;
      this.element.classList.toggle("vd-on", pressed);
      this.element.classList.toggle("vd-off", !pressed);
      this.element.setAttribute("aria-pressed", pressed ? "true" : "false");
      const label = this.value ? this.element.dataset.on : this.element.dataset.off;
      if (label !== undefined) this.element.textContent = label;
    }
  }
  vd.OnOffControl = OnOffControl;
  vd.kinds["vd-onoff"] = OnOffControl;
})(window.vd);
