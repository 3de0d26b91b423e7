// The record mapper's errors: UnmarshalTypeError for stored data that does
// not fit the destination, carried by MapError, an Error that callers test
// and print like any other.
// Thread contract: value types, any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace trel::winregistry {

inline constexpr Sentinel kUnmarshalType{"reg: cannot unmarshal"};
inline constexpr Sentinel kInvalidStringValue{"invalid string value"};

struct UnmarshalTypeError {
  std::string Value;   // "bool", "int", "uint", "float", "string", "slice", "map", or the text
  std::string Type;    // the destination's type name
  std::string Struct;  // the record type being loaded
  std::string Field;   // the record field being loaded ("[key]" for a map key)

  // "reg: cannot unmarshal V into S.F of type T", or "... into value of type T".
  std::string Message() const;
};

// An Error that may carry the UnmarshalTypeError it was made from.
class MapError : public Error {
 public:
  MapError(Error e) : Error(std::move(e)) {}  // NOLINT(implicit)
  MapError(const Sentinel& s) : Error(s) {}   // NOLINT(implicit)
  explicit MapError(UnmarshalTypeError u)
      : Error(kUnmarshalType, u.Message()), unmarshal_(std::move(u)) {}

  const UnmarshalTypeError* Unmarshal() const { return unmarshal_ ? &*unmarshal_ : nullptr; }

 private:
  std::optional<UnmarshalTypeError> unmarshal_;
};

using MapStatus = std::expected<void, MapError>;

}  // namespace trel::winregistry
