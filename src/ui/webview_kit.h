// The embedded web-view kit: one GTK top-level window holding a WebKit view,
// with the bridge through which page functions call the host and the host
// settles their promises. A bound name becomes a global page function that
// posts its sequence number and argument array to a script message handler
// and returns a promise kept in the page's table until Return settles it.
// Thread contract: GTK runs on the thread that created the kit (the window's
// thread); every operation except Dispatch and Terminate is called there.
// Dispatch and Terminate may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct _GtkWindow GtkWindow;          // NOLINT(modernize-use-using): C declaration
typedef struct _WebKitWebView WebKitWebView;  // NOLINT(modernize-use-using): C declaration

namespace trel::ui {

inline constexpr Sentinel kNoDisplay{"cannot open display"};
inline constexpr Sentinel kAlreadyBound{"name already bound"};

// The folder for the view's website data: $WEBVIEW2_DATA_FOLDER when set and
// shorter than 260 characters, else a folder named after the executable under
// the user's configuration folder.
Result<std::string> WebDataFolder();

// "scheme://host[:port]" of an absolute URL (scheme and host in lower case,
// default ports dropped); empty when the URL has no host.
std::string OriginOf(std::string_view url);

class WebViewKit {
 public:
  // Called on the window's thread with the call's sequence number and its
  // arguments as a JSON array text; answer with Return (now or later).
  using Binding = std::function<void(const std::string& seq, const std::string& args)>;

  // Opens GTK (kNoDisplay without a display) and makes the window with its
  // view. `debug` enables the developer tools.
  static Result<std::unique_ptr<WebViewKit>> Create(bool debug);
  ~WebViewKit();
  WebViewKit(const WebViewKit&) = delete;
  WebViewKit& operator=(const WebViewKit&) = delete;

  void SetTitle(std::string_view title);
  void Navigate(std::string_view url);
  // Loads a page from memory that has the origin of `base_url`.
  void LoadHtml(std::string_view html, std::string_view base_url);
  // A script run at the start of every later page load, before the page's own.
  void Init(std::string_view script);
  // Runs a script in the current page; nothing comes back.
  void Eval(std::string_view script);

  // Defines the global page function `name` in this page and every later one.
  Status Bind(const std::string& name, Binding binding);
  // Settles the promise of call `seq`: status 0 resolves with `result` (a
  // JSON text), any other status rejects with it.
  void Return(const std::string& seq, int status, std::string_view result);

  // Only pages of this origin reach the bindings, and the view navigates
  // only within it; a navigation elsewhere goes to `open_elsewhere` instead
  // (normally the default browser). An empty origin allows every page.
  void SetOrigin(std::string origin, std::function<void(const std::string& url)> open_elsewhere);

  // Runs `fn` on the window's thread, later, in order of dispatch. Dropped
  // when the kit is gone first.
  void Dispatch(std::function<void()> fn);
  // Runs the message loop until Terminate or until the window is destroyed.
  void Run();
  void Terminate();

  GtkWindow* Window() const { return window_; }
  WebKitWebView* View() const { return view_; }

  // Calls from pages, and navigations, that were refused for their origin
  // (for tests and logs).
  uint64_t RefusedCalls() const { return refused_calls_.load(); }
  uint64_t RefusedNavigations() const { return refused_navigations_.load(); }

 private:
  struct Shared;  // what queued callbacks and signal handlers hold
  WebViewKit() = default;
  void OnMessage(const std::string& text);
  bool AllowedPage() const;
  bool DecideNavigation(const std::string& url);
  void OnDestroyed();

  std::shared_ptr<Shared> shared_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::map<std::string, Binding, std::less<>> bindings_;
  std::string origin_;
  std::function<void(const std::string&)> open_elsewhere_;
  std::atomic<uint64_t> refused_calls_{0};
  std::atomic<uint64_t> refused_navigations_{0};
};

}  // namespace trel::ui
