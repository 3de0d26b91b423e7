// Embedded mode: the event log panel that the host feeds (document.AddLog)
// and the update check's answers (OnUpdateSuccess, OnUpdateError,
// OnUpdateCancel). The answer's addresses are shown as links for the
// operator to follow; the page never opens them by itself.
/* global byId, go_CheckUpdate, go_CleanUpdate, server_RegisterEvent */
"use strict";

(function () {
  const LEVELS = { 1: "ERROR", 2: "WARNING", 4: "INFO" };
  const MAX_ROWS = 300;
  const events = {};
  page.events = events;

  // State notes for the program's log, as the rest of the window's page.
  function note(text) {
    if (page.go) page.go.report(text);
  }
  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // ------------------------------------------------------------ event log

  document.AddLog = function (level, message) {
    const list = byId("eventlog-list");
    if (!list) return;
    const name = LEVELS[level] || "??";
    const row = element("li", "eventlog-" + (LEVELS[level] || "other").toLowerCase());
    row.append(element("span", "eventlog-level", name), element("span", "eventlog-text", String(message)));
    list.prepend(row);
    while (list.children.length > MAX_ROWS) list.lastElementChild.remove();
    byId("eventlog").classList.remove("vd-hidden");
    byId("eventlog-count").textContent = String(list.children.length);
    note("events " + list.children.length + ", newest " + name);
  };

  events.start = function () {
    const clear = byId("eventlog-clear");
    if (clear) {
      clear.addEventListener("click", () => {
        byId("eventlog-list").replaceChildren();
        byId("eventlog").classList.add("vd-hidden");
      });
    }
    return server_RegisterEvent().catch((error) => console.error("RegisterEvent:", error));
  };

  // ------------------------------------------------------------ update check

  let running = null; // the identifier of the check in flight

  events.canCheckUpdate = function () {
    return typeof go_CheckUpdate === "function";
  };

  events.checkUpdate = function (silent) {
    if (!events.canCheckUpdate() || running !== null) return Promise.resolve();
    return go_CheckUpdate(Boolean(silent)).then((answer) => {
      if (answer && answer.Error) {
        if (!silent) vd.messageBox(hostText(answer.Error), "Update");
        return;
      }
      running = answer.Uint64;
    }, (error) => console.error("CheckUpdate:", error));
  };

  function finished() {
    if (running !== null && typeof go_CleanUpdate === "function") go_CleanUpdate(running);
    running = null;
  }

  // The host's texts separate lines with "<br>"; everything else in them is
  // text.
  function hostText(text) {
    return vd.textHTML(String(text || "").replace(/<br>/g, "\n"));
  }

  // A link for an http(s) address, plain text for anything else.
  function address(text) {
    const value = String(text || "");
    if (!/^https?:\/\//i.test(value)) return element("span", "", value);
    const link = element("a", "", value);
    link.href = value;
    link.target = "_blank";
    link.rel = "noopener noreferrer";
    return link;
  }

  function updateDetails(data) {
    const box = element("div", "update-details");
    box.append(element("p", "update-version", "Version " + data.version + " is available."));
    if (data.description) box.append(element("p", "update-description", data.description));
    if (data.wiki) box.append(element("p", "", "Release notes: "), address(data.wiki));
    if (data.download) box.append(element("p", "", "Download: "), address(data.download));
    return box;
  }

  window.OnUpdateSuccess = function (data) {
    finished();
    const notice = byId("update-notice");
    note(data.version ? "update available " + data.version : "update none");
    if (!data.version) {
      if (notice) notice.classList.add("vd-hidden");
      if (!data.silentmode) vd.messageBox(vd.textHTML("This version is up to date."), "Update");
      return;
    }
    if (notice) {
      notice.replaceChildren(element("button", "vd-button update-button", "Update " + data.version));
      notice.firstChild.type = "button";
      notice.firstChild.addEventListener("click", () => vd.dialog(updateDetails(data).outerHTML, "Update", ["OK"]));
      notice.classList.remove("vd-hidden");
    }
    if (!data.silentmode) vd.dialog(updateDetails(data).outerHTML, "Update", ["OK"]);
  };

  window.OnUpdateError = function (data) {
    finished();
    note("update error");
    if (!data.silentmode) vd.messageBox(hostText(data.error), "Update");
  };

  window.OnUpdateCancel = function () {
    finished();
  };

  // The About box offers the check in the window.
  document.addEventListener("click", (event) => {
    if (event.target && event.target.id === "about-check-update") events.checkUpdate(false);
  });
})();
