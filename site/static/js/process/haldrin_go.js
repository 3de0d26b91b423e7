// Embedded mode (the program's own window): the header's administration,
// login and logout, the routing editor, the setup dialog and its apply
// model, the smaller dialogs, the installation dialog and the statistics.
/* global server_getAllDevices, server_getIONamingList, server_getCurrentIONaming, server_loadDevice,
   server_loadIONaming, server_openIONamigDirectory, server_controlPanel, server_setUsedInstances,
   server_addInput, server_removeInput, server_addOutput, server_removeOutput, server_replaceOutput,
   server_updateDevicePort, server_setupAdmin, server_checkAdmin, server_updateLogInOut,
   server_GetComputeStats, server_GetSwitchStats, server_ResetStats, server_setAllParameters,
   server_restartServerWeb, server_openEventLog, server_openDevice, server_getCurrentDevice */
"use strict";

const go = {};
page.go = go;

function byId(id) {
  return document.getElementById(id);
}
function option(value, text) {
  return new Option(text, String(value));
}
function showError(error) {
  vd.messageBox(vd.textHTML(error));
}

// Notes on the page's state for the program's log (the window's console).
go.report = function (text) {
  if (console.golog) console.golog("page: " + text);
};

// ---------------------------------------------------------------- header

go.fillDevices = function () {
  return server_getAllDevices().then(
    (names) => {
      const list = byId("device-list");
      list.replaceChildren(option(-1, "Select Device"), ...(names || []).map((n) => option(n, n)));
      list.value = currentdevice ? currentdevice.Name : "-1";
      const install = byId("install-device");
      if (install) install.replaceChildren(...[...list.options].map((o) => option(o.value, o.text)));
    },
    (error) => console.error("GetAllDevices:", error)
  );
};

go.reloadNaming = function () {
  return Promise.all([server_getIONamingList(), server_getCurrentIONaming()]).then(
    ([names, current]) => {
      const strip = (n) => n.replace(/\.[^.]*$/, "");
      const list = byId("naming-list");
      list.replaceChildren(...(names || []).map((n) => option(strip(n), strip(n))));
      list.value = strip(current || "");
    },
    (error) => console.error("IONaming:", error)
  );
};

page.beforeDevice = function () {
  go.reloadNaming();
};

page.noDevice = function () {
  byId("device-list").value = "-1";
  for (const id of ["naming-list", "button-setup", "button-driver", "button-naming-folder"]) byId(id).disabled = true;
  go.setup.close();
  page.sessions.enable(false);
};

page.deviceShown = function (device) {
  const list = byId("device-list");
  if (![...list.options].some((o) => o.value === device.Name)) list.appendChild(option(device.Name, device.Name));
  list.value = device.Name;
  for (const id of ["naming-list", "button-setup", "button-driver", "button-naming-folder"]) byId(id).disabled = false;
  go.installation.refresh();
};

document.ErrorStartDevice = function (text) {
  page.deviceGeneration += 1;
  page.stopSessionRefresh();
  page.removeCards();
  page.noDevice();
  const error = document.createElement("div");
  error.className = "device-error";
  error.innerHTML = text;
  byId("instances").appendChild(error);
  go.report("device error " + error.textContent);
};

// ---------------------------------------------------------------- login

go.hasPassword = function () {
  return !!(parameters && parameters.AdminPassword);
};

go.applyLoginButtons = function () {
  const password = go.hasPassword();
  document.body.classList.toggle("no-password", !password);
  byId("button-admin").classList.toggle("vd-hidden", !password || isLogged);
  byId("button-live").classList.toggle("vd-hidden", !password || !isLogged);
};

go.login = function () {
  const form = $('<div class="vd-form"><label>Password <input type="password" class="admin-password" autocomplete="off"></label></div>');
  const submit = () => {
    const password = form.find(".admin-password").val();
    return server_checkAdmin(password).then(
      () => {
        page.setLogged(true);
        server_updateLogInOut("admin").catch(() => {});
        return true;
      },
      () => {
        vd.messageBox("The password is invalid!");
        return false;
      }
    );
  };
  vd.formDialog(form, "Admin Configuration", ["OK", "Cancel"], (b) => (b === "OK" ? submit() : true), {
    close() {
      form.dialog("destroy").remove();
    },
  });
};

