// Rules the record mapper applies to every field: the `registry` tag, which
// fields take part, empty values, the text form of list elements and map
// keys, and the helpers shared by loading and saving.
// Thread contract: pure functions, any thread.
#pragma once

#include <cfloat>
#include <cmath>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/winregistry/errors.h"
#include "config/winregistry/fields.h"
#include "config/winregistry/text_form.h"
#include "platform/registry/registry.h"

namespace trel::winregistry::detail {

struct Tag {
  std::string_view name;
  bool skip = false;
  bool omitempty = false;
  bool embed = false;
};
Tag ParseTag(std::string_view field_name, std::string_view tag);

// Names the field being loaded, for errors.
struct Where {
  std::string_view record;
  std::string_view field;
};

inline std::unexpected<MapError> Mismatch(std::string value, std::string type, const Where& w) {
  return std::unexpected<MapError>(MapError(UnmarshalTypeError{
      std::move(value), std::move(type), std::string(w.record), std::string(w.field)}));
}
inline std::unexpected<MapError> Pass(const Error& e) { return std::unexpected<MapError>(e); }

// Read failures that describe the stored value (absent, another type) as
// opposed to failures of the store itself, which always pass through.
inline bool IsMissing(const Error& e) { return e.Is(registry::kNotFound); }
inline bool IsWrongType(const Error& e) { return e.Is(registry::kWrongType); }

// The most elements a stored "Count" may announce.
inline constexpr uint32_t kMaxListCount = 1u << 24;

// The record a map value or list element stands for.
template <typename T>
struct RecordOf {
  using Type = T;
};
template <Reference T>
struct RecordOf<T> {
  using Type = typename RefTraits<T>::Target;
};

// The word naming the stored kind an integer field failed to read as.
template <typename T>
const char* IntegerKind() {
  if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<T>) {
    return IntegerKind<std::underlying_type_t<T>>();
  } else {
    return std::is_signed_v<T> ? "int" : "uint";
  }
}

// Deletes a subkey and everything below it; an absent one is success.
Status DeleteTree(const registry::Key& key, std::string_view name);
// Strikes `name` (compared as registry names are) from `names`.
void Strike(std::vector<std::string>& names, std::string_view name);

// ---- text form of list elements and map keys ----

template <typename E>
std::optional<std::string> ToText(const E& e) {
  if constexpr (TextLike<E> || std::same_as<E, std::string>) {
    return std::string(e);
  } else if constexpr (TextEncodable<E>) {
    auto text = e.MarshalText();
    return text ? std::string(*text) : std::string();
  } else if constexpr (std::is_enum_v<E>) {
    return ToText(static_cast<std::underlying_type_t<E>>(e));
  } else if constexpr (Integer<E>) {
    return std::to_string(e);
  } else if constexpr (std::floating_point<E>) {
    return FormatFloat(static_cast<double>(e));
  } else {
    return std::nullopt;
  }
}

template <typename E>
bool FromText(std::string_view text, E& out) {
  if constexpr (TextLike<E> || std::same_as<E, std::string>) {
    static_cast<std::string&>(out) = std::string(text);
    return true;
  } else if constexpr (TextEncodable<E>) {
    E value{};
    if (auto st = value.UnmarshalText(text); !st) {
      if (!st.error().Is(kWrongTextLength)) return false;
      value = E{};
    }
    out = std::move(value);
    return true;
  } else if constexpr (std::is_enum_v<E>) {
    std::underlying_type_t<E> v{};
    if (!FromText(text, v)) return false;
    out = static_cast<E>(v);
    return true;
  } else if constexpr (Integer<E> && std::is_signed_v<E>) {
    auto v = ParseInt(text);
    if (!v || *v < std::numeric_limits<E>::min() || *v > std::numeric_limits<E>::max()) {
      return false;
    }
    out = static_cast<E>(*v);
    return true;
  } else if constexpr (Integer<E>) {
    auto v = ParseUint(text);
    if (!v || *v > std::numeric_limits<E>::max()) return false;
    out = static_cast<E>(*v);
    return true;
  } else if constexpr (std::floating_point<E>) {
    auto v = ParseFloat(text);
    if (!v) return false;
    if constexpr (sizeof(E) < sizeof(double)) {
      if (std::isfinite(*v) && std::fabs(*v) > static_cast<double>(FLT_MAX)) return false;
    }
    out = static_cast<E>(*v);
    return true;
  } else {
    return false;
  }
}

// A double into a narrower floating field; out of range becomes infinity,
// as an IEEE conversion does (no undefined behaviour for big values).
template <typename F>
F NarrowFloat(double v) {
  if constexpr (sizeof(F) < sizeof(double)) {
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<F>::max())) {
      return v > 0 ? std::numeric_limits<F>::infinity() : -std::numeric_limits<F>::infinity();
    }
  }
  return static_cast<F>(v);
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (Reference<T>) {
    return !v;
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (Integer<T> || std::floating_point<T>) {
    return v == T{};
  } else if constexpr (TextLike<T> || std::same_as<T, std::string> || List<T> || Map<T>) {
    return v.empty();
  } else {
    return false;  // a record is never empty
  }
}

template <typename T>
constexpr bool kSupported =
    Reference<T> || TextLike<T> || TextEncodable<T> || Integer<T> || std::same_as<T, bool> ||
    std::floating_point<T> || std::same_as<T, std::string> || List<T> || Map<T> || Record<T>;

template <typename T>
struct Dependent : std::false_type {};

// Whether a field takes part, and with which tag.
template <typename F>
std::optional<Tag> Participates(const F& f) {
  using M = typename F::Member;
  Tag tag = ParseTag(f.name, f.tag);
  if (tag.skip) return std::nullopt;
  if (!f.exported) {
    if (!f.embedded) return std::nullopt;
    if constexpr (!RecordOrRef<M>) return std::nullopt;
  }
  return tag;
}

}  // namespace trel::winregistry::detail
