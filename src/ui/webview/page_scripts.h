// The scripts through which the host calls the page's own functions. Texts
// go in as JSON string literals (quotes, backslashes and control characters
// escaped; bytes that are not UTF-8 replaced), trimmed of surrounding white
// space.
// Thread contract: any thread (pure functions).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trel::ui {

// "document.<function>(<text as a literal>);"
std::string PageCallWithText(std::string_view function, std::string_view text);

// "document.AddLog(<level>,<message as a literal>);": one entry of the
// event log panel.
std::string AddLogScript(int level, std::string_view message);

// "<function>(<json>);" for the page's global functions (the update
// check's OnUpdateSuccess, OnUpdateError, OnUpdateCancel).
std::string GlobalCallWithJson(std::string_view function, std::string_view json);

// "document.ServerWebStatus({"Message":...,"IsError":...});". None (and
// the failure logged) when the status cannot be written as JSON.
std::optional<std::string> ServerWebStatusScript(std::string_view message, bool is_error);

}  // namespace trel::ui
