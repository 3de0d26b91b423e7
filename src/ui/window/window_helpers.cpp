// Operations on the kit's GTK window, the minimize-on-close flag and the
// program's icon. Window operations run on the window's thread, except
// CloseWindow and the flag.
#include "ui/window/window_helpers.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

// The icon's bytes, linked in by the build (icon/trel.png).
extern "C" const unsigned char trel_app_icon_png[];
extern "C" const uint64_t trel_app_icon_png_size;

namespace trel::ui {
namespace {

// Set by the tray's handlers and read on the window's thread.
std::atomic<bool> minimize_on_close{false};

// A window that has been destroyed has left GTK's list of top-level windows.
bool IsLiveToplevel(GtkWindow* window) {
  GList* toplevels = gtk_window_list_toplevels();
  bool live = g_list_find(toplevels, window) != nullptr;
  g_list_free(toplevels);
  return live;
}

// The idle source holds a reference, so the pointer stays valid until it
// runs even when the window is destroyed first.
struct WindowTask {
  GtkWindow* window;
  std::function<void(GtkWindow*)> fn;
  WindowTask(GtkWindow* w, std::function<void(GtkWindow*)> f)
      : window(GTK_WINDOW(g_object_ref(w))), fn(std::move(f)) {}
  ~WindowTask() { g_object_unref(window); }
  WindowTask(const WindowTask&) = delete;
  WindowTask& operator=(const WindowTask&) = delete;
};

gboolean RunWindowTask(gpointer data) {
  auto* task = static_cast<WindowTask*>(data);
  if (IsLiveToplevel(task->window)) task->fn(task->window);
  return G_SOURCE_REMOVE;
}

void FreeWindowTask(gpointer data) { delete static_cast<WindowTask*>(data); }

}  // namespace

void SetWindowPosSize(GtkWindow* window, int left, int top, int width, int height) {
  if (left >= 0 && top >= 0) gtk_window_move(window, left, top);
  if (width > 0 && height > 0) gtk_window_resize(window, width, height);
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window != nullptr) gdk_window_raise(gdk_window);
}

// A hidden window (in the tray) stays hidden and is maximised when shown: a
// layout switch made from a browser must not pop it up.
void MaximizeWindow(GtkWindow* window) { gtk_window_maximize(window); }

void RestoreWindow(GtkWindow* window) {
  gtk_window_unmaximize(window);
  gtk_window_deiconify(window);
}

void ShowWindow(GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); }

void HideWindow(GtkWindow* window) { gtk_widget_hide(GTK_WIDGET(window)); }

void SetForegroundWindow(GtkWindow* window) { gtk_window_present(window); }

void DispatchToWindow(GtkWindow* window, std::function<void(GtkWindow*)> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, RunWindowTask, new WindowTask(window, std::move(fn)),
                  FreeWindowTask);
}

void CloseWindow(GtkWindow* window) {
  DispatchToWindow(window, [](GtkWindow* live) {
    // A close request goes through a delete event, which only a realised
    // window receives; a window never shown is realised for it.
    gtk_widget_realize(GTK_WIDGET(live));
    gtk_window_close(live);
  });
}

std::span<const unsigned char> AppIconPng() {
  return {trel_app_icon_png, static_cast<std::size_t>(trel_app_icon_png_size)};
}

Status SetWindowIcon(GtkWindow* window) {
  std::span<const unsigned char> png = AppIconPng();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return Fail(kIconLoadFailed);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) != FALSE &&
            gdk_pixbuf_loader_close(loader, &error) != FALSE;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    Error failure(kIconLoadFailed, std::string(kIconLoadFailed.text) + ": " +
                                       (error != nullptr ? error->message : "no image"));
    if (error != nullptr) g_error_free(error);
    g_object_unref(loader);
    return Fail(failure);
  }
  // Small and large forms, so that the desktop need not scale at every use.
  GList* icons = nullptr;
  for (int size : std::array{16, 32, 48, 128}) {
    icons = g_list_append(icons, gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_BILINEAR));
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
  g_object_unref(loader);
  return Ok();
}

void SetMinimizeOnClose(bool on) { minimize_on_close.store(on); }

bool MinimizeOnClose() { return minimize_on_close.load(); }

}  // namespace trel::ui
