// The application object and the tray's actions. Runs on the window's thread.
#include "ui/tray/application.h"

#include <string>

namespace trel::ui {

void Application::InitWebView(DesktopWindow* window) {
  wb_.store(window);
  // Without the tray there is nothing to bring a hidden window back: the
  // close button closes and `minimize` has no effect.
  if (window == nullptr || options_.disable_tray) return;
  SetMinimizeOnClose(true);
  if (options_.minimize) window->Hide();
  window->OnMinimizeOnClose([window] { window->Hide(); });
}

void Application::ShowWebView() {
  if (DesktopWindow* window = wb_.load(); window != nullptr) window->Show();
}

void Application::SetForegroundWindow() {
  if (DesktopWindow* window = wb_.load(); window != nullptr) window->Present();
}

void Application::CloseWebView() {
  SetMinimizeOnClose(false);
  if (DesktopWindow* window = wb_.load(); window != nullptr) window->Close();
}

Result<std::unique_ptr<Tray>> OnSystrayReady(std::string_view title, Application& app) {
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
