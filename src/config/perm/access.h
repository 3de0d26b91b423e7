// Access rights of an engine account: eight rights, a compact text form of
// one letter per right (used in engine commands as a JSON string) and the
// implication rules that keep a set of rights consistent.
// Thread contract: a value type, any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace trel::perm {

struct Access {
  bool Setup = false;         // "S": set-up of the unit; implies Admin
  bool Admin = false;         // "A": every preset right and SelfPassword
  bool LoadPreset = false;    // "x"
  bool ViewPreset = false;    // "v"
  bool WritePreset = false;   // "w": implies LoadPreset and ViewPreset
  bool SavePreset = false;    // "s": implies WritePreset
  bool SelfPassword = false;  // "p"
  bool Inactive = false;      // "-": clears every other right

  // The letters of the rights that are set, in field order; no rules applied.
  std::string MarshalText() const;
  std::string String() const { return MarshalText(); }
  // Each right is set exactly when its letter occurs anywhere in `text`;
  // then the consistency rules are applied. Never fails.
  void UnmarshalText(std::string_view text);

  // A copy with the consistency rules applied.
  Access Sanitize() const;
  // Applies the rules in place: Inactive clears the rest and stops; then
  // Setup -> Admin -> every preset right and SelfPassword; SavePreset ->
  // WritePreset -> LoadPreset and ViewPreset.
  void CheckConsistency();
  // Replaces all eight rights, without applying the rules.
  void ChangeAccess(const Access& other) { *this = other; }

  bool operator==(const Access&) const = default;
};

// In JSON an Access is its text form.
void to_json(nlohmann::json& j, const Access& access);
void to_json(nlohmann::ordered_json& j, const Access& access);
void from_json(const nlohmann::json& j, Access& access);
void from_json(const nlohmann::ordered_json& j, Access& access);

}  // namespace trel::perm
