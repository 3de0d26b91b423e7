// Dialogs and message boxes on jQuery UI's dialog: a message with one
// button, a question with OK and Cancel, or a list of buttons. Texts are
// HTML (the host's multi-line texts use "<br>"). Each returns a promise of
// the chosen button's text (null when closed without a choice).
(function (vd, $) {
  "use strict";

  // Told of every dialog that opens ("message" or "dialog" with its text
  // or title) and closes ("closed"); the page may set it.
  vd.dialogHook = null;
  function tell(kind, text) {
    if (vd.dialogHook) vd.dialogHook(kind, text);
  }

  // A promise of jQuery UI: the page may load it late and replace this.
  vd.whenUI = vd.whenUI || (() => Promise.resolve());

  vd.dialog = function (html, title, buttons, options) {
    return vd.whenUI().then(() => new Promise((resolve) => {
      const box = $('<div class="vd-dialog vd-message"></div>').html(html);
      tell("message", box.text());
      let answer = null;
      box.dialog(Object.assign({
        title: title || document.documentElement.dataset.title || "",
        modal: true,
        width: "auto",
        minWidth: 320,
        closeOnEscape: true,
        classes: { "ui-dialog": "vd-dialog-window" },
        buttons: buttons.map((text) => ({
          text,
          class: "vd-button",
          click() {
            answer = text;
            box.dialog("close");
          },
        })),
        close() {
          box.dialog("destroy").remove();
          tell("closed", "");
          resolve(answer);
        },
      }, options || {}));
    }));
  };

  vd.messageBox = function (html, title) {
    return vd.dialog(html, title, ["OK"]);
  };

  vd.confirm = function (html, title) {
    return vd.dialog(html, title, ["OK", "Cancel"]).then((a) => a === "OK");
  };

  // A form dialog around an existing element: `element` is shown in a
  // dialog with the given buttons; `onButton(text)` returns true (or a
  // promise of true) to close it.
  vd.formDialog = function (element, title, buttons, onButton, options) {
    const $e = $(element);
    vd.whenUI().then(() => openForm($e, title, buttons, onButton, options));
    return $e;
  };

  function openForm($e, title, buttons, onButton, options) {
    tell("dialog", title);
    $e.on("dialogclose", () => tell("closed", ""));
    // Enter in a field presses the first button.
    $e.on("keydown", "input", (event) => {
      if (event.key !== "Enter") return;
      event.preventDefault();
      $e.dialog("widget").find(".ui-dialog-buttonpane button").first().trigger("click");
    });
    $e.dialog(Object.assign({
      title,
      modal: true,
      width: "auto",
      minWidth: 360,
      classes: { "ui-dialog": "vd-dialog-window" },
      buttons: buttons.map((text) => ({
        text,
        class: "vd-button",
        click() {
          Promise.resolve(onButton(text)).then((close) => {
            if (close) $e.dialog("close");
          });
        },
      })),
    }, options || {}));
  }
})(window.vd, window.jQuery);
