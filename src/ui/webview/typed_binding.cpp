#include "ui/webview/typed_binding.h"

namespace trel::ui {

Outcome Reject(const Error& e) {
  // Text that is not UTF-8 still reaches the page, with its bad bytes replaced.
  return {-1, BindJson(e.Text()).dump(-1, ' ', false, BindJson::error_handler_t::replace)};
}

Error DecodeError(const BindJson& value, const char* wanted) {
  return Error(std::string("cannot decode ") + value.type_name() + " " +
               value.dump(-1, ' ', false, BindJson::error_handler_t::replace) + " into " + wanted);
}

}  // namespace trel::ui
