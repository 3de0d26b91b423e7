// Vertical meter: the level (data-variable, one value or one per band of
// data-dims "L|M|H"), the optional peak hold (data-peak), averaged level
// (data-vu) and gate indicator (data-gate), dimmed while data-bypass is
// false. "att" meters show an attenuation growing down from the top.
// No numeric read-out; the scale is drawn once with its ticks.
(function (vd) {
  "use strict";

  function number(text, fallback) {
    const n = parseFloat(text);
    return Number.isFinite(n) ? n : fallback;
  }

  class MeterControl extends vd.LinkedControl {
    constructor(element, link) {
      super(element, link);
      const d = element.dataset;
      this.att = d.type === "att";
      this.min = number(d.min, 0);
      this.max = number(d.max, 0);
      if (this.max <= this.min) this.max = this.min + 1;
      this.warn = number(d.warn, 0);
      this.precision = number(d.precision, 1);
      this.minor = number(d.minor, 0);
      this.major = number(d.major, 0);
      this.lowest = d.lowest || "-99.9";
      this.dims = d.dims ? d.dims.split("|") : [""];
      this.peak = d.peak || "";
      this.vu = d.vu || "";
      this.gate = d.gate || "";
      this.bypass = d.bypass || "";
      this.build();
    }
    variables() {
      return [this.variable, this.peak, this.vu, this.gate, this.bypass].filter((v) => v);
    }
    // Fraction of the scale lit by `value` (0..1).
    fraction(value) {
      if (typeof value !== "number" || !Number.isFinite(value)) return 0;
      const v = Math.min(this.max, Math.max(this.min, value));
      const f = (v - this.min) / (this.max - this.min);
      return this.att ? 1 - f : f;
    }
    build() {
      const e = this.element;
      const title = e.querySelector(".vd-meter-title");
      const body = document.createElement("div");
      body.className = "vd-meter-body";
      this.canvas = document.createElement("canvas");
      this.canvas.className = "vd-meter-scale";
      body.appendChild(this.canvas);
      this.bands = this.dims.map((dim) => {
        const band = document.createElement("div");
        band.className = "vd-meter-band";
        band.innerHTML =
          '<div class="vd-meter-fill"></div>' +
          (this.vu ? '<div class="vd-meter-vu"></div>' : "") +
          (this.peak ? '<div class="vd-meter-peak"></div>' : "") +
          (this.gate ? '<div class="vd-meter-gate"></div>' : "") +
          (dim ? '<span class="vd-meter-dim"></span>' : "");
        if (dim) band.querySelector(".vd-meter-dim").textContent = dim;
        body.appendChild(band);
        return {
          fill: band.querySelector(".vd-meter-fill"),
          vu: band.querySelector(".vd-meter-vu"),
          peak: band.querySelector(".vd-meter-peak"),
          gate: band.querySelector(".vd-meter-gate"),
          shown: [-1, -1, -1],
        };
      });
      e.insertBefore(body, title);
      e.classList.add(this.att ? "vd-meter-att" : "vd-meter-level");
      if (!this.att && this.warn !== 0) {
        e.style.setProperty("--vd-warn", (1 - this.fraction(this.warn)) * 100 + "%");
        e.classList.add("vd-meter-warned");
      }
      requestAnimationFrame(() => this.drawScale());
    }
    drawScale() {
      if (!window.jQuery || !window.jQuery.fn.drawLine) {
        if (vd.whenUI) vd.whenUI().then(() => window.jQuery.fn.drawLine && this.drawScale());
        return;
      }
      const height = this.canvas.clientHeight || 160;
      const width = this.canvas.clientWidth || 26;
      this.canvas.width = width;
      this.canvas.height = height;
      const $c = window.jQuery(this.canvas);
      const color = getComputedStyle(this.element).color || "#ccc";
      const pad = 6;
      const y = (v) => pad + (1 - (v - this.min) / (this.max - this.min)) * (height - 2 * pad);
      const ticks = (step, length, label) => {
        if (!(step > 0)) return;
        for (let v = this.max; v >= this.min - 1e-6; v -= step) {
          $c.drawLine({ strokeStyle: color, strokeWidth: 1, x1: width - length, y1: y(v), x2: width, y2: y(v) });
          if (label) {
            const text = window.math ? window.math.format(v, { notation: "fixed", precision: 0 }) : String(Math.round(v));
            $c.drawText({ fillStyle: color, x: width - length - 2, y: y(v), fontSize: 10, fontFamily: "TrelText, sans-serif", text, align: "right", respectAlign: true });
          }
        }
      };
      ticks(this.minor, 3, false);
      ticks(this.major, 6, true);
    }
    update(tree) {
      const level = vd.lookup(tree, this.variable);
      const peak = this.peak ? vd.lookup(tree, this.peak) : undefined;
      const vu = this.vu ? vd.lookup(tree, this.vu) : undefined;
      const gate = this.gate ? vd.lookup(tree, this.gate) : undefined;
      if (this.bypass) {
        const on = vd.lookup(tree, this.bypass);
        if (on !== undefined) this.element.classList.toggle("vd-bypassed", !vd.truthy(on));
      }
      const at = (value, i) => (Array.isArray(value) ? value[i] : value);
      this.bands.forEach((band, i) => {
        const f = this.fraction(at(level, i));
        const p = peak === undefined ? -1 : this.fraction(at(peak, i));
        const a = vu === undefined ? -1 : this.fraction(at(vu, i));
        // Only touch the page when the shown figure moves by a pixel or so.
        if (Math.abs(f - band.shown[0]) > 0.004) {
          const hidden = ((1 - f) * 100).toFixed(1) + "%";
          band.fill.style.clipPath = this.att ? "inset(0 0 " + hidden + " 0)" : "inset(" + hidden + " 0 0 0)";
          band.shown[0] = f;
        }
        if (band.peak && p >= 0 && Math.abs(p - band.shown[1]) > 0.004) {
          band.peak.style.transform = "translateY(" + ((this.att ? p : 1 - p) * 100).toFixed(1) + "%)";
          band.peak.classList.toggle("vd-meter-over", !this.att && this.warn !== 0 && at(peak, i) > this.warn);
          band.shown[1] = p;
        }
        if (band.vu && a >= 0 && Math.abs(a - band.shown[2]) > 0.004) {
          band.vu.style.transform = "translateY(" + ((1 - a) * 100).toFixed(1) + "%)";
          band.shown[2] = a;
        }
        if (band.gate && gate !== undefined) band.gate.classList.toggle("vd-gated", vd.truthy(at(gate, i)));
      });
      this.element.dataset.level = JSON.stringify(level === undefined ? null : level);
    }
  }
  vd.MeterControl = MeterControl;
  vd.kinds["vd-meter"] = MeterControl;
})(window.vd);
