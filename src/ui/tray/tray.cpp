// The notification-area icon and its menu. Runs on the window's thread.
#include "ui/tray/tray.h"

#include <cairo.h>
#include <fmt/printf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <fstream>
#include <span>
#include <string>
#include <utility>

#include "ui/window/window_helpers.h"

namespace trel::ui {
namespace {

// The indicator takes its icon by name from a folder: the built-in image is
// written there once.
constexpr const char* kIconName = "trel-tray";
// Name of the second icon file, drawn by WriteUpdateIcon into the same folder; ShowUpdateIcon
// switches between the two names.
constexpr const char* kUpdateIconName = "trel-tray-update";

Error IconNotWritten() {
  return Error(kTrayFailed, std::string(kTrayFailed.text) + ": icon not written");
}

Status WriteIcon(const std::string& folder) {
  std::span<const unsigned char> png = AppIconPng();
  std::ofstream out(folder + "/" + kIconName + ".png", std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // Closing before testing the stream means a failure while flushing the last bytes is reported
  // too, not only a failed open or write.
  out.close();
  if (!out) return Fail(IconNotWritten());
  return Ok();
}

// The update-available icon: the program's icon with an amber dot in its
// upper right corner, drawn from the built-in image.
Status WriteUpdateIcon(const std::string& folder) {
  // cairo reads the PNG through a C callback; the reader tracks how far into the built-in bytes it
  // has got.
  struct Reader {
    std::span<const unsigned char> png;
    size_t at = 0;
  } reader{AppIconPng()};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
      +[](void* data, unsigned char* out, unsigned int length) {
        auto* r = static_cast<Reader*>(data);
        if (r->png.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::copy_n(r->png.begin() + static_cast<std::ptrdiff_t>(r->at), length, out);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return Fail(IconNotWritten());
  }
  const double size = cairo_image_surface_get_width(surface);
  cairo_t* cr = cairo_create(surface);
  // Sizes follow the width: for a 64-pixel icon the radius is 12.8 and the centre is at (49.92,
  // 14.08), inset by the radius plus 2% of the width from the top and right edges.
  const double radius = size * 0.2;
  cairo_arc(cr, size - radius - size * 0.02, radius + size * 0.02, radius, 0, 2 * G_PI);
  cairo_set_source_rgb(cr, 0.12, 0.12, 0.12);
  cairo_fill_preserve(cr);
  cairo_arc(cr, size - radius - size * 0.02, radius + size * 0.02, radius * 0.78, 0, 2 * G_PI);
  cairo_set_source_rgb(cr, 1.0, 0.66, 0.0);
  cairo_fill(cr);
  cairo_destroy(cr);
  const std::string path = folder + "/" + kUpdateIconName + ".png";
  const cairo_status_t written = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) return Fail(IconNotWritten());
  return Ok();
}

// Returns the item so the caller can also make it the indicator's middle-click target; the handler
// has no destroy notifier, so `data` is not owned here.
GtkWidget* AddItem(GtkWidget* menu, const std::string& label, const std::string& tooltip,
                   void (*on_activate)(GtkMenuItem*, gpointer), gpointer data) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  gtk_widget_set_tooltip_text(item, tooltip.c_str());
  g_signal_connect_data(item, "activate", reinterpret_cast<GCallback>(on_activate), data, nullptr,
                        static_cast<GConnectFlags>(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::Create(std::string title, Actions actions) {
  // The tray may come up before the window (which would open GTK itself).
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return Fail(Error(kTrayFailed, std::string(kTrayFailed.text) + ": cannot open display"));
  }
  // The icons are written before the indicator exists because it loads them by name from this
  // folder.
  auto folder = MakePrivateTempFolder("trel-tray");
  if (!folder) return Fail(folder.error().Wrap(kTrayFailed.text));
  std::unique_ptr<Tray> tray(new Tray());
  // The folder is recorded before any write, so an early return destroys the tray and its
  // destructor removes the folder.
  tray->icon_folder_ = *folder;
  tray->title_ = std::move(title);
  tray->actions_ = std::move(actions);
  if (auto written = WriteIcon(tray->icon_folder_); !written) return Fail(written.error());
  if (auto written = WriteUpdateIcon(tray->icon_folder_); !written) return Fail(written.error());

  tray->indicator_ = app_indicator_new_with_path(
      "trel", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray->icon_folder_.c_str());
  if (tray->indicator_ == nullptr) return Fail(kTrayFailed);
  tray->SetTooltip(tray->title_);
  app_indicator_set_icon_full(tray->indicator_, kIconName, tray->title_.c_str());

  // The handlers get the raw Tray pointer; the object is on the heap, so returning the unique_ptr
  // leaves that pointer valid.
  Tray* self = tray.get();
  tray->menu_ = gtk_menu_new();
  // Sinks the menu's floating reference so the tray owns it and the unref in the destructor
  // balances it.
  g_object_ref_sink(tray->menu_);
  GtkWidget* open = AddItem(
      tray->menu_, "Open", fmt::sprintf("Open %s", tray->title_),
      +[](GtkMenuItem*, gpointer data) { static_cast<Tray*>(data)->Open(); }, self);
  gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), gtk_separator_menu_item_new());
  AddItem(
      tray->menu_, "Close", fmt::sprintf("Close %s", tray->title_),
      +[](GtkMenuItem*, gpointer data) { static_cast<Tray*>(data)->Close(); }, self);
  gtk_widget_show_all(tray->menu_);
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  // A middle click on the icon activates this item, that is, the open action.
  app_indicator_set_secondary_activate_target(tray->indicator_, open);
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  // Quit runs first so the icon is made passive while the indicator is still referenced.
  Quit();
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) {
    // The indicator may outlive our reference for a while (pending bus
    // calls): its items must no longer reach this object.
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* item = items; item != nullptr; item = item->next) {
      g_signal_handlers_disconnect_by_data(item->data, this);
    }
    g_list_free(items);
    // The widget is destroyed, then the reference taken in Create is dropped.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (!icon_folder_.empty()) RemoveFolder(icon_folder_);
}

void Tray::Open() {
  if (actions_.open) actions_.open();
}

void Tray::Close() {
  if (actions_.close) actions_.close();
  // Runs after the action and acts only once, so the destructor's later Quit does nothing more.
  Quit();
}

void Tray::SetTooltip(const std::string& text) {
  // Kept even without an indicator; ShowUpdateIcon reuses it as the icon's description.
  tooltip_ = text;
  if (indicator_ != nullptr) app_indicator_set_title(indicator_, tooltip_.c_str());
}

void Tray::ShowUpdateIcon(bool update_available) {
  update_icon_ = update_available;
  if (indicator_ == nullptr) return;
  app_indicator_set_icon_full(indicator_, update_available ? kUpdateIconName : kIconName,
                              tooltip_.c_str());
}

void Tray::Quit() {
  // quits_ goes from 0 to 1 and stays there; later calls return here.
  if (quits_ > 0) return;
  ++quits_;
  if (indicator_ != nullptr) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
}

}  // namespace trel::ui
