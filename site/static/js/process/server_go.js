// Embedded-mode adapter: every server_ call is the window's binding of the
// same stem. Failures are written to the console and passed on.
(function (global) {
  "use strict";

  function bind(binding) {
    return function (...args) {
      const fn = global[binding];
      if (typeof fn !== "function") return Promise.reject(binding + " is not available");
      return fn(...args).catch((error) => {
        console.error("server_go:", binding, error);
        throw error;
      });
    };
  }

  const names = {
    server_getAllParameters: "go_getAllParameters",
    server_getCurrentDevice: "go_getCurrentDevice",
    server_getDeviceParameters: "go_getDeviceParameters",
    server_newClient: "go_newClient",
    server_closeClient: "go_closeClient",
    server_sendCommand: "go_sendCommand",
    server_setProcessorName: "go_setProcessorName",
    server_getSession: "go_getSession",
    server_loadSession: "go_loadSession",
    server_saveSession: "go_saveSession",
    server_saveasSession: "go_saveasSession",
    server_newSession: "go_newSession",
    server_deleteSession: "go_deleteSession",
    server_getAllDevices: "go_getAllDevices",
    server_getIONamingList: "go_getIONamingList",
    server_getCurrentIONaming: "go_getCurrentIONaming",
    server_loadDevice: "go_loadDevice",
    server_loadIONaming: "go_loadIONaming",
    server_openIONamigDirectory: "go_openIONamigDirectory",
    server_controlPanel: "go_controlPanel",
    server_setUsedInstances: "go_setUsedInstances",
    server_addInput: "go_addInput",
    server_removeInput: "go_removeInput",
    server_addOutput: "go_addOutput",
    server_removeOutput: "go_removeOutput",
    server_replaceOutput: "go_replaceOutput",
    server_updateDevicePort: "go_updateDevicePort",
    server_reloadDriver: "go_reloadDriver",
    server_setupAdmin: "go_setupAdmin",
    server_updateLogInOut: "go_updateLogInOut",
    server_RegisterEvent: "go_RegisterEvent",
    server_GetComputeStats: "go_GetComputeStats",
    server_GetSwitchStats: "go_GetSwitchStats",
    server_ResetStats: "go_ResetStats",
    server_setAllParameters: "go_setAllParameters",
    server_getAllIP: "go_getAllIP",
    server_checkAdmin: "go_checkAdmin",
    server_isElevated: "go_isElevated",
    server_restartAsAdmin: "go_restartAsAdmin",
    server_restartApplication: "go_restartApplication",
    server_restartServerWeb: "go_restartServerWeb",
    server_openEventLog: "go_openEventLog",
    server_openDevice: "go_openDevice",
    server_setTheme: "go_setTheme",
  };
  for (const [name, binding] of Object.entries(names)) global[name] = bind(binding);
  global.server_open = function () {};
})(window);
