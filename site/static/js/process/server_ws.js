// Browser-mode adapter: every server_ call becomes a request on the host's
// web-socket channel. Functions only the window offers are answered by the
// host as unknown commands or refused here.
(function (global) {
  "use strict";

  // The socket opens as soon as this script runs, while the page's other
  // scripts load; the page is filled once both the socket and the page's
  // start (server_open) are there.
  let started = false;
  const reload = () => Promise.resolve(document.ReloadParameters()).then(() => document.ReloadDevice());
  const client = new WSClient(WSClient.pageURL("/wsnorrel"), {
    onOpen() {
      if (started) reload();
    },
    // The host closes the socket when it stops its web server (device
    // reset, program end); the page reconnects once a second until the
    // server is back, then reloads as at the first opening.
    onClose() {
      console.warn("server_ws: websocket closed");
      document.AsioReset();
      setTimeout(() => client.open(), 1000);
    },
    onEvent(cmd, data) {
      if (!started) return;
      switch (cmd) {
        case "ReloadDevice":
          document.ReloadDevice();
          break;
        case "ReloadParameters":
          document.ReloadParameters();
          break;
        case "AsioReset":
          document.AsioReset();
          break;
        case "UpdateTheme":
          if (typeof data === "string") page.applyTheme(data);
          break;
        default:
          console.warn("server_ws: unknown event", cmd);
      }
    },
  });

  function call(cmd, data) {
    return client.request(cmd, data).catch((error) => {
      console.error("server_ws:", cmd, error);
      throw error;
    });
  }
  function resolvesNotImplemented(name) {
    return () => Promise.resolve({ Error: name + " Not Implemented" });
  }
  function rejectsNotImplemented(name) {
    return () => Promise.reject(name + " Not Implemented");
  }

  const api = {
    server_open() {
      started = true;
      if (client.isOpen()) reload();
    },
    server_getAllParameters: () => call("GetAllParameters"),
    server_getCurrentDevice: () => call("GetCurrentDevice"),
    server_getDeviceParameters: () => call("GetDeviceParameters"),
    server_newClient: (idx) => call("NewClient", { Idx: idx }),
    server_closeClient: (idx) => call("CloseClient", { Idx: idx }),
    server_sendCommand: (idx, cmd) => call("SendCommand", { Idx: idx, Cmd: cmd }),
    server_setProcessorName: (idx, name) => call("SetProcessorName", { Idx: idx, Name: name }),
    server_getSession() {
      if (!client.isOpen()) return Promise.resolve({ Bool: false, Error: "websocket not open" });
      return call("GetSession");
    },
    server_loadSession: (name) => call("LoadSession", { Name: name }),
    server_saveSession: () => call("SaveSession"),
    server_saveasSession: (name) => call("SaveAsSession", { Name: name }),
    server_newSession: (name) => call("NewSession", { Name: name }),
    server_deleteSession: (name) => call("DeleteSession", { Name: name }),
    server_getAllDevices: () => call("GetAllDevices"),
    server_getIONamingList: () => call("GetIONamingList"),
    server_getCurrentIONaming: () => call("GetCurrentIONaming"),
    server_loadDevice: (name) => call("LoadDevice", name),
    server_loadIONaming: (name) => call("LoadIONaming", name),
    server_openIONamigDirectory: () => call("OpenIONamigDirectory"),
    server_controlPanel: () => call("ControlPanel"),
    server_setUsedInstances: (n) => call("SetUsedInstances", n),
    server_addInput: (inst, input) => call("AddInput", { Idx: inst, Input: input }),
    server_removeInput: (inst) => call("RemoveInput", { Idx: inst }),
    server_addOutput: (inst, output) => call("AddOutput", { Idx: inst, Output: output }),
    server_removeOutput: (inst, output) => call("RemoveOutput", { Idx: inst, Output: output }),
    server_replaceOutput: (inst, from, to) => call("ReplaceOutput", { Idx: inst, Old: from, New: to }),
    server_updateDevicePort: (port, inst) => call("UpdateDevicePort", { Port: port, Idx: inst }),
    server_reloadDriver: () => call("ReloadDriver"),
    server_setupAdmin: (password) => call("SetupAdmin", password),
    server_updateLogInOut: (account) => call("UpdateLogInOut", account),
    server_RegisterEvent: () => call("RegisterEvent"),
    server_GetComputeStats: () => call("GetComputeStats"),
    server_GetSwitchStats: () => call("GetSwitchStats"),
    server_ResetStats: () => call("ResetStat"),
    server_setAllParameters: resolvesNotImplemented("server_setAllParameters"),
    server_getAllIP: resolvesNotImplemented("server_getAllIP"),
    server_checkAdmin: rejectsNotImplemented("server_checkAdmin"),
    server_isElevated: rejectsNotImplemented("server_isElevated"),
    server_restartAsAdmin: rejectsNotImplemented("server_restartAsAdmin"),
    server_restartApplication: rejectsNotImplemented("server_restartApplication"),
    server_restartServerWeb: rejectsNotImplemented("server_restartServerWeb"),
    server_openEventLog: rejectsNotImplemented("server_openEventLog"),
    server_openDevice: rejectsNotImplemented("server_openDevice"),
  };
  Object.assign(global, api);
  client.open();
})(window);
