/*
 * Creates one GTK window holding a WebKit view, stores the view's website data in a per-executable
 * folder, and wires a bridge between page and host. kBridgeScript installs window.__trel. Bind
 * adds a global page function that posts {id, method, params} to the "__trel" message handler.
 * OnMessage checks the page origin and the message shape, then calls the stored Binding. Return
 * evaluates window.__trel.settle to resolve or reject the page's promise. A Shared object, kept by
 * every queued task, owns the main loop and the alive and terminated flags, so tasks that run
 * after the kit is gone skip their work.
 */
#include "ui/webview_kit.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/paths/paths.h"

namespace trel::ui {
namespace {

using Json = nlohmann::json;

// Must match both the messageHandlers name used in kBridgeScript and the detail in
// "script-message-received::__trel".
constexpr const char* kHandlerName = "__trel";
// A 259-character value passes (259 + 1 <= 260). A 260-character value falls back to the
// configuration folder.
constexpr size_t kMaxDataFolder = 260;  // characters, the terminating zero included

// The promise table and the call path of every bound function. A random page
// token in each sequence number keeps a late answer meant for an earlier page
// from settling a call of this one.
constexpr const char* kBridgeScript = R"JS((function() {
  if (window.__trel) return;
  var calls = {};
  var next = 1;
  var token = Math.random().toString(36).slice(2);
  var post = window.webkit.messageHandlers.__trel;
  Object.defineProperty(window, "__trel", {value: Object.freeze({
    call: function(name, args) {
      var seq = token + "." + (next++);
      return new Promise(function(resolve, reject) {
        calls[seq] = {resolve: resolve, reject: reject};
        post.postMessage(JSON.stringify({id: seq, method: name, params: args}));
      });
    },
    settle: function(seq, status, result) {
      var c = calls[seq];
      if (!c) return;
      delete calls[seq];
      if (status === 0) c.resolve(result); else c.reject(result);
    }
  })});
})();)JS";

// The JSON dump quotes and escapes the name, so any name becomes a valid JS string literal. For
// "foo" the result is window["foo"] = function() { return window.__trel.call("foo",
// [arguments...]); }.
std::string BindScript(const std::string& name) {
  std::string quoted = Json(name).dump();
  return "window[" + quoted + "] = function() { return window.__trel.call(" + quoted +
         ", Array.prototype.slice.call(arguments)); };";
}

// Injected into the top frame only, at document start, so bridge and bindings exist before the
// page's own scripts run. The unref drops the creation reference once the manager holds the
// script.
void AddUserScript(WebKitUserContentManager* manager, std::string_view source) {
  std::string text(source);
  WebKitUserScript* script =
      webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// Connected without a destroy notify, so GLib never frees data. These handlers are removed by data
// pointer in the destructor and in OnDestroyed.
template <typename Fn>
void Connect(gpointer instance, const char* signal, Fn* handler, gpointer data) {
  g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr,
                        static_cast<GConnectFlags>(0));
}

}  // namespace

// Held by queued callbacks, so that a callback that runs after the kit has
// gone does nothing.
struct WebViewKit::Shared {
  // The destructor clears alive, and RunTask checks it before running a dispatched function.
  std::atomic<bool> alive{true};
  // Set by Terminate. Run returns at once when it is already set.
  std::atomic<bool> terminated{false};
  // Uses the default main context, the same one that GTK events and g_idle_add sources use, so
  // running this loop also drives the window.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() { g_main_loop_unref(loop); }
};

namespace {

struct DispatchTask {
  // Holding the Shared state keeps alive, and the loop, valid even when the kit is destroyed
  // before the task runs.
  std::shared_ptr<void> keep;  // the kit's shared state
  const std::atomic<bool>* alive;
  std::function<void()> fn;
};

gboolean RunTask(gpointer data) {
  auto* task = static_cast<DispatchTask*>(data);
  if (task->alive->load()) task->fn();
  // Each task is one-shot. After removal GLib calls FreeTask, which also runs for a source that is
  // removed without running.
  return G_SOURCE_REMOVE;
}

void FreeTask(gpointer data) { delete static_cast<DispatchTask*>(data); }

}  // namespace

Result<std::string> WebDataFolder() {
  if (const char* value =
          std::getenv("WEBVIEW2_DATA_FOLDER");  // NOLINT(concurrency-mt-unsafe): read before any
                                                // thread changes the environment
      value != nullptr && *value != '\0' && std::string_view(value).size() + 1 <= kMaxDataFolder) {
    return std::string(value);
  }
  auto config = paths::UserConfigDir();
  if (!config) return Fail(config.error());
  auto exe = paths::ExecutablePath();
  if (!exe) return Fail(exe.error());
  // For example, a config folder /home/u/.config and an executable /opt/app/trel give
  // /home/u/.config/trel.
  return *config + "/" + std::filesystem::path(*exe).filename().string();
}

