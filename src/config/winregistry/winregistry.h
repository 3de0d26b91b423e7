// The registry record mapper: copies a whole record (a type with a field
// table, see fields.h) into a registry key and back.
//
//   Load(root, "SOFTWARE\\VELDOR\\HALDRIN.asio\\parameters", params);
//   Save(device_key, "INSTANCE#0001", instance);
//
// Load opens root\path for reading; a key that does not exist gives the
// registry's kNotFound error unchanged, which callers use to recognise a
// record that was never saved. Save creates or opens root\path for reading
// and writing; saving a null reference creates the key and writes nothing.
//
// Each field uses the value or subkey named by its tag (or its own name):
// bool as REG_DWORD 0/1; integers of up to 32 bits as REG_DWORD, wider ones
// as REG_QWORD; float and double as REG_SZ text (text_form.h); texts and
// text-encodable types as REG_SZ; lists of text-encodable or plain elements
// as REG_MULTI_SZ; lists of records as a subkey with "Count" and the
// subkeys "0", "1", ...; maps as a subkey with one record subkey per entry;
// other records as a subkey, or in the same key with "embed". A field whose
// stored value is missing is left as it is (a text-encodable record becomes
// its zero value; a list of text-encodable elements fails). "omitempty"
// skips empty values on save; "-" leaves the field out.
//
// Errors are returned, never logged: UnmarshalTypeError for stored data
// that does not fit the field, kInvalidStringValue for a list element or
// map key without a text form, and registry errors (including store
// failures) unchanged. The first error ends the operation; neither
// operation is atomic.
// Thread contract: no state and no lock; callers must not run two
// operations on one key at the same time.
#pragma once

#include <cfloat>
#include <cmath>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/winregistry/fields.h"
#include "config/winregistry/text_form.h"
#include "platform/registry/registry.h"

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

namespace detail {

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
// as a plain conversion would on the platforms the design came from.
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
constexpr bool kSupported = Reference<T> || TextLike<T> || TextEncodable<T> || Integer<T> ||
                            std::same_as<T, bool> || std::floating_point<T> ||
                            std::same_as<T, std::string> || List<T> || Map<T> || Record<T>;

template <typename T>
struct Dependent : std::false_type {};

template <Record R>
MapStatus LoadRecord(const registry::Key& key, R& record);
template <Record R>
MapStatus SaveRecord(const registry::Key& key, const R& record);

template <typename T>
MapStatus LoadRecordOrRef(const registry::Key& key, T& value) {
  if constexpr (Reference<T>) {
    if (!value) value = RefTraits<T>::Make();
    return LoadRecord(key, *value);
  } else {
    return LoadRecord(key, value);
  }
}

// ---- loading one field ----

template <typename T>
MapStatus LoadField(const registry::Key& key, const Tag& tag, T& field, const Where& where);

template <typename L>
MapStatus LoadRecordList(const registry::Key& key, const Tag& tag, L& field, const Where& where) {
  using E = typename L::value_type;
  auto sub = key.OpenSubKey(tag.name, registry::kRead);
  if (!sub) return IsMissing(sub.error()) ? MapStatus() : Pass(sub.error());
  auto count = sub->GetValue("Count");
  if (!count) return IsMissing(count.error()) ? MapStatus() : Pass(count.error());
  if (count->type != registry::kDword || count->data.size() != 4) return {};
  uint32_t n = 0;
  for (size_t i = 0; i < 4; ++i) n |= uint32_t{count->data[i]} << (8 * i);
  // A damaged count must not make the program allocate without end.
  if (n > kMaxListCount) return Mismatch("slice", TypeName<L>(), where);
  L list(n);
  for (uint32_t i = 0; i < n; ++i) {
    auto element = sub->OpenSubKey(std::to_string(i), registry::kRead);
    if (!element) continue;
    if (!LoadRecordOrRef(*element, list[i])) list[i] = E{};
  }
  field = std::move(list);
  return {};
}

template <typename M>
MapStatus LoadMap(const registry::Key& key, const Tag& tag, M& field) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static_assert(RecordOrRef<V>, "map values must be records or references to records");
  auto sub = key.OpenSubKey(tag.name, registry::kRead);
  if (!sub) return IsMissing(sub.error()) ? MapStatus() : Pass(sub.error());
  field = M();
  auto names = sub->SubKeyNames();
  if (!names) return Pass(names.error());
  for (const auto& name : *names) {
    K k{};
    if (!FromText(name, k)) return Mismatch(name, TypeName<K>(), Where{TypeName<M>(), "[key]"});
    V v{};
    auto entry = sub->OpenSubKey(name, registry::kRead);
    if (!entry) continue;
    if (!LoadRecordOrRef(*entry, v)) continue;
    field.insert_or_assign(std::move(k), std::move(v));
  }
  return {};
}