go.logout = function () {
  page.setLogged(false);
  server_updateLogInOut("live").catch(() => {});
};

page.hooks.push(() => go.applyLoginButtons());

vd.dialogHook = (kind, text) => go.report(kind === "closed" ? "dialog closed" : kind + " " + text);

go.reportedSession = null;
page.sessionShown = function (session, names) {
  const save = byId("session-save");
  const text = "session " + (session.Current || "-") + " " + (session.State || "-") + ", save " +
    (save && !save.disabled ? "on" : "off") + ", list " + names.join("|");
  if (text !== go.reportedSession) {
    go.reportedSession = text;
    go.report(text);
  }
};

go.reportedLogin = null;
page.hooks.push(() => {
  const state = isLogged ? "administrator" + (go.hasPassword() ? "" : " (no password)") : "live";
  if (parameters && state !== go.reportedLogin) {
    go.reportedLogin = state;
    go.report("login " + state);
  }
  const route = document.querySelector(".card .route-in");
  const routing = route ? (route.offsetParent !== null ? "shown" : "hidden") : null;
  if (routing && routing !== go.reportedRouting) {
    go.reportedRouting = routing;
    go.report("routing " + routing);
  }
});

page.parametersLoaded = function () {
  if (!go.hasPassword() && !isLogged) page.setLogged(true);
  else page.setLogged(isLogged);
  byId("stats").classList.toggle("vd-hidden", !parameters.ShowStats);
  go.setup.loadValues();
};

// ---------------------------------------------------------------- routing

go.routingSelect = function (items, value, onChoose) {
  const select = document.createElement("select");
  select.className = "vd-route";
  for (const [v, text, disabled] of items) {
    const o = option(v, text);
    o.disabled = !!disabled;
    select.appendChild(o);
  }
  select.value = String(value);
  select.addEventListener("change", () => {
    const chosen = Number(select.value);
    select.disabled = true;
    Promise.resolve(onChoose(chosen))
      .catch((error) => showError(error))
      .finally(() => document.UpdateRouting());
  });
  return select;
};

go.buildRouting = function (card) {
  const device = currentdevice;
  const instance = device.Instances[card.index];
  const input = card.element.querySelector(".route-in");
  const output = card.element.querySelector(".route-out");
  if (!input || !output) return;
  const inputs = device.Inputs || [];
  const outputs = device.Outputs || [];
  const available = device.AvailableOutputs || [];
  const connected = instance.InputIdx >= 0;
  const inItems = [[-1, connected ? "Disconnect" : "Disconnected", !connected]].concat(inputs.map((name, i) => [i, name]));
  input.replaceChildren(
    go.routingSelect(inItems, instance.InputIdx, (chosen) =>
      chosen === -1 ? server_removeInput(card.index) : server_addInput(card.index, chosen))
  );
  const controls = (instance.OutputsIdx || []).map((current) => {
    const items = [[current, outputs[current] !== undefined ? outputs[current] : String(current)], [-1, "Disconnect"]]
      .concat(available.map((o) => [o, outputs[o] !== undefined ? outputs[o] : String(o)]));
    return go.routingSelect(items, current, (chosen) => {
      if (chosen === current) return null;
      return chosen === -1 ? server_removeOutput(card.index, current) : server_replaceOutput(card.index, current, chosen);
    });
  });
  if (available.length) {
    const items = [[-1, "Connect Output"]].concat(available.map((o) => [o, outputs[o] !== undefined ? outputs[o] : String(o)]));
    const connect = go.routingSelect(items, -1, (chosen) => (chosen === -1 ? null : server_addOutput(card.index, chosen)));
    connect.classList.add("route-connect");
    controls.push(connect);
  }
  output.replaceChildren(...controls);
};

document.UpdateRouting = function () {
  return server_getCurrentDevice().then(
    (device) => {
      if (!device || !device.Name) return;
      currentdevice = device;
      for (const card of aUsedDevices) {
        if (device.Instances[card.index]) go.buildRouting(card);
      }
      // "routing" and per card: number, input index ">" output indexes.
      go.report("routing" + aUsedDevices.map((c) => {
        const i = device.Instances[c.index];
        return " " + (c.index + 1) + ":" + i.InputIdx + ">" + (i.OutputsIdx || []).join(",");
      }).join(""));
    },
    (error) => console.error("UpdateRouting:", error)
  );
};

