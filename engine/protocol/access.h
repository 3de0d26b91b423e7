// Rights of an engine account, with their one-letter text form ("S" set-up,
// "A" administrator, "x" load, "v" view, "w" change, "s" save presets, "p"
// own password, "-" disabled) and the rules that keep a set consistent.
// Thread contract: plain value.
#pragma once

#include <string>
#include <string_view>

namespace haldrin::protocol {

struct Access {
  bool setup = false, admin = false, load_preset = false, view_preset = false, write_preset = false,
       save_preset = false, self_password = false, inactive = false;

  static Access Parse(std::string_view text);  // letters anywhere, then the rules
  static Access All();
  std::string String() const;  // letters in table order
  void CheckConsistency();
  bool operator==(const Access&) const = default;
};

}  // namespace haldrin::protocol
