// On/off button bound to a boolean variable: shows data-on or data-off and
// sets the opposite value when clicked; data-invert swaps the sense.
(function (vd) {
  "use strict";
  class OnOffControl extends vd.LinkedControl {
    constructor(element, link) {
      super(element, link);
      this.invert = element.dataset.invert === "1";
      this.value = undefined;
      element.addEventListener("click", () => {
        if (this.value === undefined || this.element.classList.contains("vd-disabled")) return;
        this.set(!this.value).catch((error) => vd.messageBox(String(error), "Error"));
      });
    }
    update(tree) {
      const raw = vd.lookup(tree, this.variable);
      if (raw === undefined) return;
      this.value = vd.truthy(raw);
      const on = this.invert ? !this.value : this.value;
      this.element.classList.toggle("vd-on", on);
      this.element.classList.toggle("vd-off", !on);
      this.element.setAttribute("aria-pressed", on ? "true" : "false");
      const label = on ? this.element.dataset.on : this.element.dataset.off;
      if (label !== undefined) this.element.textContent = label;
    }
  }
  vd.OnOffControl = OnOffControl;
  vd.kinds["vd-onoff"] = OnOffControl;
})(window.vd);
