// State icons: a two-state icon ("boolean", data-invert swaps the states)
// or a leader/follower icon ("dominate"), each with its title.
(function (vd) {
  "use strict";
  class StateControl extends vd.LinkedControl {
    constructor(element, link) {
      super(element, link);
      this.invert = element.dataset.invert === "1";
      this.kind = element.dataset.type;
    }
    update(tree) {
      const raw = vd.lookup(tree, this.variable);
      if (raw === undefined) return;
      let on = vd.truthy(raw);
      if (this.kind === "boolean" && this.invert) on = !on;
      this.element.classList.toggle("vd-state-on", on);
      this.element.classList.toggle("vd-state-off", !on);
      if (this.kind === "dominate") {
        this.element.classList.toggle("vd-leader", on);
        this.element.classList.toggle("vd-follower", !on);
      }
    }
  }
  vd.StateControl = StateControl;
  vd.kinds["vd-state"] = StateControl;

  // Shows its element only while data-show is true (no data-show: always).
  class ShowControl extends vd.LinkedControl {
    constructor(element, link) {
      super(element, link);
      this.variable = element.dataset.show || "";
      if (this.variable) element.classList.add("vd-hidden");
    }
    update(tree) {
      if (!this.variable) return;
      this.element.classList.toggle("vd-hidden", !vd.truthy(vd.lookup(tree, this.variable)));
    }
  }
  vd.ShowControl = ShowControl;
  vd.kinds["vd-show"] = ShowControl;
})(window.vd);
