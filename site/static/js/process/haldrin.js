// The page in both modes: themes, the device view with one card per engine
// instance, each card's instance link polling its variables, the display
// rules, the sessions header and the host's calls into the page. The
// embedded-mode administration is in haldrin_go.js.
/* global server_getAllParameters, server_getCurrentDevice, server_newClient, server_closeClient,
   server_sendCommand, server_getSession, server_loadSession, server_saveSession,
   server_saveasSession, server_newSession, server_deleteSession, server_setTheme */
"use strict";

var parameters = null;
var deviceparameters = null;
var currentdevice = null;
var aUsedDevices = [];
var isLogged = false;
var currentsession = null;
var aIPAddr = [];
var TITLE = "";
var TITLE_ABOUT = "";
var JSONVars = "{}";

const page = {
  isWeb: document.documentElement.dataset.web === "1",
  hooks: [],  // functions called after every device view rebuild and login change
  sessionTimer: null,
  deviceGeneration: 0,
};
window.page = page;

// ---------------------------------------------------------------- themes

page.THEMES = [
  { name: "Round Dark ", path: "round_dark" },
  { name: "Round White", path: "round_white" },
  { name: "Square Dark", path: "square_dark" },
  { name: "Square White", path: "square_white" },
].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));

page.themePath = function (name) {
  const old = { veldor_dark_highcontrast: "round_dark", veldor_default: "round_white", veldor_white: "round_white" };
  if (old[name]) return old[name];
  return page.THEMES.some((t) => t.path === name) ? name : "round_dark";
};

page.applyTheme = function (name) {
  const path = page.themePath(name);
  localStorage.theme = path;
  for (const link of document.querySelectorAll("link.vd-theme")) link.disabled = link.dataset.theme !== path;
  document.documentElement.dataset.theme = path;
  document.dispatchEvent(new CustomEvent("vd-theme", { detail: path }));
  return path;
};

// Chosen in the page: the window stores it and tells the browsers, then the
// device view is rebuilt with the new sheet; a browser applies it at once.
page.chooseTheme = function (name) {
  const path = page.themePath(name);
  localStorage.theme = path;
  if (page.isWeb) {
    page.applyTheme(path);
    return Promise.resolve();
  }
  return server_setTheme(path).then(() => {
    page.removeCards();
    page.applyTheme(path);
    setTimeout(() => document.ReloadDevice(), 100);
  });
};

// ---------------------------------------------------------------- messages

document.Error = function (text) {
  if (text && String(text).trim() !== "") vd.messageBox(vd.textHTML(text));
};

document.ServerWebStatus = function (status) {
  if (status) page.webStatus = status;
  const field = document.getElementById("webhttp-status");
  if (!field || !status) return;
  field.textContent = status.Message;
  field.classList.toggle("vd-error", !!status.IsError);
};

// ---------------------------------------------------------------- instance link

