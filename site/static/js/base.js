// Page start-up, last of the page scripts. In the program's own window
// (GO_EMBEDED_APP, set by the window before any page script) the host waits
// for the page to say it is ready before it starts the audio device: the
// page's start runs first, then the ready call, whatever the start's end.
document.documentElement.classList.add("js");

(function () {
  "use strict";
  // The host's calls into the page, for a page whose scripts did not load.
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
  const embedded = typeof GO_EMBEDED_APP !== "undefined" && GO_EMBEDED_APP;
  const start = () => {
    let started;
    try {
      started = Promise.resolve(typeof window.pageStart === "function" ? window.pageStart() : null);
    } catch (error) {
      started = Promise.reject(error);
    }
    return started.catch((error) => console.error("page start:", error));
  };
  const run = () => {
    start().then(() => {
      if (embedded && typeof window.go_webview_ready === "function") window.go_webview_ready();
    });
  };
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", run, { once: true });
  } else {
    run();
  }
})();
