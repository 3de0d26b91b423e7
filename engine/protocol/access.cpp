/*
 * Converts an account's rights between flags and their letter text, and closes every parsed set
 * under the implication rules in CheckConsistency.
 */
#include "protocol/access.h"

namespace haldrin::protocol {

// Unknown letters are ignored, and the order or repetition of letters does not matter.
Access Access::Parse(std::string_view text) {
  Access a;
  auto has = [&](char c) { return text.find(c) != std::string_view::npos; };
  a.setup = has('S');
  a.admin = has('A');
  a.load_preset = has('x');
  a.view_preset = has('v');
  a.write_preset = has('w');
  a.save_preset = has('s');
  a.self_password = has('p');
  a.inactive = has('-');
  a.CheckConsistency();
  return a;
}

Access Access::All() { return Parse("SAxvwsp"); }

std::string Access::String() const {
  std::string text;
  if (setup) text += 'S';
  if (admin) text += 'A';
  if (load_preset) text += 'x';
  if (view_preset) text += 'v';
  if (write_preset) text += 'w';
  if (save_preset) text += 's';
  if (self_password) text += 'p';
  if (inactive) text += '-';
  return text;
}

// The steps run in order, so setup turns on admin before admin expands. Example: Parse("s") gives
// save, hence change, hence load and view, so String() reads "xvws"; any set containing '-'
// collapses to just "-".
void Access::CheckConsistency() {
  if (inactive) {
    *this = Access{};
    inactive = true;
    return;
  }
  if (setup) admin = true;
  if (admin) load_preset = view_preset = write_preset = save_preset = self_password = true;
  if (save_preset) write_preset = true;
  if (write_preset) load_preset = view_preset = true;
}

}  // namespace haldrin::protocol