class InstanceLink {
  constructor(index, card) {
    this.index = index;
    this.card = card;
    this.tree = null;
    this.controls = [];
    this.open = false;
    this.closed = false;
    this.busy = false;
    this.wantFull = false;
    this.timer = null;
    this.answers = 0;
  }
  start() {
    server_newClient(this.index).then(
      () => {
        if (this.closed) {
          server_closeClient(this.index).catch(() => {});
          return;
        }
        this.open = true;
        this.refresh(false);
      },
      (error) => this.showError(vd.textHTML(error))
    );
  }
  // Sends the next read: "change" normally, "get" for a full read.
  refresh(full) {
    if (!this.open || this.closed) return;
    if (full) this.wantFull = true;
    if (this.busy) return;
    clearTimeout(this.timer);
    this.timer = null;
    const verb = this.wantFull ? "get" : "change";
    this.wantFull = false;
    this.busy = true;
    server_sendCommand(this.index, '{"' + verb + '":' + JSONVars + "}").then(
      (text) => {
        this.busy = false;
        this.answer(verb, text);
      },
      (error) => {
        this.busy = false;
        this.showError(vd.textHTML(error));
      }
    );
  }
  answer(verb, text) {
    if (this.closed) return;
    let json;
    try {
      json = JSON.parse(text);
    } catch (e) {
      // Not JSON: this card waits for the next requested refresh.
      this.showError("Internal error (server sent invalid data)");
      return;
    }
    if (json && json.ERROR) {
      this.showError("Internal error (server sent invalid data)");
      return;
    }
    const data = json ? json[verb] : undefined;
    if (data === null || typeof data !== "object") {
      this.showError("Internal error (server sent invalid data)");
      return;
    }
    this.showError("");
    if (this.tree === null) {
      this.tree = vd.merge({}, data);
      this.controls = vd.bindAll(this.card.element, this);
      for (const c of this.controls) c.refresh(this.tree, null);
      this.card.ready();
    } else {
      vd.merge(this.tree, data);
      for (const c of this.controls) c.refresh(this.tree, data);
    }
    this.answers += 1;
    this.card.element.dataset.answers = String(this.answers);
    this.timer = setTimeout(() => this.refresh(false), 250);
  }
  // Writes one variable; resolves with the instance's answer.
  set(path, value) {
    const command = JSON.stringify({ set: vd.nest(path, value) });
    return server_sendCommand(this.index, command).then((text) => {
      const json = JSON.parse(text);
      if (json && json.ERROR) throw "Unknow error:set\n" + json.ERROR.message;
      this.refresh(false);
      return json;
    });
  }
  showError(text) {
    const e = this.card.element.querySelector(".card-error");
    if (e) {
      e.innerHTML = text;
      e.classList.toggle("vd-hidden", !text);
    }
  }
  close() {
    this.closed = true;
    clearTimeout(this.timer);
    if (this.open) server_closeClient(this.index).catch(() => {});
    this.open = false;
  }
}
page.InstanceLink = InstanceLink;

// ---------------------------------------------------------------- cards

class Card {
  constructor(index, instance) {
    this.index = index;
    this.instance = instance;
    const template = document.getElementById("card-template");
    this.element = template.content.firstElementChild.cloneNode(true);
    this.element.dataset.index = String(index);
    this.element.querySelector(".card-number").textContent = String(index + 1);
    this.link = new InstanceLink(index, this);
    this.element.vdCard = this;
  }
  ready() {
    this.element.classList.add("card-ready");
    page.applyDisplayRules();
  }
  close() {
    this.link.close();
    this.element.remove();
  }
}
page.Card = Card;

page.removeCards = function () {
  for (const card of aUsedDevices) card.close();
  aUsedDevices = [];
  const area = document.getElementById("instances");
  area.replaceChildren();
};

// While not logged in, buttons whose DisplayButtons entry is off are
// hidden and presets are locked unless AllowPresetChange.
page.applyDisplayRules = function () {
  const shown = {};
  for (const b of (deviceparameters && deviceparameters.DisplayButtons) || []) shown[b.ID] = b.Display;
  const presets = isLogged || !!(deviceparameters && deviceparameters.AllowPresetChange);
  for (const card of aUsedDevices) {
    const buttons = [...card.element.querySelectorAll(".card-buttons .vd-onoff")];
    for (const b of buttons) b.classList.toggle("vd-hidden", !isLogged && shown[b.dataset.id] === false);
    const visible = buttons.filter((b) => !b.classList.contains("vd-hidden"));
    buttons.forEach((b) => b.classList.remove("vd-first", "vd-last"));
    if (visible.length) {
      visible[0].classList.add("vd-first");
      visible[visible.length - 1].classList.add("vd-last");
    }
    const preset = card.element.querySelector(".card-preset");
    if (preset) preset.disabled = !presets;
  }
};

page.setLogged = function (logged) {
  isLogged = logged;
  document.body.classList.toggle("logged", logged);
  page.applyDisplayRules();
  for (const hook of page.hooks) hook();
};

// ---------------------------------------------------------------- device view

