// The hooks on the kit's GTK window: geometry reports, close-to-hide and the
// per-window operations. Runs on the window's thread.
#include <gtk/gtk.h>

#include <utility>

#include "ui/window/window_helpers.h"

namespace trel::ui {
namespace {

template <typename Handler>
void Connect(gpointer instance, const char* signal, Handler handler, gpointer data) {
  g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr,
                        static_cast<GConnectFlags>(0));
}

}  // namespace

struct NativeWindow::WeakHandle {
  GWeakRef ref;
  explicit WeakHandle(GtkWindow* window) { g_weak_ref_init(&ref, window); }
  ~WeakHandle() { g_weak_ref_clear(&ref); }
  WeakHandle(const WeakHandle&) = delete;
  WeakHandle& operator=(const WeakHandle&) = delete;
};

NativeWindow::NativeWindow(GtkWindow* window)
    : window_(window), weak_(std::make_unique<WeakHandle>(window)) {
  if (window_ == nullptr) return;
  Connect(
      window_, "configure-event",
      +[](GtkWidget*, GdkEventConfigure*, gpointer data) -> gboolean {
        auto* self = static_cast<NativeWindow*>(data);
        int width = 0;
        int height = 0;
        gtk_window_get_size(self->window_, &width, &height);
        self->OnConfigure(width, height);
        return FALSE;
      },
      this);
  Connect(
      window_, "window-state-event",
      +[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
        if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
          bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
          static_cast<NativeWindow*>(data)->OnWindowState(maximized);
        }
        return FALSE;
      },
      this);
  Connect(
      window_, "delete-event",
      +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        return static_cast<NativeWindow*>(data)->OnDelete() ? TRUE : FALSE;
      },
      this);
  Connect(
      window_, "destroy",
      +[](GtkWidget*, gpointer data) { static_cast<NativeWindow*>(data)->OnDestroyed(); }, this);
}

NativeWindow::~NativeWindow() { Detach(); }

void NativeWindow::Detach() {
  if (window_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  window_ = nullptr;
}

void NativeWindow::OnDestroyed() { Detach(); }

void NativeWindow::WatchSizePos(Watchers watchers) { watchers_ = std::move(watchers); }

// A configure event stands for both "sized" and "moved". The size is the
// client size (what a resize sets) and the position the frame's (what a move
// sets), so that a recorded layout applies back to the same place.
void NativeWindow::OnConfigure(int width, int height) {
  ++configure_events_;
  // A hidden or minimised window has no geometry worth keeping.
  if (!gtk_widget_get_mapped(GTK_WIDGET(window_))) return;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk_window != nullptr &&
      (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0) {
    return;
  }
  int left = 0;
  int top = 0;
  gtk_window_get_position(window_, &left, &top);
  last_seen_ = {.left = left, .top = top, .width = width, .height = height};
  if (maximized_) {
    maximized_size_ = std::pair{width, height};
    return;
  }
  // Leaving the maximised state can still bring a configure event with the
  // maximised geometry; it is not the restored layout.
  if (maximized_size_.has_value()) {
    if (*maximized_size_ == std::pair{width, height}) return;
    maximized_size_.reset();
  }
  if (width > 0 && height > 0 && std::pair{width, height} != reported_size_) {
    reported_size_ = {width, height};
    if (watchers_.size) watchers_.size(width, height);
  }
  if (left > 0 && top > 0 && std::pair{left, top} != reported_position_) {
    reported_position_ = {left, top};
    if (watchers_.position) watchers_.position(left, top);
  }
}

void NativeWindow::OnWindowState(bool maximized) {
  ++state_events_;
  if (maximized == maximized_) return;
  maximized_ = maximized;
  if (watchers_.maximize) watchers_.maximize(maximized ? 1 : 0);
}

bool NativeWindow::OnDelete() {
  ++close_requests_;
  if (!MinimizeOnClose()) return false;
  ++hidden_on_close_;
  if (minimize_on_close_) minimize_on_close_();
  return true;
}

void NativeWindow::SetWindowPosSize(int left, int top, int width, int height) {
  if (window_ != nullptr) ui::SetWindowPosSize(window_, left, top, width, height);
}
void NativeWindow::MaximizeWindow() {
  if (window_ != nullptr) ui::MaximizeWindow(window_);
}
void NativeWindow::RestoreWindow() {
  if (window_ != nullptr) ui::RestoreWindow(window_);
}
void NativeWindow::Show() {
  if (window_ != nullptr) ShowWindow(window_);
}
void NativeWindow::Hide() {
  if (window_ != nullptr) HideWindow(window_);
}
void NativeWindow::Present() {
  if (window_ != nullptr) SetForegroundWindow(window_);
}
// Any thread: the weak reference, not window_, says whether the window is
// still there.
void NativeWindow::Close() {
  auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&weak_->ref));
  if (window == nullptr) return;
  CloseWindow(window);
  g_object_unref(window);
}
void NativeWindow::OnMinimizeOnClose(std::function<void()> callback) {
  minimize_on_close_ = std::move(callback);
}

}  // namespace trel::ui
