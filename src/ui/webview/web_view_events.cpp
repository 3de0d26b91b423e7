// The event log panel's feed and viewer, and the update check's bindings.
#include <glib.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "ui/webview/page_scripts.h"
#include "ui/webview/typed_binding.h"
#include "ui/webview/web_view.h"
#include "ui/window/window_helpers.h"

namespace trel::ui {
namespace {

// The panel shows the last minute before the window asked for it.
constexpr std::chrono::seconds kEventsBack{60};

// Builds the two-member object the page receives. For example, UpdateAnswer("Uint64", 7, "") gives
// {"Uint64":7,"Error":""}, and a failure gives the zero or false value together with the error
// text.
BindJson UpdateAnswer(const char* member, BindJson value, const std::string& error) {
  return BindJson{{member, std::move(value)}, {"Error", error}};
}

}  // namespace

Status WebView::BindEvents() {
  WebViewKit& kit = *kit_;
  // Every BindTyped call runs while this list is built, so all bindings are attempted. The loop
  // then returns only the first failure.
  for (Status s : {
           BindTyped(kit, "go_RegisterEvent",
                     [this] {
                       // The mutex serialises repeated registrations, so two calls cannot both
                       // open the log. event_log_ is read and set only under this mutex.
                       std::lock_guard lock(events_mu_);
                       // Once open, the feed runs until the window closes; a
                       // log that could not be opened is tried again.
                       if (event_log_ || setup_.log_name.empty()) return;
                       // A failed open leaves event_log_ null, so the next registration tries
                       // again.
                       auto log = journal::OpenLog(setup_.log_name);
                       if (!log) {
                         log::Level(log::kError, "{}", log.error().Text());
                         return;
                       }
                       // The feed only hands each entry to the window's thread.
                       auto st = (*log)->Notify(std::chrono::system_clock::now() - kEventsBack,
                                                [this](const journal::EventRecord& r) {
                                                  Eval(AddLogScript(r.level, r.message));
                                                });
                       // On failure the opened log is dropped at the end of this scope and
                       // event_log_ stays null, so a later call reopens it.
                       if (!st) {
                         log::Level(log::kError, "{}", st.error().Text());
                         return;
                       }
                       // Stored only after both steps succeed. Once it is set, later calls return
                       // at the check above.
                       event_log_ = std::move(*log);
                     }),
           BindTyped(kit, "go_openEventLog", [this] { OpenEventLog(); }),
       }) {
    if (!s) return s;
  }
  return Ok();
}

// A terminal that follows the source's entries in the journal (the folder
// of journal files instead when one is set for the program).
void WebView::OpenEventLog() const {
  // Without a source name there is nothing to filter the journal by, so nothing is launched.
  if (setup_.log_name.empty()) return;
  std::vector<std::string> argv = {"x-terminal-emulator", "-e",
                                   "journalctl",          "--follow",
                                   "--lines=200",         "--identifier=" + setup_.log_name};
  // An empty TREL_JOURNAL_DIR counts as unset. TREL_JOURNAL_DIR=/srv/j appends --directory=/srv/j,
  // so journalctl reads that folder instead of the system journal.
  if (const char* dir = std::getenv("TREL_JOURNAL_DIR"); dir != nullptr && *dir != '\0') {
    argv.push_back(std::string("--directory=") + dir);
  }
  // The PATH lookup only checks that the terminal exists. The found path is freed, and Execute
  // receives the bare name in argv[0].
  gchar* terminal = g_find_program_in_path(argv[0].c_str());
  if (terminal == nullptr) {
    log::Level(log::kWarn, "No terminal ({}) to show the event log in", argv[0]);
    return;
  }
  g_free(terminal);
  Execute(argv);
}

Status WebView::BindUpdate() {
  // The checker reports back through this object's UpdateSink methods below. The bound lambdas
  // dereference update_, so it is created before any binding can be called.
  update_ = std::make_unique<update::UpdateChecker>(setup_.update_server, setup_.product_label,
                                                    setup_.product_version,
                                                    static_cast<update::UpdateSink&>(*this));
  WebViewKit& kit = *kit_;
  for (Status s : {
           BindTyped(kit, "go_CheckUpdate",
                     [this](bool silent) {
                       auto id = update_->Check(silent);
                       // A failed check answers with id 0 plus the error text, so the page always
                       // gets both members.
                       if (!id) return UpdateAnswer("Uint64", 0, id.error().Text());
                       return UpdateAnswer("Uint64", *id, "");
                     }),
           BindTyped(kit, "go_CancelUpdate",
                     [this](uint64_t id) {
                       auto cancelled = update_->Cancel(id);
                       // A failed cancel answers false with the error text; a successful one
                       // passes the checker's own true or false.
                       if (!cancelled) return UpdateAnswer("Bool", false, cancelled.error().Text());
                       return UpdateAnswer("Bool", *cancelled, "");
                     }),
           BindTyped(kit, "go_CleanUpdate",
                     [this](uint64_t id) { return UpdateAnswer("Bool", update_->Clean(id), ""); }),
       }) {
    if (!s) return s;
  }
  return Ok();
}

void WebView::OnUpdateSuccess(const update::UpdateData& data) {
  // The page is told first, then the host. An empty version counts as no update available.
  Eval(GlobalCallWithJson("OnUpdateSuccess", update::UpdateDataJson(data)));
  UpdateOutcome(!data.version.empty());
}

void WebView::OnUpdateError(bool silent, const std::string& text) {
  const BindJson error{{"silentmode", silent}, {"error", text}};
  // The replace handler substitutes invalid UTF-8 in the error text, where a plain dump would
  // throw.
  Eval(GlobalCallWithJson("OnUpdateError",
                          error.dump(-1, ' ', false, BindJson::error_handler_t::replace)));
  UpdateOutcome(false);
}

void WebView::OnUpdateCancel(bool silent) {
  // A plain dump is enough here, since a single bool cannot hold invalid UTF-8.
  Eval(GlobalCallWithJson("OnUpdateCancel", BindJson{{"silentmode", silent}}.dump()));
  UpdateOutcome(false);
}

void WebView::UpdateOutcome(bool update_available) {
  // The outcome callback is optional. It is handed to Post rather than called directly.
  if (!setup_.update_outcome) return;
  Post([this, update_available] { setup_.update_outcome(update_available); });
}

}  // namespace trel::ui
