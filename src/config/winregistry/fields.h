// How a record describes its fields to the registry record mapper: a static
// table, written once per record type, listing the fields in declaration
// order with their name, member pointer, `registry` tag text and flags.
//
//   struct Parameters {
//     std::string SSLCertificate;
//     PasswordEncrypted AdminPassword;
//     bool IsInstalled = false;
//     bool ShowStats = false;
//     TREL_REGISTRY_RECORD(Parameters,
//                          TREL_REG_FIELD(SSLCertificate),
//                          TREL_REG_FIELD(AdminPassword),
//                          TREL_REG_FIELD(IsInstalled).Tag("-"),
//                          TREL_REG_FIELD(ShowStats))
//   };
//
// Fields that are not listed never take part. Tag("Name,omitempty,embed")
// is the tag text; Unexported() and Embedded() mark fields that stand for
// private or anonymous members of the stored records.
//
// Kinds a field may have (checked when the table is used): bool, integers
// and enums of any width, float, double, std::string and types derived from
// it (named text types), types with a text encoding (TextEncodable below),
// other records, std::vector and std::map / std::unordered_map of these, and
// references (std::unique_ptr, std::shared_ptr, std::optional) to any of
// them.
// Thread contract: compile-time descriptions, no state.
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace trel::winregistry {

template <typename R, typename M>
struct Field {
  using Record = R;
  using Member = M;

  std::string_view name;  // the field's own name
  M R::*member;
  std::string_view tag;  // the `registry` tag text
  bool exported = true;
  bool embedded = false;

  constexpr Field Tag(std::string_view text) const {
    Field f = *this;
    f.tag = text;
    return f;
  }
  constexpr Field Embedded() const {
    Field f = *this;
    f.embedded = true;
    return f;
  }
  constexpr Field Unexported() const {
    Field f = *this;
    f.exported = false;
    return f;
  }
};

template <typename R, typename M>
constexpr Field<R, M> MakeField(std::string_view name, M R::*member) {
  return Field<R, M>{name, member, {}, true, false};
}

// Inside the record's definition: its name and its field table.
#define TREL_REGISTRY_RECORD(Type, ...)                              \
  using RegistrySelf = Type;                                         \
  static constexpr std::string_view RegistryName() { return #Type; } \
  static constexpr auto RegistryFields() { return std::make_tuple(__VA_ARGS__); }

#define TREL_REG_FIELD(member) ::trel::winregistry::MakeField(#member, &RegistrySelf::member)

// ---- kinds ----

template <typename T>
concept Record = requires {
  T::RegistryFields();
  { T::RegistryName() } -> std::convertible_to<std::string_view>;
};

// A type with a text encoding: MarshalText gives its text form,
// UnmarshalText reads one into the object. A fixed-size identifier whose
// UnmarshalText fails only because the text has the wrong length returns
// kWrongTextLength; the mapper then keeps the zero value.
template <typename T>
concept TextEncodable = requires(const T& c, T& m, std::string_view s) {
  { c.MarshalText() } -> std::convertible_to<Result<std::string>>;
  { m.UnmarshalText(s) } -> std::convertible_to<Status>;
};

inline constexpr Sentinel kWrongTextLength{"wrong text length"};

// Named text types (derived from std::string) are stored as plain text.
template <typename T>
concept TextLike = std::derived_from<T, std::string>;

template <typename T>
concept Integer = (std::integral<T> && !std::same_as<T, bool>) || std::is_enum_v<T>;

template <typename T>
struct RefTraits : std::false_type {};
template <typename T>
struct RefTraits<std::unique_ptr<T>> : std::true_type {
  using Target = T;
  static std::unique_ptr<T> Make() { return std::make_unique<T>(); }
};
template <typename T>
struct RefTraits<std::shared_ptr<T>> : std::true_type {
  using Target = T;
  static std::shared_ptr<T> Make() { return std::make_shared<T>(); }
};
template <typename T>
struct RefTraits<std::optional<T>> : std::true_type {
  using Target = T;
  static std::optional<T> Make() { return std::optional<T>(std::in_place); }
};
template <typename T>
concept Reference = RefTraits<T>::value;

template <typename T>
struct VectorTraits : std::false_type {};
template <typename E, typename A>
struct VectorTraits<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <typename T>
concept List = VectorTraits<T>::value;

// A list stored as "Count" and one subkey per element.
template <typename T>
concept RecordList = List<T> && Record<typename T::value_type>;

template <typename T>
struct MapTraits : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct MapTraits<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct MapTraits<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <typename T>
concept Map = MapTraits<T>::value;

// A record, or a reference to one.
template <typename T>
concept RecordOrRef = Record<T> ||(Reference<T>&& Record<typename RefTraits<T>::Target>);

// ---- type names for errors (int32, []string, map[int32]Rec, *Rec: the
// notation the stored error texts use) ----

template <typename T>
std::string TypeName() {
  if constexpr (requires { T::RegistryName(); }) {
    return std::string(T::RegistryName());
  } else if constexpr (Reference<T>) {
    return "*" + TypeName<typename RefTraits<T>::Target>();
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<T>) {
    return TypeName<std::underlying_type_t<T>>();
  } else if constexpr (std::integral<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else if constexpr (std::floating_point<T>) {
    return "float" + std::to_string(8 * sizeof(T));
  } else if constexpr (std::derived_from<T, std::string>) {
    return "string";
  } else if constexpr (List<T>) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (Map<T>) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (TextEncodable<T>) {
    return "text";
  } else {
    return "unknown";
  }
}

}  // namespace trel::winregistry