std::string OriginOf(std::string_view url) {
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return "";
  std::string origin;
  const char* host = g_uri_get_host(uri);
  if (host != nullptr && *host != '\0') {
    gchar* scheme = g_ascii_strdown(g_uri_get_scheme(uri), -1);
    gchar* lower_host = g_ascii_strdown(host, -1);
    // An IPv6 address is written in brackets, as in the URL.
    bool ipv6 = std::string_view(lower_host).find(':') != std::string_view::npos;
    origin = std::string(scheme) + "://" + (ipv6 ? "[" : "") + lower_host + (ipv6 ? "]" : "");
    // When the URL names no port, the result is not positive, so the check below leaves it out.
    int port = g_uri_get_port(uri);
    bool default_port = (port == 80 && origin.starts_with("http:")) ||
                        (port == 443 && origin.starts_with("https:"));
    if (port > 0 && !default_port) origin += ":" + std::to_string(port);
    g_free(lower_host);
    g_free(scheme);
  }
  g_uri_unref(uri);
  return origin;
}

Result<std::unique_ptr<WebViewKit>> WebViewKit::Create(bool debug) {
  // Fails when GTK cannot open a display.
  if (gtk_init_check(nullptr, nullptr) == FALSE) return Fail(kNoDisplay);
  auto folder = WebDataFolder();
  if (!folder) return Fail(folder.error());

  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<WebViewKit> kit(new WebViewKit());
  kit->shared_ = std::make_shared<Shared>();

  // Data and cache share the one folder.
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", folder->c_str(), "base-cache-directory", folder->c_str(), nullptr);
  // Loopback traffic must never leave the machine through a proxy of the
  // environment.
  webkit_website_data_manager_set_network_proxy_settings(
      data_manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  // The context keeps its own reference to the data manager, so the local reference is dropped
  // next. The view does the same with context and content below.
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  kit->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(kit->view_);
  webkit_settings_set_enable_developer_extras(settings, debug ? TRUE : FALSE);
  // Paired with the permission handler below, which allows clipboard requests without asking.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

  WebViewKit* self = kit.get();
  Connect(
      content, "script-message-received::__trel",
      +[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        gchar* text = jsc_value_to_string(value);
        // A value that cannot be converted becomes "", which fails to parse in OnMessage and is
        // dropped.
        static_cast<WebViewKit*>(data)->OnMessage(text != nullptr ? text : "");
        g_free(text);
      },
      self);
  // Registering the handler creates window.webkit.messageHandlers.__trel, which kBridgeScript
  // captures as post.
  webkit_user_content_manager_register_script_message_handler(content, kHandlerName);
  AddUserScript(content, kBridgeScript);

  Connect(
      kit->view_, "permission-request",
      +[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
        // Returning FALSE leaves every non-clipboard request to WebKit's default handling.
        if (!WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return FALSE;
        webkit_permission_request_allow(request);
        return TRUE;
      },
      nullptr);
  Connect(
      kit->view_, "decide-policy",
      +[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
          gpointer data) -> gboolean {
        // Response and other decision types pass through untouched.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          return FALSE;
        }
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string url = webkit_uri_request_get_uri(request);
        auto* kit_self = static_cast<WebViewKit*>(data);
        bool user = webkit_navigation_action_is_user_gesture(action) != FALSE;
        // The view has no second window: a new window opens elsewhere.
        bool stay = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                    kit_self->DecideNavigation(url);
        // Returning FALSE lets WebKit apply its default, which loads the page.
        if (stay) return FALSE;
        // A new-window action is always refused, even for the allowed origin. Only a user gesture
        // reaches open_elsewhere_, so a scripted redirect elsewhere is counted and dropped
        // silently.
        webkit_policy_decision_ignore(decision);
        ++kit_self->refused_navigations_;
        if (user && kit_self->open_elsewhere_) kit_self->open_elsewhere_(url);
        return TRUE;
      },
      self);

  kit->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_default_size(kit->window_, 1024, 800);
  gtk_container_add(GTK_CONTAINER(kit->window_), GTK_WIDGET(kit->view_));
  // A user closing the window clears the pointers and ends the loop, so Run returns.
  Connect(
      kit->window_, "destroy",
      +[](GtkWidget*, gpointer data) { static_cast<WebViewKit*>(data)->OnDestroyed(); }, self);
  gtk_widget_show_all(GTK_WIDGET(kit->window_));
  return kit;
}

WebViewKit::~WebViewKit() {
  // Cleared first, so any dispatched task that runs later skips its function while Shared lives on
  // in those tasks.
  shared_->alive = false;
  if (window_ != nullptr) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    // Handlers are disconnected before gtk_widget_destroy, which emits "destroy", so OnDestroyed
    // and the message handler cannot reach a kit being torn down.
    g_signal_handlers_disconnect_by_data(content, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
    window_ = nullptr;
    view_ = nullptr;
  }
}

void WebViewKit::OnDestroyed() {
  // Only the content manager's handlers need removing here, since the window and view are already
  // being destroyed. Nulling the pointers turns later view calls into no-ops and makes the
  // destructor skip its teardown.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  window_ = nullptr;
  view_ = nullptr;
  Terminate();
}

void WebViewKit::SetTitle(std::string_view title) {
  if (window_ == nullptr) return;
  gtk_window_set_title(window_, std::string(title).c_str());
}

void WebViewKit::Navigate(std::string_view url) {
  if (view_ == nullptr) return;
  webkit_web_view_load_uri(view_, std::string(url).c_str());
}

void WebViewKit::LoadHtml(std::string_view html, std::string_view base_url) {
  if (view_ == nullptr) return;
  webkit_web_view_load_html(view_, std::string(html).c_str(), std::string(base_url).c_str());
}

void WebViewKit::Init(std::string_view script) {
  if (view_ == nullptr) return;
  AddUserScript(webkit_web_view_get_user_content_manager(view_), script);
}

void WebViewKit::Eval(std::string_view script) {
  if (view_ == nullptr) return;
  // The explicit length means the view need not be null-terminated. No callback is given, so the
  // result and any script error are discarded.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

Status WebViewKit::Bind(const std::string& name, Binding binding) {
  // A duplicate name is refused before anything changes.
  if (bindings_.contains(name)) return Fail(kAlreadyBound);
  bindings_.emplace(name, std::move(binding));
  std::string script = BindScript(name);
  // Init covers later page loads, and Eval defines the function in the current page.
  Init(script);
  Eval(script);
  return Ok();
}

void WebViewKit::Return(const std::string& seq, int status, std::string_view result) {
  // The result is pasted in as raw JS, so it must be JSON text. Return("ab.3", 0, "{\"x\":1}")
  // evaluates window.__trel.settle("ab.3", 0, {"x":1}). settle ignores a seq it does not hold,
  // such as one from an earlier page's token.
  std::string script = "window.__trel.settle(" + Json(seq).dump() + ", " + std::to_string(status) +
                       ", " + std::string(result) + ");";
  Eval(script);
}

void WebViewKit::SetOrigin(std::string origin,
                           std::function<void(const std::string& url)> open_elsewhere) {
  origin_ = std::move(origin);
  open_elsewhere_ = std::move(open_elsewhere);
}

bool WebViewKit::AllowedPage() const {
  if (origin_.empty()) return true;
  // Compares the origin of the view's current top-level URI.
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr && OriginOf(uri) == origin_;
}

bool WebViewKit::DecideNavigation(const std::string& url) {
  if (origin_.empty()) return true;
  // A blank or inline frame takes the origin of the page that made it.
  if (url == "about:blank" || url == "about:srcdoc") return true;
  return OriginOf(url) == origin_;
}

void WebViewKit::OnMessage(const std::string& text) {
  if (!AllowedPage()) {
    ++refused_calls_;
    return;
  }
  // With exceptions off, bad JSON parses to a discarded value, which fails is_object. Any rejected
  // message is dropped without settling, so its promise stays pending.
  Json message = Json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  auto id = message.find("id");
  auto method = message.find("method");
  auto params = message.find("params");
  if (id == message.end() || !id->is_string() || method == message.end() || !method->is_string() ||
      params == message.end() || !params->is_array()) {
    return;
  }
  auto found = bindings_.find(method->get<std::string>());
  if (found == bindings_.end()) return;
  // A copy: the binding may bind or answer further calls while it runs.
  Binding binding = found->second;
  // The params are re-serialised as compact text, with invalid UTF-8 replaced rather than
  // throwing.
  binding(id->get<std::string>(), params->dump(-1, ' ', false, Json::error_handler_t::replace));
}

void WebViewKit::Dispatch(std::function<void()> fn) {
  auto* task = new DispatchTask{shared_, &shared_->alive, std::move(fn)};
  // g_idle_add_full may be called from any thread. Sources of equal priority run in the order they
  // were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunTask, task, FreeTask);
}

void WebViewKit::Run() {
  // When Terminate ran first, Run returns here; otherwise the quit task queued by Terminate stops
  // the loop.
  if (shared_->terminated) return;
  g_main_loop_run(shared_->loop);
}

void WebViewKit::Terminate() {
  shared_->terminated = true;
  // Queued rather than called, so that a Terminate before Run, or from
  // another thread, still ends the loop once it runs.
  auto* task = new DispatchTask{shared_, &shared_->terminated, {}};
  // The task checks terminated, set just above, so the quit always runs. Its keep reference holds
  // the loop valid even after the kit is gone.
  GMainLoop* loop = shared_->loop;
  task->fn = [loop] { g_main_loop_quit(loop); };
  g_idle_add_full(G_PRIORITY_DEFAULT, RunTask, task, FreeTask);
}

}  // namespace trel::ui
