// The notification-area icon over libayatana-appindicator3: the program's
// icon, its title, and a menu with "Open", a separator and "Close". A click
// on the icon opens the menu (an indicator has no left-click event); a
// middle click acts as "Open". Without a StatusNotifier host the library
// falls back to a classic tray icon; without any tray nothing shows and
// nothing fails.
// Thread contract: made, used and destroyed on the thread that runs the GTK
// main context (the window's thread); the menu's handlers run there too.
// Create opens GTK when nobody has yet (kTrayFailed without a display).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

typedef struct _AppIndicator AppIndicator;  // NOLINT(modernize-use-using): C declaration
typedef struct _GtkWidget GtkWidget;        // NOLINT(modernize-use-using): C declaration

namespace trel::ui {

inline constexpr Sentinel kTrayFailed{"failed to start the tray icon"};

class Tray {
 public:
  struct Actions {
    std::function<void()> open;   // "Open"
    std::function<void()> close;  // "Close", before the tray quits
  };

  // Shows the icon with `title` as its title and the menu.
  static Result<std::unique_ptr<Tray>> Create(std::string title, Actions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The menu's items, callable directly (tests, other front ends).
  void Open();
  // Runs the close action, then quits the tray.
  void Close();
  // Removes the icon from the notification area; only the first call acts.
  void Quit();

  bool Quitted() const { return quits_ > 0; }
  // How many times quitting took effect: never more than once.
  uint64_t Quits() const { return quits_; }
  const std::string& Title() const { return title_; }
  // The text shown when the pointer rests on the icon (the indicator's
  // title, which StatusNotifier hosts show as the tooltip).
  void SetTooltip(const std::string& text);
  const std::string& Tooltip() const { return tooltip_; }
  // The icon with the update-available mark, or the normal one.
  void ShowUpdateIcon(bool update_available);
  bool UpdateIconShown() const { return update_icon_; }
  AppIndicator* Indicator() const { return indicator_; }

 private:
  Tray() = default;

  std::string title_;
  std::string tooltip_;
  bool update_icon_ = false;
  Actions actions_;
  std::string icon_folder_;  // the icon's PNG file lives here
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  uint64_t quits_ = 0;
};

}  // namespace trel::ui