document.ReloadDevice = async function () {
  const generation = ++page.deviceGeneration;
  page.removeCards();
  if (page.beforeDevice) await page.beforeDevice();
  let device = null;
  try {
    device = await server_getCurrentDevice();
  } catch (error) {
    device = null;
  }
  if (generation !== page.deviceGeneration) return;
  if (!device || !device.Name) {
    currentdevice = null;
    if (page.noDevice) page.noDevice();
    page.stopSessionRefresh();
    return;
  }
  currentdevice = device;
  if (page.deviceShown) page.deviceShown(device);
  const area = document.getElementById("instances");
  const count = Math.min(device.UsedInstances, (device.Instances || []).length);
  for (let i = 0; i < count; ++i) {
    const card = new Card(i, device.Instances[i]);
    aUsedDevices.push(card);
    area.appendChild(card.element);
    if (page.buildCard) page.buildCard(card);
  }
  page.applyDisplayRules();
  for (const card of aUsedDevices) card.link.start();
  setTimeout(() => {
    if (generation === page.deviceGeneration) page.startSessionRefresh();
  }, 100);
  page.sessions.enable(true);
  for (const hook of page.hooks) hook();
  if (page.deviceBuilt) page.deviceBuilt(device);
  setTimeout(page.loadLateScripts, 500);
};

document.AsioReset = function () {
  page.deviceGeneration += 1;
  page.stopSessionRefresh();
  page.removeCards();
};

document.ReloadParameters = function () {
  return server_getAllParameters().then(
    (all) => {
      if (!all || !all.Parameters) return;
      parameters = all.Parameters;
      deviceparameters = all.DeviceParameters;
      if (page.parametersLoaded) page.parametersLoaded();
      page.applyDisplayRules();
    },
    (error) => console.error("ReloadParameters:", error)
  );
};

// ---------------------------------------------------------------- sessions

page.startSessionRefresh = function () {
  page.stopSessionRefresh();
  page.refreshSession();
  page.sessionTimer = setInterval(page.refreshSession, 1000);
};

page.stopSessionRefresh = function () {
  clearInterval(page.sessionTimer);
  page.sessionTimer = null;
};

page.refreshSession = function () {
  return server_getSession().then(
    (session) => {
      if (session && Array.isArray(session.Entry)) {
        currentsession = session;
        page.sessions.show(session);
      }
      for (const card of aUsedDevices) card.link.refresh(true);
    },
    (error) => console.error("GetSession:", error)
  );
};

page.sessions = {
  list: null,
  init() {
    const element = document.getElementById("session-list");
    if (!element) return;
    this.list = new vd.ListBox(element, {
      onChoose: (file) => this.load(file),
      onDelete: (file, name) => this.remove(file, name),
    });
    this.list.setItems([{ value: "-1", text: "No Session" }], "-1");
    const on = (id, fn) => {
      const b = document.getElementById(id);
      if (b) b.addEventListener("click", fn);
    };
    on("session-new", () => this.askName("Session - New", server_newSession));
    on("session-save", () => this.after(server_saveSession()));
    on("session-saveas", () => this.askName("Session - Save As", server_saveasSession));
    this.enable(false);
  },
  show(session) {
    if (!this.list) return;
    const entries = [...session.Entry].sort((a, b) => (a.Name < b.Name ? -1 : a.Name > b.Name ? 1 : 0));
    const items = [{ value: "-1", text: "No Session" }].concat(
      entries.map((e) => ({ value: e.Filename, text: e.Name, deletable: true }))
    );
    this.list.setItems(items, session.Current ? session.Current : "-1");
    const save = document.getElementById("session-save");
    if (save) save.disabled = session.State !== "NotSaved";
    document.getElementById("procheader").dataset.state = session.State || "";
    if (page.sessionShown) page.sessionShown(session, items.slice(1).map((i) => i.text));
  },
  enable(on) {
    if (this.list) this.list.enable(on);
    for (const id of ["session-new", "session-saveas"]) {
      const b = document.getElementById(id);
      if (b) b.disabled = !on;
    }
  },
  after(promise) {
    return promise.then(
      () => page.refreshSession(),
      (error) => {
        vd.messageBox(vd.textHTML(error));
        page.refreshSession();
      }
    );
  },
  load(file) {
    if (file === "-1") return;
    this.after(server_loadSession(file));
  },
  remove(file, name) {
    vd.dialog("Are you sure you want to delete the session '" + common.escapeHTML(name) + "' ?", "Session", ["Yes", "No"]).then((answer) => {
      if (answer !== "Yes") return;
      server_deleteSession(file).then(
        () => page.refreshSession(),
        (error) => vd.messageBox("Failed to delete Session " + common.escapeHTML(name) + "<br>" + vd.textHTML(error))
      );
    });
  },
  askName(title, action) {
    const form = $('<div class="vd-form"><label>Session Name <input type="text" class="session-name"></label></div>');
    vd.formDialog(form, title, ["OK", "Cancel"], (button) => {
      if (button !== "OK") return true;
      const name = form.find(".session-name").val().trim();
      if (name === "") {
        vd.messageBox("Session Name can not be empty");
        return false;
      }
      return action(name).then(
        () => {
          page.refreshSession();
          return true;
        },
        (error) => {
          vd.messageBox(vd.textHTML(error));
          return false;
        }
      );
    }, { close() { form.dialog("destroy").remove(); } });
  },
};

