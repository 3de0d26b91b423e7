// The hooks on the kit's GTK window: geometry reports, close-to-hide and the
// per-window operations. Signal handlers run on the window's thread; the
// operations come from any thread and are dispatched there.
#include <gtk/gtk.h>

#include <functional>
#include <thread>
#include <utility>

#include "ui/window/window_helpers.h"

namespace trel::ui {
namespace {

// How long the geometry must stay unchanged before it is reported: longer
// than the gaps within one window manager's burst, short against a layout
// an operator would notice unsaved.
constexpr guint kGeometrySettleMs = 150;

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
    : window_(window),
      window_thread_(std::this_thread::get_id()),
      weak_(std::make_unique<WeakHandle>(window)) {
  if (window_ == nullptr) return;
  Connect(
      window_, "configure-event",
      +[](GtkWidget*, GdkEventConfigure*, gpointer data) -> gboolean {
        static_cast<NativeWindow*>(data)->OnConfigure();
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
  if (report_source_ != 0) g_source_remove(report_source_);
  report_source_ = 0;
  if (window_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  window_ = nullptr;
}

void NativeWindow::OnDestroyed() { Detach(); }

void NativeWindow::WatchSizePos(Watchers watchers) { watchers_ = std::move(watchers); }

// A window manager sends a burst of events for one change, not always in
// one go: maximising can move the frame a pixel before the state says
// "maximised", and on a busy machine the main context runs idle between the
// two. The geometry is read once no configure event has come for a moment.
void NativeWindow::OnConfigure() {
  ++configure_events_;
  if (report_source_ != 0) g_source_remove(report_source_);
  report_source_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kGeometrySettleMs,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<NativeWindow*>(data);
        self->report_source_ = 0;
        self->ReportGeometry();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// A configure event stands for both "sized" and "moved". The size is the
// client size (what a resize sets) and the position the frame's (what a move
// sets), so that a recorded layout applies back to the same place.
void NativeWindow::ReportGeometry() {
  // A hidden or minimised window has no geometry worth keeping.
  if (window_ == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk_window != nullptr &&
      (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0) {
    return;
  }
  int width = 0;
  int height = 0;
  int left = 0;
  int top = 0;
  gtk_window_get_size(window_, &width, &height);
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

void NativeWindow::OnWindowThread(std::function<void(GtkWindow*)> fn) {
  if (std::this_thread::get_id() == window_thread_) {
    if (window_ != nullptr) fn(window_);
    return;
  }
  // The weak reference, not window_, says from here whether the window is
  // still there.
  auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&weak_->ref));
  if (window == nullptr) return;
  DispatchToWindow(window, std::move(fn));
  g_object_unref(window);  // the dispatched task holds its own reference
}

void NativeWindow::SetWindowPosSize(int left, int top, int width, int height) {
  OnWindowThread(
      [=](GtkWindow* window) { ui::SetWindowPosSize(window, left, top, width, height); });
}
void NativeWindow::MaximizeWindow() { OnWindowThread(ui::MaximizeWindow); }
void NativeWindow::RestoreWindow() { OnWindowThread(ui::RestoreWindow); }
void NativeWindow::Show() { OnWindowThread(ShowWindow); }
void NativeWindow::Hide() { OnWindowThread(HideWindow); }
void NativeWindow::Present() { OnWindowThread(SetForegroundWindow); }

// Always posted, from any thread, as a close request is.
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