page.deviceBuilt = function (device) {
  go.reportedRouting = null;
  const routing = aUsedDevices.length > 0 && aUsedDevices.every((c) => c.element.querySelector(".route-in select"));
  go.report("device " + device.Name + ", " + aUsedDevices.length + " cards, routing " + (routing && isLogged ? "shown" : "hidden"));
  const generation = page.deviceGeneration;
  const waitMeters = () => {
    if (generation !== page.deviceGeneration) return;
    const updated = aUsedDevices.filter((c) => Number(c.element.dataset.answers || 0) >= 2).length;
    if (updated !== aUsedDevices.length) {
      setTimeout(waitMeters, 250);
      return;
    }
    // Noted once the fonts are in and the updated meters have been drawn.
    document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => {
      if (generation === page.deviceGeneration) go.report("meters of " + updated + " cards updated");
    })));
  };
  waitMeters();
};

page.buildCard = function (card) {
  go.buildRouting(card);
  card.element.querySelector(".card-name").addEventListener("click", () => {
    if (isLogged) go.instanceSetup(card);
  });
  card.element.querySelector(".card-meters").addEventListener("click", () => {
    if (isLogged && currentdevice) server_openDevice(currentdevice.Instances[card.index].HttpPort).catch(showError);
  });
};

// ---------------------------------------------------------------- small dialogs

go.formDialog = function (html, title, onOK) {
  const form = $('<div class="vd-form"></div>').html(html);
  form.find(".port").each((_, input) => common.portField(input));
  vd.formDialog(form, title, ["OK", "Cancel"], (b) => (b === "OK" ? onOK(form) : true), {
    close() {
      form.dialog("destroy").remove();
    },
  });
  return form;
};

go.portRange = function () {
  const first = currentdevice && currentdevice.Instances[0] ? currentdevice.Instances[0].HttpPort : "";
  go.formDialog('<label>First HTTP port <input type="text" class="port first-port" inputmode="numeric" value="' + first + '"></label>',
    "HTTP Port", (form) => {
      const text = form.find(".first-port").val();
      const port = /^[0-9]+$/.test(text) ? Number(text) : NaN;
      const count = aUsedDevices.length;
      if (!Number.isInteger(port)) {
        vd.messageBox("Missing or invalid paramaters");
        return false;
      }
      if (port + count > 65535) {
        vd.messageBox("Invalid Port Number<br>You have " + count + " instances.<br>The first port must be less than or equal to " + (65535 - count));
        return false;
      }
      let chain = Promise.resolve();
      aUsedDevices.forEach((card, i) => {
        chain = chain.then(() => server_updateDevicePort(port + i, card.index));
      });
      return chain.then(
        () => {
          document.UpdateRouting();
          return true;
        },
        (error) => {
          vd.messageBox("Failed to update HTTP port <br> " + vd.textHTML(error));
          return false;
        }
      );
    });
};

go.instanceSetup = function (card) {
  const name = card.link.tree ? card.link.tree.processorname || "" : "";
  const port = currentdevice.Instances[card.index].HttpPort;
  const form = go.formDialog(
    '<label>Name <input type="text" class="instance-name"></label><label>HTTP port <input type="text" class="port instance-port" inputmode="numeric"></label>',
    "Setup Instance", (f) => {
      const newName = f.find(".instance-name").val().trim();
      const text = f.find(".instance-port").val();
      if (newName === "" || !/^[0-9]+$/.test(text)) {
        vd.messageBox("Missing or invalid paramaters");
        return false;
      }
      const steps = [];
      if (newName !== name) steps.push(card.link.set("processorname", newName));
      if (Number(text) !== port) steps.push(server_updateDevicePort(Number(text), card.index));
      return Promise.all(steps).then(() => document.UpdateRouting()).then(() => true, (error) => {
        showError(error);
        return false;
      });
    });
  form.find(".instance-name").val(name);
  form.find(".instance-port").val(String(port));
};

