// The application object and the tray's actions. Runs on the window's thread.
#include "ui/tray/application.h"

#include <string>
#include <utility>

namespace trel::ui {

void Application::InitWebView(DesktopWindow* window) {
  // Stored even when the tray is disabled, so Window(), ShowWebView and CloseWebView still reach
  // the window.
  wb_.store(window);
  // Without the tray there is nothing to bring a hidden window back: the
  // close button closes and `minimize` has no effect.
  if (window == nullptr || options_.disable_tray) return;
  SetMinimizeOnClose(true);
  if (options_.minimize) window->Hide();
  // The handler keeps the raw window pointer, so the window must outlive its use here.
  window->OnMinimizeOnClose([window] { window->Hide(); });
}

void Application::ShowWebView() {
  if (DesktopWindow* window = wb_.load(); window != nullptr) window->Show();
}

void Application::SetForegroundWindow() {
  if (DesktopWindow* window = wb_.load(); window != nullptr) window->Present();
}

void Application::CloseWebView() {
  // Turned off first, or the handler set in InitWebView would turn this close back into a hide.
  SetMinimizeOnClose(false);
  if (DesktopWindow* window = wb_.load(); window != nullptr) window->Close();
}

void Application::AttachTray(Tray* tray) { tray_ = tray; }

void Application::SetDeviceName(std::string name) {
  std::lock_guard lock(device_mu_);
  device_name_ = std::move(name);
}

void Application::ShowTrayState(bool update_available) {
  // Kept before the tray check, so the argument-less overload can replay it once a tray is
  // attached.
  update_available_ = update_available;
  if (tray_ == nullptr || options_.disable_tray) return;
  std::string device;
  {
    std::lock_guard lock(device_mu_);
    // Only the copy is made under the lock; the tray is updated after the lock is released.
    device = device_name_;
  }
  // With title "T": an update gives "T - New update available" and leaves the device out;
  // otherwise an empty device name gives just "T".
  if (update_available) {
    tray_->SetTooltip(tray_->Title() + " - New update available");
  } else {
    tray_->SetTooltip(device.empty() ? tray_->Title() : tray_->Title() + " - " + device);
  }
  tray_->ShowUpdateIcon(update_available);
}

Result<std::unique_ptr<Tray>> OnSystrayReady(std::string_view title, Application& app) {
  // The actions capture `app` by reference, so `app` must outlive the tray; "Open" shows the
  // window before raising it.
  return Tray::Create(std::string(title), {
                                              .open =
                                                  [&app] {
                                                    app.ShowWebView();
                                                    app.SetForegroundWindow();
                                                  },
                                              .close = [&app] { app.CloseWebView(); },
                                          });
}

}  // namespace trel::ui