template <typename T>
MapStatus LoadField(const registry::Key& key, const Tag& tag, T& field, const Where& where) {
  static_assert(kSupported<T>, "unhandled field type");
  if constexpr (Reference<T>) {
    if (!field) field = RefTraits<T>::Make();
    return LoadField(key, tag, *field, where);
  } else if constexpr (TextLike<T> || std::same_as<T, std::string>) {
    auto v = key.GetString(tag.name);
    if (!v) {
      if (IsMissing(v.error())) return {};
      return IsWrongType(v.error()) ? Mismatch("string", TypeName<T>(), where) : Pass(v.error());
    }
    static_cast<std::string&>(field) = std::move(*v);
  } else if constexpr (TextEncodable<T>) {
    auto v = key.GetString(tag.name);
    if (!v) {
      if (IsMissing(v.error())) {
        field = T{};
        return {};
      }
      return IsWrongType(v.error()) ? Mismatch("string", TypeName<T>(), where) : Pass(v.error());
    }
    T value{};
    if (auto st = value.UnmarshalText(*v); !st) {
      if (!st.error().Is(kWrongTextLength)) return Mismatch("int", TypeName<T>(), where);
      value = T{};
    }
    field = std::move(value);
  } else if constexpr (std::same_as<T, bool> || Integer<T>) {
    auto v = key.GetInteger(tag.name);
    if (!v) {
      if (IsMissing(v.error())) return {};
      if (!IsWrongType(v.error())) return Pass(v.error());
      return Mismatch(IntegerKind<T>(), TypeName<T>(), where);
    }
    if constexpr (std::same_as<T, bool>) {
      field = *v != 0;
    } else {
      field = static_cast<T>(*v);  // narrowed to the field's width
    }
  } else if constexpr (std::floating_point<T>) {
    auto v = key.GetString(tag.name);
    if (!v) {
      if (IsMissing(v.error())) return {};
      return IsWrongType(v.error()) ? Mismatch("int", TypeName<T>(), where) : Pass(v.error());
    }
    auto parsed = ParseFloat(*v);
    if (!parsed) return Mismatch("float", TypeName<T>(), where);
    field = NarrowFloat<T>(*parsed);
  } else if constexpr (List<T>) {
    using E = typename T::value_type;
    if constexpr (Record<E>) {
      return LoadRecordList(key, tag, field, where);
    } else {
      auto texts = key.GetStrings(tag.name);
      if (!texts) {
        if constexpr (TextEncodable<E>) {
          if (IsMissing(texts.error()) || IsWrongType(texts.error())) {
            return Mismatch("string", TypeName<T>(), where);
          }
        } else {
          if (IsMissing(texts.error()) || IsWrongType(texts.error())) return {};
        }
        return Pass(texts.error());
      }
      T list;
      list.reserve(texts->size());
      for (const auto& text : *texts) {
        E element{};
        if (!FromText(text, element)) return Mismatch("string", TypeName<T>(), where);
        list.push_back(std::move(element));
      }
      field = std::move(list);
    }
  } else if constexpr (Map<T>) {
    return LoadMap(key, tag, field);
  } else if constexpr (Record<T>) {
    if (tag.embed) return LoadRecord(key, field);
    auto sub = key.OpenSubKey(tag.name, registry::kRead);
    if (!sub) return {};
    return LoadRecord(*sub, field);
  }
  return {};
}

// ---- saving one field ----

template <typename T>
MapStatus SaveField(const registry::Key& key, const Tag& tag, const T& field);

template <typename L>
MapStatus SaveTexts(const registry::Key& key, const Tag& tag, const L& field) {
  std::vector<std::string> texts;
  texts.reserve(field.size());
  for (const auto& element : field) {
    auto text = ToText(element);
    if (!text) return std::unexpected<MapError>(MapError(kInvalidStringValue));
    texts.push_back(std::move(*text));
  }
  if (auto st = key.SetStrings(tag.name, texts); !st) return Pass(st.error());
  return {};
}

template <typename L>
MapStatus SaveRecordList(const registry::Key& key, const Tag& tag, const L& field) {
  auto sub = key.CreateSubKey(tag.name, registry::kReadWrite);
  if (!sub) return Pass(sub.error());
  auto stale = sub->SubKeyNames();
  if (!stale) return Pass(stale.error());
  if (auto st = sub->SetDword("Count", static_cast<uint32_t>(field.size())); !st) {
    return Pass(st.error());
  }
  for (size_t i = 0; i < field.size(); ++i) {
    std::string name = std::to_string(i);
    auto element = sub->CreateSubKey(name, registry::kReadWrite);
    if (!element) return Pass(element.error());
    if (auto st = SaveRecord(*element, field[i]); !st) return st;
    Strike(*stale, name);
  }
  for (const auto& name : *stale) {
    if (auto st = DeleteTree(*sub, name); !st) return Pass(st.error());
  }
  return {};
}