go.adminPassword = function () {
  go.formDialog('<label>Password <input type="password" class="pw1" autocomplete="off"></label>' +
    '<label>Confirm <input type="password" class="pw2" autocomplete="off"></label>',
    "Administrator - Set Password", (form) => {
      const pw = form.find(".pw1").val();
      if (pw !== form.find(".pw2").val()) {
        vd.messageBox("The password is invalid!");
        return false;
      }
      const p = Object.assign({}, parameters, { AdminPassword: pw });
      return server_setAllParameters(p, deviceparameters)
        .then(() => server_setupAdmin(pw))
        .then(() => document.ReloadParameters())
        .then(() => true, (error) => {
          vd.messageBox("Failed to update Admin Password<br>" + vd.textHTML(error));
          return false;
        });
    });
};

// ---------------------------------------------------------------- setup dialog

go.setup = {
  element: null,
  tabs: null,
  build() {
    const buttons = [...document.querySelectorAll("#card-template .card-buttons .vd-onoff")]
      .map((b) => '<label class="switch"><input type="checkbox" class="setup-ctl" data-group="rights" data-button="' +
        b.dataset.id + '"> Show ' + common.escapeHTML(b.dataset.title) + " button</label>").join("");
    const themes = page.THEMES.map((t) => '<option value="' + t.path + '">' + common.escapeHTML(t.name) + "</option>").join("");
    this.element = $(
      '<div id="setup-dialog" class="vd-dialog"><div class="setup-tabs"><ul>' +
        '<li><a href="#setup-display">Display</a></li><li><a href="#setup-general">General</a></li>' +
        '<li><a href="#setup-instances">Instances</a></li><li><a href="#setup-rights">Rights</a></li>' +
        '<li><a href="#setup-tools">Tools</a></li></ul>' +
        '<div id="setup-display" data-tab="display"><label>Theme <select class="setup-ctl" data-group="display" data-key="theme">' + themes + "</select></label></div>" +
        '<div id="setup-general" data-tab="general">' +
        '<label class="switch"><input type="checkbox" class="setup-ctl" data-group="general" data-key="AutoRun"> Auto run</label>' +
        '<fieldset><legend>Web HTTP</legend>' +
        '<label class="switch"><input type="checkbox" class="setup-ctl" data-group="web" data-key="WebHTTPEnable"> Enable</label>' +
        '<label>Port <input type="text" class="setup-ctl port" inputmode="numeric" data-group="web" data-key="WebHTTPPort"></label>' +
        '<label>Interface <select class="setup-ctl" data-group="web" data-key="WebHTTPInterface"></select></label>' +
        '<div class="status">Status: <span id="webhttp-status">-</span></div></fieldset>' +
        '<label class="switch"><input type="checkbox" class="setup-ctl" data-group="general" data-key="ShowStats"> Show Stats</label></div>' +
        '<div id="setup-instances" data-tab="instances"><label>Number of used instances <input type="number" min="1" class="setup-ctl" data-group="instances" data-key="UsedInstances"></label> <span class="max-instances"></span></div>' +
        '<div id="setup-rights" data-tab="rights"><div>Administrator password <button type="button" class="vd-button admin-password-button">Set</button></div>' +
        '<label class="switch"><input type="checkbox" class="setup-ctl" data-group="rights" data-key="AllowPresetChange"> Allow Preset change</label>' + buttons + "</div>" +
        '<div id="setup-tools" data-tab="tools"><button type="button" class="vd-button port-range-button">Change HTTP port range</button></div>' +
        "</div></div>"
    );
    this.element.find(".port").each((_, input) => common.portField(input));
    this.element.appendTo(document.body);
    if (page.webStatus) document.ServerWebStatus(page.webStatus);
    this.element.find(".admin-password-button").on("click", () => go.adminPassword());
    this.element.find(".port-range-button").on("click", () => go.portRange());
    this.element.on("input change", ".setup-ctl", () => this.mark());
    this.element.find("[data-key=UsedInstances]").on("change", (event) => {
      const input = event.target;
      const max = currentdevice ? currentdevice.MaxInstances : 1;
      const n = Number(input.value);
      if (!Number.isInteger(n) || n < 1 || n > max) input.value = input.dataset.loaded;
      this.mark();
    });
    this.tabs = this.element.find(".setup-tabs").tabs({
      beforeActivate: (event, ui) => {
        if (this.switching) return true;
        if (!this.modified(ui.oldPanel)) return true;
        this.ask(ui.oldPanel).then((go_on) => {
          if (!go_on) return;
          this.switching = true;
          this.tabs.tabs("option", "active", ui.newTab.index());
          this.switching = false;
        });
        return false;
      },
      activate: (event, ui) => {
        go.report("setup tab " + ui.newPanel.data("tab"));
        this.mark();
      },
    });
    this.element.dialog({
      autoOpen: false,
      modal: true,
      width: 520,
      title: "Setup",
      classes: { "ui-dialog": "vd-dialog-window" },
      buttons: [
        { text: "Apply", class: "vd-button setup-apply", click: () => this.apply(this.panel()) },
        { text: "Close", class: "vd-button", click: () => this.element.dialog("close") },
      ],
      close: () => go.report("dialog closed"),
      beforeClose: () => {
        if (this.closing || !this.modified(this.panel())) return true;
        this.ask(this.panel()).then((go_on) => {
          if (!go_on) return;
          this.closing = true;
          this.element.dialog("close");
          this.closing = false;
        });
        return false;
      },
    });
  },
  panel() {
    return this.element.find(".setup-tabs > div[data-tab]").filter((_, e) => e.style.display !== "none" && e.getAttribute("aria-hidden") !== "true").first();
  },
  value(ctl) {
    return ctl.type === "checkbox" ? (ctl.checked ? "1" : "0") : ctl.value;
  },
  setValue(ctl, value) {
    if (ctl.type === "checkbox") ctl.checked = value === "1";
    else ctl.value = value;
  },
  // Remembers what the host holds and shows it.
  loadValues() {
    if (!this.element || !parameters || !deviceparameters) return;
    const flag = (b) => (b ? "1" : "0");
    const values = {
      theme: localStorage.theme,
      AutoRun: flag(deviceparameters.AutoRun),
      WebHTTPEnable: flag(deviceparameters.WebHTTPEnable),
      WebHTTPPort: String(deviceparameters.WebHTTPPort),
      WebHTTPInterface: deviceparameters.WebHTTPInterface || "",
      ShowStats: flag(parameters.ShowStats),
      UsedInstances: currentdevice ? String(currentdevice.UsedInstances) : "1",
      AllowPresetChange: flag(deviceparameters.AllowPresetChange),
    };
    const iface = this.element.find("[data-key=WebHTTPInterface]")[0];
    iface.replaceChildren(option("", "Any"), ...aIPAddr.map((a) => option(a, a)));
    if (values.WebHTTPInterface && !aIPAddr.includes(values.WebHTTPInterface)) iface.appendChild(option(values.WebHTTPInterface, values.WebHTTPInterface));
    this.element.find("[data-key=UsedInstances]").attr("max", currentdevice ? currentdevice.MaxInstances : 1);
    this.element.find(".max-instances").text(currentdevice ? "(1 to " + currentdevice.MaxInstances + ")" : "");
    this.element.find(".admin-password-button").text(go.hasPassword() ? "Change" : "Set");
    const shown = {};
    for (const b of deviceparameters.DisplayButtons || []) shown[b.ID] = b.Display;
    this.element.find(".setup-ctl").each((_, ctl) => {
      const value = ctl.dataset.button !== undefined ? flag(shown[ctl.dataset.button] !== false) : values[ctl.dataset.key];
      ctl.dataset.loaded = value === undefined ? "" : value;
      this.setValue(ctl, ctl.dataset.loaded);
    });
    this.mark();
  },
  restore(panel) {
    $(panel).find(".setup-ctl").each((_, ctl) => this.setValue(ctl, ctl.dataset.loaded));
    this.mark();
    go.report("setup restored " + $(panel).data("tab"));
  },
  modified(panel) {
    return $(panel).find(".setup-ctl").toArray().some((ctl) => this.value(ctl) !== ctl.dataset.loaded);
  },
  mark() {
    if (!this.element) return;
    this.element.find(".setup-ctl").each((_, ctl) => {
      const changed = this.value(ctl) !== ctl.dataset.loaded;
      (ctl.closest("label") || ctl).classList.toggle("vd-modified", changed);
    });
    const apply = this.element.dialog("widget").find(".setup-apply");
    const modified = this.modified(this.panel());
    if (apply.prop("disabled") === modified) go.report("setup apply " + (modified ? "enabled" : "disabled"));
    apply.prop("disabled", !modified);
  },
  // "Yes" applies, "No" restores; true when the user may go on.
  ask(panel) {
    return vd.dialog("Changes have not been applied.<br>Do you want to apply them now?", "Setup", ["Yes", "No", "Cancel"]).then((answer) => {
      if (answer === "Yes") return this.apply(panel);
      if (answer === "No") {
        this.restore(panel);
        return true;
      }
      return false;
    });
  },
  // Stores the changes of one tab; true on success.
  apply(panel) {
    const ctls = $(panel).find(".setup-ctl").toArray();
    const get = (key) => ctls.find((c) => c.dataset.key === key);
    const tab = $(panel).data("tab");
    let action;
    if (tab === "display") {
      action = page.chooseTheme(get("theme").value);
    } else if (tab === "instances") {
      action = server_setUsedInstances(Number(get("UsedInstances").value));
    } else {
      const p = Object.assign({}, parameters);
      const dp = JSON.parse(JSON.stringify(deviceparameters));
      let web = false;
      for (const ctl of ctls) {
        if (this.value(ctl) === ctl.dataset.loaded) continue;
        if (ctl.dataset.group === "web") web = true;
        const key = ctl.dataset.key;
        if (ctl.dataset.button !== undefined) {
          const entry = (dp.DisplayButtons || []).find((b) => b.ID === ctl.dataset.button);
          if (entry) entry.Display = ctl.checked;
        } else if (key === "ShowStats") {
          p.ShowStats = ctl.checked;
        } else if (key === "WebHTTPPort") {
          dp.WebHTTPPort = Number(ctl.value);
        } else if (ctl.type === "checkbox") {
          dp[key] = ctl.checked;
        } else {
          dp[key] = ctl.value;
        }
      }
      action = server_setAllParameters(p, dp).then(() => {
        parameters = p;
        deviceparameters = dp;
        if (web) return server_restartServerWeb();
        return null;
      });
    }
    return Promise.resolve(action).then(
      () => {
        for (const ctl of ctls) ctl.dataset.loaded = this.value(ctl);
        this.mark();
        page.go.afterApply();
        return true;
      },
      (error) => {
        this.restore(panel);
        showError(error);
        return false;
      }
    );
  },
  open() {
    return vd.whenUI().then(() => {
      if (!this.element) this.build();
      this.loadValues();
      this.element.dialog("open");
      this.mark();
      go.report("dialog Setup");
    });
  },
  close() {
    if (this.element && this.element.dialog("isOpen")) {
      this.closing = true;
      this.element.dialog("close");
      this.closing = false;
    }
  },
};