// ---------------------------------------------------------------- about

page.about = function () {
  const processes = document.querySelectorAll("#processes li");
  const plugins = document.querySelectorAll("#plugins li");
  const about = document.getElementById("about");
  let html = '<div class="about-title">' + TITLE_ABOUT + "</div><p>version " + common.escapeHTML(about.dataset.version) + "</p>";
  const list = (title, items) => {
    if (!items.length) return "";
    return "<h4>" + title + "</h4><ul>" + [...items].map((li) =>
      "<li>" + common.escapeHTML(li.dataset.name) + " version " + common.escapeHTML(li.dataset.version) + "</li>").join("") + "</ul>";
  };
  html += list("Process", processes) + list("Options", plugins);
  html += '<p><a href="/credits.xml" target="_blank">Credits and licences</a></p>';
  if (page.events && page.events.canCheckUpdate()) {
    html += '<p><button type="button" id="about-check-update" class="vd-button">Check for update</button></p>';
  }
  return vd.messageBox(html, "About");
};

// ---------------------------------------------------------------- start

page.startCommon = function () {
  const root = document.documentElement;
  TITLE = root.dataset.title || "";
  TITLE_ABOUT = document.getElementById("about").innerHTML;
  JSONVars = document.getElementById("jsonvars").textContent.trim() || "{}";
  aIPAddr = [...document.querySelectorAll("#ipaddr li")].map((li) => li.textContent);
  page.applyTheme(root.dataset.theme);
  page.sessions.init();
  const about = document.getElementById("button-about");
  if (about) about.addEventListener("click", page.about);
};

// The libraries that the first meters do not need (jQuery UI with Touch
// Punch for the dialogs, jQuery Color, jCanvas for the meters' scales,
// math.js for number formats) load in order once the first meters are up;
// a dialog or a scale asks for them first (vd.whenUI).
page.lateScripts = ["/js/jquery-ui-custom/jquery-ui.min.js", "/js/jquery.ui.touch-punch.min.js",
  "/js/jquery.color.min.js", "/js/jcanvas.min.js", "/js/math.min.js"];
let lateLoaded = null;
page.loadLateScripts = function () {
  if (lateLoaded) return lateLoaded;
  lateLoaded = page.lateScripts.reduce((chain, src) => chain.then(() => new Promise((resolve) => {
    const script = document.createElement("script");
    script.src = src;
    script.onload = resolve;
    script.onerror = () => {
      console.error("failed to load", src);
      resolve();
    };
    document.body.appendChild(script);
  })), Promise.resolve());
  return lateLoaded;
};
vd.whenUI = page.loadLateScripts;

window.pageStart = function () {
  page.startCommon();
  // Without a device there is no meter to wait for.
  setTimeout(page.loadLateScripts, 2000);
  if (page.isWeb) {
    page.setLogged(false);
    server_open();
    return Promise.resolve();
  }
  return page.startEmbedded();
};
