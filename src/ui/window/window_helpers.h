// Native behaviour around the web-view kit's GTK window: geometry reports for
// the window and theme file, close-to-hide while the tray runs, placement,
// show/hide/close, the program's icon, plus the two system services used at
// start-up and restart (a detached child process, a private temporary folder).
// Thread contract: the free functions that take a window run on the window's
// thread (the thread that runs the GTK main context), except DispatchToWindow
// and CloseWindow, which any thread may use, as the minimize-on-close flag.
// NativeWindow's operations may be called from any thread (see there). Execute and the folder
// helpers may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/fileconfig/fileconfig.h"

typedef struct _GtkWindow GtkWindow;  // NOLINT(modernize-use-using): C declaration

namespace trel::ui {

inline constexpr Sentinel kIconLoadFailed{"failed to load the window icon"};
inline constexpr Sentinel kTempFolderFailed{"failed to create the temporary folder"};

// Placement. A negative left or top keeps the position, a negative width or
// height keeps the size; the window is raised.
void SetWindowPosSize(GtkWindow* window, int left, int top, int width, int height);
// Maximises a shown window; a hidden one stays hidden and shows maximised.
void MaximizeWindow(GtkWindow* window);
// Back from maximised or minimised.
void RestoreWindow(GtkWindow* window);
void ShowWindow(GtkWindow* window);
// The window stays alive, only unmapped.
void HideWindow(GtkWindow* window);
// Shows the window if hidden and brings it to the front.
void SetForegroundWindow(GtkWindow* window);
// Runs `fn` with the window later on the window's thread (the GTK main
// context), in order of posting, unless the window has been destroyed by
// then. Any thread, while the window exists.
void DispatchToWindow(GtkWindow* window, std::function<void(GtkWindow*)> fn);
// Posts a close request (a delete event) and returns at once; callable from
// any thread. The request runs later on the window's thread and is dropped
// when the window is gone by then. A window never shown is closed as well.
void CloseWindow(GtkWindow* window);
// The program's icon (built into the program) as the window's icon.
Status SetWindowIcon(GtkWindow* window);

// The program's icon: PNG bytes built into the program.
std::span<const unsigned char> AppIconPng();

// 1: a close request hides the window (the tray runs); 0: it closes. Any
// thread.
void SetMinimizeOnClose(bool on);
bool MinimizeOnClose();

// The window operations the application object needs; the desktop window
// implements them.
class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Present() = 0;
  // Asynchronous close request; any thread.
  virtual void Close() = 0;
  // Called on the window's thread when a close request was turned into
  // "hide" because minimize-on-close is 1. The callback does the hiding.
  virtual void OnMinimizeOnClose(std::function<void()> callback) = 0;
  virtual GtkWindow* NativeHandle() const = 0;
};

// The hooks on one GTK window. Watches configure-event (size, position),
// window-state-event (maximised) and delete-event, and offers the layout and
// desktop operations on that window. Reports follow these rules: a size only
// when width and height are > 0, a position only when left and top are > 0,
// neither while maximised; maximising reports 1 only, leaving it reports 0
// only, and the next size change reports the size again. Nothing is reported
// while the window is hidden.
// Thread contract: made on the window's thread, where its signal handlers
// and the callbacks run. The layout and desktop operations may be called from
// any thread (the window and theme file switches layouts from a web-server
// thread): off the window's thread they are dispatched onto it and run later,
// in order. Detach and the destructor run on the window's thread.
// Owns its signal connections (ends them in Detach or the destructor); the
// window must outlive it or be destroyed first (then it detaches itself).
class NativeWindow : public config::LayoutWindow, public DesktopWindow {
 public:
  explicit NativeWindow(GtkWindow* window);
  ~NativeWindow() override;
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  // Ends the signal connections; idempotent.
  void Detach();

  // Installs the size, position and maximise callbacks (HandleWindowSizePos
  // of the window and theme file comes here).
  void WatchSizePos(Watchers watchers) override;
  void SetWindowPosSize(int left, int top, int width, int height) override;
  void MaximizeWindow() override;
  void RestoreWindow() override;

  void Show() override;
  void Hide() override;
  void Present() override;
  void Close() override;
  void OnMinimizeOnClose(std::function<void()> callback) override;
  GtkWindow* NativeHandle() const override { return window_; }

  // The geometry read for the last report, before any rule decided what to
  // report (for tests that wait on a move or resize).
  struct Geometry {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Geometry&) const = default;
  };
  Geometry LastSeen() const { return last_seen_; }
  // Geometry and state events handled so far (for tests that wait on them).
  uint64_t ConfigureEvents() const { return configure_events_; }
  uint64_t StateEvents() const { return state_events_; }
  uint64_t CloseRequests() const { return close_requests_; }
  // Close requests turned into "hide".
  uint64_t HiddenOnClose() const { return hidden_on_close_; }
  bool Maximized() const { return maximized_; }

 private:
  struct WeakHandle;  // a thread-safe weak reference to the window

  void OnConfigure();
  void ReportGeometry();
  void OnWindowState(bool maximized);
  bool OnDelete();  // true: swallowed
  void OnDestroyed();
  // Runs `fn` now on the window's thread, else dispatches it there.
  void OnWindowThread(std::function<void(GtkWindow*)> fn);

  GtkWindow* window_;
  std::thread::id window_thread_;
  std::unique_ptr<WeakHandle> weak_;
  Watchers watchers_;
  std::function<void()> minimize_on_close_;
  bool maximized_ = false;
  std::optional<std::pair<int, int>> maximized_size_;
  std::pair<int, int> reported_size_{-1, -1};
  std::pair<int, int> reported_position_{-1, -1};
  Geometry last_seen_;
  uint64_t hidden_on_close_ = 0;
  unsigned report_source_ = 0;  // the pending geometry report, if any
  uint64_t configure_events_ = 0;
  uint64_t state_events_ = 0;
  uint64_t close_requests_ = 0;
};

// Starts `command_line` as a detached child in its own session: split as
// the shell would split words (quotes, backslashes), but never run through a
// shell; no descriptors beyond standard input, output and error are
// inherited, and the child is not left as a zombie. Failures are silent.
void Execute(std::string_view command_line);
void Execute(const std::vector<std::string>& argv);

// A fresh folder "<prefix><random digits>" in $TMPDIR (default /tmp), made
// atomically with mode 0700 (kTempFolderFailed otherwise).
Result<std::string> MakePrivateTempFolder(std::string_view prefix = "adm");
// Removes the folder and everything in it; errors are ignored.
void RemoveFolder(const std::string& path);

}  // namespace trel::ui