go.afterApply = function () {
  byId("stats").classList.toggle("vd-hidden", !parameters.ShowStats);
  page.applyDisplayRules();
};

// ---------------------------------------------------------------- installation

go.installation = {
  element: null,
  open() {
    return vd.whenUI().then(() => this.show());
  },
  show() {
    if (this.element) return;
    this.element = $(
      '<div id="install-dialog" class="vd-dialog"><p><label>1) Select Device <select id="install-device"></select></label></p>' +
        '<p><label>2) Number of used instances <input type="number" min="1" id="install-count"></label> <span id="install-max"></span> ' +
        '<button type="button" class="vd-button" id="install-apply" disabled>Apply</button></p></div>'
    );
    this.element.dialog({
      title: "Installation",
      modal: true,
      width: 520,
      classes: { "ui-dialog": "vd-dialog-window" },
      close: () => {
        this.element.dialog("destroy").remove();
        this.element = null;
        go.report("dialog closed");
      },
    });
    go.report("dialog Installation");
    const select = byId("install-device");
    select.replaceChildren(...[...byId("device-list").options].map((o) => option(o.value, o.text)));
    select.addEventListener("change", () => {
      if (select.value !== "-1") server_loadDevice(select.value).catch(showError);
    });
    const count = byId("install-count");
    count.addEventListener("input", () => this.refreshApply());
    byId("install-apply").addEventListener("click", () => {
      server_setUsedInstances(Number(count.value)).catch(showError);
    });
    this.refresh();
  },
  refresh() {
    if (!this.element) return;
    const select = byId("install-device");
    select.value = currentdevice ? currentdevice.Name : "-1";
    byId("install-count").value = currentdevice ? currentdevice.UsedInstances : "";
    byId("install-max").textContent = currentdevice ? "(of " + currentdevice.MaxInstances + " max)" : "";
    this.refreshApply();
  },
  refreshApply() {
    const n = Number(byId("install-count").value);
    byId("install-apply").disabled = !currentdevice || !Number.isInteger(n) || n < 1 ||
      n > currentdevice.MaxInstances || n === currentdevice.UsedInstances;
  },
};

