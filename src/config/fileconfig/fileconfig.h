// The window and theme file: the two window layouts ("admin" for the logged-in
// administrator, "live" for the on-air view) and the page theme, kept in
// $XDG_CONFIG_HOME/VELDOR/<product>/<product>.json (tab-indented JSON). An
// older INI file of the same name is read once and replaced.
// Thread contract: Initialize, Load and Save on the start-up thread or under
// the caller's order; the window callbacks come on the window's thread and
// UpdateLogInOut on a binding or web-server thread. The record is guarded by
// one lock, and `lockcfg` keeps the callbacks from recording the geometry
// changes that a layout switch causes itself.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trel::config {

inline constexpr Sentinel kConfigFileNameEmpty{"failed to load configuration file name empty"};
inline constexpr Sentinel kConfigLoadFailed{"failed to load configuration"};
inline constexpr Sentinel kConfigDecodeFailed{"failed to decode configuration"};
inline constexpr Sentinel kConfigSaveFailed{"failed to save configuration"};
inline constexpr Sentinel kAccountNotFound{"account not found"};
inline constexpr Sentinel kCreateDirectoryFailed{"Failed to create directory"};

// Codes of the load errors ("status %d: err %v").
inline constexpr int kLoadNoFileName = 0;
inline constexpr int kLoadUnreadable = 1;
inline constexpr int kLoadUndecodable = 2;

// One window layout.
struct WndPos {
  int Left = -1;
  int Top = -1;
  int Width = 1024;
  int Height = 800;
  bool Maximize = true;
  bool operator==(const WndPos&) const = default;
};

struct UserParameters {
  std::string Theme;
  bool operator==(const UserParameters&) const = default;
};

// The window operations a layout needs. The desktop window implements them;
// the watchers it is given report from the window's thread.
class LayoutWindow {
 public:
  struct Watchers {
    std::function<void(int width, int height)> size;
    std::function<void(int left, int top)> position;
    std::function<void(int state)> maximize;  // 1 maximised, 0 not
  };
  virtual ~LayoutWindow() = default;
  virtual void WatchSizePos(Watchers watchers) = 0;
  // -1 leaves that coordinate (or the size) unchanged.
  virtual void SetWindowPosSize(int left, int top, int width, int height) = 0;
  virtual void MaximizeWindow() = 0;
  virtual void RestoreWindow() = 0;
};

class FileConfig {
 public:
  FileConfig() = default;
  FileConfig(const FileConfig&) = delete;
  FileConfig& operator=(const FileConfig&) = delete;

  // Resets both layouts, creates the product's folder and reads its file
  // (or migrates the older INI file). Fails with kCreateDirectoryFailed
  // ("Failed to create directory <folder>"): the program cannot go on.
  Status Initialize(std::string_view product);

  // Errors carry the code (kLoad*) and read "status <code>: err <cause>".
  // Members missing from the file keep their values; on a type mismatch
  // whatever else was decoded stays.
  Status Load();
  Status Save() const;

  // Reads the older INI file's "admin" and "live" sections. A file that
  // cannot be parsed changes nothing.
  void LoadOldINI(const std::string& path);

  // Makes `account` current, watches the window for it and applies its layout.
  // The record must outlive the window's watchers.
  void HandleWindowSizePos(std::string_view account, LayoutWindow& window);

  // Switches the layout to "admin" or "live" (kAccountNotFound otherwise)
  // and saves the file.
  Status UpdateLogInOut(std::string_view account);

  void SetTheme(std::string theme);

  // Copies of the record, for the pages and for tests.
  WndPos Admin() const;
  WndPos Live() const;
  UserParameters UserParam() const;
  std::string Account() const;
  bool Locked() const;
  const std::string& FileName() const { return file_name_; }

  // The file text: tab indentation, "<", ">" and "&" as \u003c, \u003e, \u0026.
  std::string Encode() const;

 private:
  WndPos* CurrentLayout();  // under mu_; null for an unknown account
  void OnSize(int width, int height);
  void OnPosition(int left, int top);
  void OnMaximize(int state);

  mutable std::mutex mu_;
  WndPos admin_;
  WndPos live_;
  UserParameters user_param_;
  std::string file_name_;
  std::string account_;
  bool lockcfg_ = false;
  LayoutWindow* window_ = nullptr;
};

// The product's folder under the roaming application-data folder.
Result<std::string> FileConfigFolder(std::string_view product);

}  // namespace trel::config
