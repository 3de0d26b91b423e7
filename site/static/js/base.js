// Page start-up. In the program's own window (GO_EMBEDED_APP, set by the
// window before any page script) the host waits for the page to say it is
// ready before it starts the audio device; the page scripts that build the
// interface come with the front-end and keep this hand-over last.
document.documentElement.classList.add("js");

(function () {
  "use strict";
  // The host's calls into the page; the front-end replaces these.
  for (const name of ["ReloadDevice", "ReloadParameters", "UpdateRouting", "AsioReset"]) {
    if (typeof document[name] !== "function") document[name] = function () {};
  }
  if (typeof document.Error !== "function") {
    document.Error = function (text) { console.error(text); };
  }
  if (typeof document.ErrorStartDevice !== "function") {
    document.ErrorStartDevice = function (text) { console.error(text); };
  }
  if (typeof document.ServerWebStatus !== "function") {
    document.ServerWebStatus = function () {};
  }
  if (typeof GO_EMBEDED_APP !== "undefined" && GO_EMBEDED_APP &&
      typeof window.go_webview_ready === "function") {
    const ready = () => window.go_webview_ready();
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", ready, { once: true });
    } else {
      ready();
    }
  }
})();