// ---------------------------------------------------------------- statistics

go.statsRow = function (row, stats) {
  const cells = byId(row).querySelectorAll("td");
  if (!stats || !stats.Period) {
    cells.forEach((c) => (c.textContent = ""));
    return;
  }
  // math.js loads without holding the page up; until then, plain numbers.
  const fixed = (v, digits) => (window.math ? math.format(math.round(v, digits), { notation: "fixed", precision: digits }) : v.toFixed(digits));
  const pct = (v) => fixed((v * 100) / stats.Period, 1);
  const ms = (v) => fixed(v, 3);
  const values = [pct(stats.Min), pct(stats.Avg), pct(stats.Dev), pct(stats.Max),
    ms(stats.Min), ms(stats.Avg), ms(stats.Dev), ms(stats.Max), ms(stats.Period),
    row === "stats-compute" ? common.elapsed(stats.Total) : ""];
  cells.forEach((c, i) => (c.textContent = values[i] === undefined ? "" : values[i]));
};

go.statsTick = function () {
  const table = byId("stats");
  if (!parameters || !parameters.ShowStats || table.classList.contains("vd-hidden")) return;
  server_GetComputeStats().then((s) => go.statsRow("stats-compute", s), () => go.statsRow("stats-compute", null));
  server_GetSwitchStats().then((s) => go.statsRow("stats-switch", s), () => go.statsRow("stats-switch", null));
};

