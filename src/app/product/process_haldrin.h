// Process_Haldrin: the product record that binds the generic host to the
// HALDRIN processing library: names and titles, the layout of an instance
// panel (top indicators, meters, buttons), the variables template the page
// polls, the default ports, the start-at-login entry of the current device,
// the device lifecycle the device manager and the device loop report, and
// the sessions of the current device (named snapshots of what each engine
// instance does, one JSON file each in
// $XDG_CONFIG_HOME/VELDOR/HALDRIN TREL/Sessions).
//
// Thread contract: the descriptive queries from any thread; InitDevice on
// the device loop's thread; Start, Stop and isDeviceLoaded from any thread
// (guarded by the product's lock). The session operations come from the
// connections' tasks and the window's binding thread; they run one at a
// time (the session lock), and the product's lock, which guards the state
// shown to the page, is never held while an engine instance is asked, a file
// is read or written, or the registry is written.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/product/replace_file.h"
#include "app/product/session_records.h"
#include "config/autorun/autorun.h"
#include "devices/main_process.h"
#include "devices/product_roles.h"
#include "devices/web_view.h"
#include "platform/registry/registry.h"
#include "process/process_commands_client.h"

namespace trel::app {

inline constexpr Sentinel kSessionNotFound{"Session not found"};
inline constexpr Sentinel kSessionExists{"Session already exists"};
inline constexpr Sentinel kSessionDoesNotExist{"Session does not exist"};
inline constexpr Sentinel kSessionDeleteFailed{"Failed to delete file"};
inline constexpr Sentinel kNoActiveSession{"no session is active"};
inline constexpr Sentinel kSessionInvalidData{"invalid data"};
inline constexpr Sentinel kNotProductConnection{"not a connection of this product"};

class Process_Haldrin;

// The connection of a web-socket client or of the window: its command
// clients, one slot per engine instance, and the session record it received
// last.
class Process_HaldrinConnection : public process::ProcessCommandsClient {
 private:
  friend class Process_Haldrin;
  // Guarded by the product's session lock.
  SessionCurrent sessionentry;
};

// "%s %s" of the title and the device, every run of characters other than
// ASCII letters, digits and "_" replaced by one "_".
std::string getAutorunName(std::string_view name, std::string_view device);

class Process_Haldrin : public devices::ProcessInfo,
                        public devices::ProcessDevice,
                        public devices::ProcessJSONServer {
 public:
  // `main` outlives the product; `autorun` writes the start-at-login entry.
  explicit Process_Haldrin(devices::MainProcess& main, config::Autorun autorun = {});

  // ProcessInfo.
  std::string GetShortName() const override;
  std::string GetTitle() const override;
  std::string GetName() const override { return GetTitle(); }
  std::string GetLongName() const override;
  std::string GetVersion() const override { return "2.0.0"; }
  uint32_t GetHTTPport() const override { return 52001; }
  uint32_t GetWebHTTPport() const override { return 52000; }
  std::vector<devices::Top> GetTop() const override;
  std::vector<devices::Vu> GetVu() const override;
  std::vector<devices::Button> GetButton() const override;
  std::vector<devices::ButtonsDisplay> GetButtonsDisplay() const override;
  std::string GetJSONVars() const override;
  bool HasAutoRun() const override;
  Status CreateAutorun() const override;
  Status DeleteAutorun() const override;

  // ProcessDevice.
  void InitDevice(const std::string& device_name, int used_instances,
                  const registry::Key& key_device) override;
  void Start() override;
  void Stop() override;
  bool isDeviceLoaded() const;
  // Told each device's name as InitDevice reads it (the tray's tooltip),
  // on InitDevice's thread. Set before the device loop starts.
  void SetDeviceListener(std::function<void(const std::string&)> listener);

  // ProcessJSONServer: the session commands ("GetSession", "NewSession",
  // "LoadSession", "SaveSession", "DeleteSession", "SaveAsSession"); any
  // other command is not handled. `connection` must be one this product
  // made (else kNotProductConnection).
  devices::AnalyzeResult AnalyzeJSON(process::ProcessCommandsClient& connection,
                                     const std::string& command, const std::string& data) override;
  std::shared_ptr<Process_HaldrinConnection> CreateProcessConnection() const;

  // Sessions of the current device. Engine instance i is asked through the
  // client in slot i of `connection`. While the device is not started every
  // operation but DeleteSession does nothing and succeeds (GetSession:
  // none). Engine failures are logged and never stop an operation.
  //
  // The session record when it differs from what this connection received
  // last (then it becomes that), else none.
  std::optional<SessionCurrent> GetSession(Process_HaldrinConnection& connection);
  // Creates the session `name` with every instance set to the defaults and
  // saves it. Error: kSessionExists ("Session \"<name>\" alreay exist").
  Status NewSession(Process_HaldrinConnection& connection, const std::string& name);
  // Applies the session file `file` (a Filename of the list) to the
  // instances it lists and makes it current. Errors: kSessionNotFound,
  // kSessionFileUnreadable.
  Status LoadSession(Process_HaldrinConnection& connection, const std::string& file);
  // Stores what each instance does in the current session's file. Error:
  // kNoActiveSession (nothing is written).
  Status SaveSession(Process_HaldrinConnection& connection);
  // Makes `name` the current session and saves it.
  Status SaveAsSession(Process_HaldrinConnection& connection, const std::string& name);
  // Removes the session file `file`. Errors: kSessionDoesNotExist,
  // kSessionDeleteFailed.
  Status DeleteSession(const std::string& file);
  // The current session's file name; empty when none.
  std::string GetCurrentSession() const;
  // The sessions folder: <config>/VELDOR/<product folder>/Sessions.
  std::string SessionsFolder() const;
  // Called inside every session save, after the new text is on disk in its
  // temporary file and before it replaces the session file.
  void SetSessionSaveHook(BeforeReplace hook);

  void InitWebView(devices::WebView* webview);

  std::string DeviceName() const;
  int UsedInstances() const;

 private:
  // Each *Locked operation runs with session_mutex held.
  void initSession();
  // 0: the instances match the current session; 1: they differ; -1: an
  // instance did not answer.
  int CheckSessionLocked(process::ProcessCommandsClient& connection);
  Status SaveSessionLocked(process::ProcessCommandsClient& connection);
  Status SaveSessionFileLocked();
  // Makes {name, file} the current session with `used` default instances.
  void ActivateNewLocked(const std::string& name, const std::string& file, int used);
  // The folder; fatal when the configuration folder is unknown or, when
  // `must_exist`, the folder is missing.
  std::string SessionsFolderOrExit(bool must_exist) const;
  devices::AnalyzeResult SessionCommand(Process_HaldrinConnection& connection,
                                        const std::string& command, const std::string& data);
  registry::Key DeviceKey() const;

  devices::MainProcess& MainProcess;
  devices::WebView* webview = nullptr;
  config::Autorun autorun;
  registry::Key key_device;
  std::string devicename;
  std::function<void(const std::string&)> device_listener;
  int usedinst = 0;
  // Guarded by `mutex`: the page's record and the choice of active entry.
  SessionCurrent curentsession{"", "", std::vector<SessionEntry>{}};
  SessionEntry sessionentryactive;
  // Guarded by `session_mutex`.
  Session sessionactive;
  BeforeReplace save_hook_;
  mutable std::mutex mutex;  // device_loaded, the device fields, the page's session record
  bool device_loaded = false;
  // Session operations one at a time; taken before `mutex`, never inside it.
  mutable std::mutex session_mutex;
};

}  // namespace trel::app