template <typename M>
MapStatus SaveMap(const registry::Key& key, const Tag& tag, const M& field) {
  using V = typename M::mapped_type;
  static_assert(RecordOrRef<V>, "map values must be records or references to records");
  auto sub = key.CreateSubKey(tag.name, registry::kReadWrite);
  if (!sub) return Pass(sub.error());
  auto stale = sub->SubKeyNames();
  if (!stale) return Pass(stale.error());
  for (const auto& [k, v] : field) {
    const typename RecordOf<V>::Type* target = nullptr;
    if constexpr (Reference<V>) {
      if (!v) continue;
      target = &*v;
    } else {
      target = &v;
    }
    auto name = ToText(k);
    if (!name) return std::unexpected<MapError>(MapError(kInvalidStringValue));
    auto entry = sub->CreateSubKey(*name, registry::kReadWrite);
    if (!entry) return Pass(entry.error());
    if (auto st = SaveRecord(*entry, *target); !st) return st;
    Strike(*stale, *name);
  }
  for (const auto& name : *stale) {
    if (auto st = DeleteTree(*sub, name); !st) return Pass(st.error());
  }
  return {};
}

template <typename T>
MapStatus SaveField(const registry::Key& key, const Tag& tag, const T& field) {
  static_assert(kSupported<T>, "unhandled field type");
  Status written;
  if constexpr (Reference<T>) {
    if (!field) return {};
    return SaveField(key, tag, *field);
  } else {
    if (tag.omitempty && IsEmpty(field)) return {};
    if constexpr (TextLike<T> || std::same_as<T, std::string>) {
      written = key.SetString(tag.name, field);
    } else if constexpr (TextEncodable<T>) {
      auto text = field.MarshalText();
      if (!text) return {};  // nothing is written for a value that cannot encode
      written = key.SetString(tag.name, *text);
    } else if constexpr (std::same_as<T, bool>) {
      written = key.SetDword(tag.name, field ? 1 : 0);
    } else if constexpr (Integer<T>) {
      using U = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                            std::type_identity<T>>::type;
      auto v = static_cast<U>(field);
      if constexpr (sizeof(U) <= 4) {
        written = key.SetDword(tag.name, static_cast<uint32_t>(v));  // two's complement
      } else {
        written = key.SetQword(tag.name, static_cast<uint64_t>(v));
      }
    } else if constexpr (std::floating_point<T>) {
      written = key.SetString(tag.name, FormatFloat(static_cast<double>(field)));
    } else if constexpr (List<T>) {
      if constexpr (Record<typename T::value_type>) {
        return SaveRecordList(key, tag, field);
      } else {
        return SaveTexts(key, tag, field);
      }
    } else if constexpr (Map<T>) {
      return SaveMap(key, tag, field);
    } else if constexpr (Record<T>) {
      if (tag.embed) return SaveRecord(key, field);
      auto sub = key.CreateSubKey(tag.name, registry::kReadWrite);
      if (!sub) return Pass(sub.error());
      return SaveRecord(*sub, field);
    }
  }
  if (!written) return Pass(written.error());
  return {};
}

// ---- records ----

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

template <Record R>
MapStatus LoadRecord(const registry::Key& key, R& record) {
  MapStatus result;
  std::apply(
      [&](const auto&... fields) {
        auto one = [&](const auto& f) {
          auto tag = Participates(f);
          if (!tag) return true;
          result = LoadField(key, *tag, record.*(f.member), Where{R::RegistryName(), f.name});
          return result.has_value();
        };
        (one(fields) && ...);
      },
      R::RegistryFields());
  return result;
}

template <Record R>
MapStatus SaveRecord(const registry::Key& key, const R& record) {
  MapStatus result;
  std::apply(
      [&](const auto&... fields) {
        auto one = [&](const auto& f) {
          auto tag = Participates(f);
          if (!tag) return true;
          result = SaveField(key, *tag, record.*(f.member));
          return result.has_value();
        };
        (one(fields) && ...);
      },
      R::RegistryFields());
  return result;
}

}  // namespace detail

// ---- the interface ----

template <Record T>
MapStatus Load(const registry::Key& root, std::string_view path, T& dst) {
  auto key = root.OpenSubKey(path, registry::kRead);
  if (!key) return detail::Pass(key.error());
  return detail::LoadRecord(*key, dst);
}

template <Record T>
MapStatus Load(registry::Hive root, std::string_view path, T& dst) {
  auto key = registry::Key::Open(root, path, registry::kRead);
  if (!key) return detail::Pass(key.error());
  return detail::LoadRecord(*key, dst);
}

template <Record T>
MapStatus Save(const registry::Key& root, std::string_view path, const T* src) {
  auto key = root.CreateSubKey(path, registry::kReadWrite);
  if (!key) return detail::Pass(key.error());
  if (!src) return {};
  return detail::SaveRecord(*key, *src);
}

template <Record T>
MapStatus Save(registry::Hive root, std::string_view path, const T* src) {
  auto key = registry::Key::Create(root, path, registry::kReadWrite);
  if (!key) return detail::Pass(key.error());
  if (!src) return {};
  return detail::SaveRecord(*key, *src);
}

template <Record T>
MapStatus Save(const registry::Key& root, std::string_view path, const T& src) {
  return Save(root, path, &src);
}

template <Record T>
MapStatus Save(registry::Hive root, std::string_view path, const T& src) {
  return Save(root, path, &src);
}

}  // namespace trel::winregistry