// ---------------------------------------------------------------- start

page.startEmbedded = function () {
  const on = (id, fn) => byId(id).addEventListener("click", fn);
  on("button-admin", go.login);
  on("button-live", go.logout);
  on("button-setup", () => go.setup.open());
  on("button-log", () => server_openEventLog().catch(showError));
  on("button-driver", () => server_controlPanel().catch(showError));
  on("button-naming-folder", () => server_openIONamigDirectory().catch(showError));
  on("stats-reset", () => server_ResetStats().catch(showError));
  byId("device-list").addEventListener("change", (event) => {
    const name = event.target.value;
    if (name !== "-1") server_loadDevice(name).catch(showError);
  });
  byId("naming-list").addEventListener("change", (event) => {
    server_loadIONaming(event.target.value).catch(showError);
  });
  // Alt and a letter press the header button that names it (data-shortcut).
  document.addEventListener("keydown", (event) => {
    if (!event.altKey || event.ctrlKey || event.metaKey || event.key.length !== 1) return;
    const button = document.querySelector('#header [data-shortcut="' + event.key.toLowerCase() + '"]');
    if (!button || button.disabled || button.offsetParent === null) return;
    event.preventDefault();
    button.focus();
    button.click();
  });
  page.noDevice();
  go.fillDevices();
  setInterval(go.statsTick, 1000);
  if (page.events) page.events.start();
  // The installation dialog and the update check wait for the parameters.
  return document.ReloadParameters().then(() => {
    if (parameters && !parameters.IsInstalled) go.installation.open();
    if (page.events && parameters && parameters.StartupCheckUpdate) page.events.checkUpdate(true);
    go.report("ready");
  });
};
