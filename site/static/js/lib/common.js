// Helpers shared by the page scripts.
(function (global) {
  "use strict";

  const common = (global.common = {});

  // Elapsed time from milliseconds: whole seconds; above 60 seconds the
  // minutes are split off, above 60 minutes the hours, above 24 hours the
  // days; written [days:][hh:][mm:]ss with two-digit fields after the first.
  common.elapsed = function (ms) {
    let s = Math.floor(Math.max(0, ms) / 1000);
    const parts = [];
    if (s > 60) {
      let m = Math.floor(s / 60);
      s %= 60;
      if (m > 60) {
        let h = Math.floor(m / 60);
        m %= 60;
        if (h > 24) {
          parts.push(String(Math.floor(h / 24)));
          h %= 24;
        }
        parts.push(String(h));
      }
      parts.push(String(m));
    }
    parts.push(String(s));
    return parts.map((p, i) => (i === 0 ? p : p.padStart(2, "0"))).join(":");
  };

  common.escapeHTML = function (text) {
    const div = document.createElement("div");
    div.textContent = text === undefined || text === null ? "" : String(text);
    return div.innerHTML;
  };

  // Ports: digits only, at most 65535.
  common.portField = function (input) {
    input.addEventListener("input", () => {
      let digits = input.value.replace(/[^0-9]/g, "");
      if (digits !== "" && Number(digits) > 65535) digits = "65535";
      if (digits !== input.value) input.value = digits;
    });
  };
})(window);
