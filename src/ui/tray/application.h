// The application object: the bridge between the tray and the window. With
// the tray running, closing the window only hides it, so the audio host
// keeps running in the background; the tray's "Open" brings the window back
// and its "Close" ends the program.
// Thread contract: the window's thread (where the tray's handlers run as
// well); the attached window may be read from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/tray/tray.h"
#include "ui/window/window_helpers.h"

namespace trel::ui {

class Application {
 public:
  struct Options {
    bool disable_tray = false;  // `disabletray`: no tray, the close button closes
    bool minimize = false;      // `minimize`: start hidden (only with the tray)
  };

  explicit Application(Options options) : options_(options) {}
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Attaches the window (which must outlive this object's use of it) and,
  // with the tray, turns its close button into "hide" and hides it at once
  // when started with `minimize`. A null window only detaches.
  void InitWebView(DesktopWindow* window);
  // Shows the window, if attached.
  void ShowWebView();
  // Brings the window to the front, if attached.
  void SetForegroundWindow();
  // The tray's "Close": the close button closes again, then the window is
  // asked to close (asynchronously), which ends its run loop.
  void CloseWebView();

  // The tray whose tooltip and icon follow the device and the update
  // check (none: nothing to show). Window's thread.
  void AttachTray(Tray* tray);
  // The current device's name for the tooltip; any thread (the tooltip
  // changes at the next ShowTrayState).
  void SetDeviceName(std::string name);
  // Tooltip and icon: "<title> - New update available" with the update
  // icon when `update_available`, else "<title> - <device>" with the normal
  // icon. Window's thread.
  void ShowTrayState(bool update_available);
  void ShowTrayState() { ShowTrayState(update_available_); }

  DesktopWindow* Window() const { return wb_.load(); }
  const Options& GetOptions() const { return options_; }

 private:
  Options options_;
  std::atomic<DesktopWindow*> wb_{nullptr};
  Tray* tray_ = nullptr;
  bool update_available_ = false;
  std::mutex device_mu_;
  std::string device_name_;
};

// Builds the tray for `app` with the product's title: "Open" shows the
// window and brings it to the front, "Close" closes it for good and quits
// the tray. Called once, on the window's thread, before the window exists or
// after; the tray must be destroyed before `app`.
Result<std::unique_ptr<Tray>> OnSystrayReady(std::string_view title, Application& app);

}  // namespace trel::ui
