// Loading a record from an open key, field by field (see winregistry.h).
// Thread contract: no state; one operation per key at a time.
#pragma once

#include <string>
#include <utility>

#include "config/winregistry/field_rules.h"

namespace trel::winregistry::detail {

// Declared ahead because LoadRecordOrRef and LoadNested call it before its definition, and it in
// turn calls LoadField for each field.
template <Record R>
MapStatus LoadRecord(const registry::Key& key, R& record);
// For a reference, a target is made when it is empty, so an empty std::unique_ptr or std::optional
// ends up holding a default record even if nothing below the key loads.
template <typename T>
MapStatus LoadRecordOrRef(const registry::Key& key, T& value) {
  if constexpr (Reference<T>) {
    if (!value) value = RefTraits<T>::Make();
    return LoadRecord(key, *value);
  } else {
    return LoadRecord(key, value);
  }
}

template <typename T>
MapStatus LoadField(const registry::Key& key, const Tag& tag, T& field, const Where& where);

// A missing subkey or a missing "Count" returns success and leaves the field as it was; so does a
// "Count" that is not a 4-byte REG_DWORD.
template <typename L>
MapStatus LoadRecordList(const registry::Key& key, const Tag& tag, L& field, const Where& where) {
  using E = typename L::value_type;
  auto sub = key.OpenSubKey(tag.name, registry::kRead);
  if (!sub) return IsMissing(sub.error()) ? MapStatus() : Pass(sub.error());
  auto count = sub->GetValue("Count");
  if (!count) return IsMissing(count.error()) ? MapStatus() : Pass(count.error());
  if (count->type != registry::kDword || count->data.size() != 4) return {};
  uint32_t n = 0;
  // Bytes are assembled little-endian: data 05 01 00 00 gives 5 + 1·256 = 261.
  for (size_t i = 0; i < 4; ++i) n |= uint32_t{count->data[i]} << (8 * i);
  // A damaged count must not make the program allocate without end.
  if (n > kMaxListCount) return Mismatch("slice", TypeName<L>(), where);
  // Elements start default-constructed, so an element whose subkey "i" cannot be opened stays
  // default.
  L list(n);
  for (uint32_t i = 0; i < n; ++i) {
    auto element = sub->OpenSubKey(std::to_string(i), registry::kRead);
    if (!element) continue;
    // A failing element is reset rather than reported; for a reference element E{} is empty,
    // dropping the target LoadRecordOrRef just made.
    if (!LoadRecordOrRef(*element, list[i])) list[i] = E{};
  }
  // The whole list replaces the field only here, so earlier contents are discarded, not merged.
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
  // The field is cleared as soon as the subkey opens, so a failure listing names or a bad key name
  // leaves it empty or partly filled, never with its old entries.
  field = M();
  auto names = sub->SubKeyNames();
  if (!names) return Pass(names.error());
  for (const auto& name : *names) {
    K k{};
    // The first subkey name that does not parse as K aborts the load, reported against the map
    // type and "[key]".
    if (!FromText(name, k)) return Mismatch(name, TypeName<K>(), Where{TypeName<M>(), "[key]"});
    V v{};
    auto entry = sub->OpenSubKey(name, registry::kRead);
    if (!entry) continue;
    // An entry that cannot be opened or loaded is skipped without error.
    if (!LoadRecordOrRef(*entry, v)) continue;
    // Several names can parse to one key: for an integer key, "01" and "1" both give 1, and the
    // one enumerated later wins.
    field.insert_or_assign(std::move(k), std::move(v));
  }
  return {};
}

// A failed read of a value: absent is no error (the field stays), another
// type is the mismatch `kind`, anything else is the store's own error.
inline MapStatus ReadFailure(const Error& e, const char* kind, std::string type,
                             const Where& where) {
  if (IsMissing(e)) return {};
  if (IsWrongType(e)) return Mismatch(kind, std::move(type), where);
  return Pass(e);
}

template <typename T>
MapStatus LoadText(const registry::Key& key, const Tag& tag, T& field, const Where& where) {
  auto v = key.GetString(tag.name);
  if (!v) return ReadFailure(v.error(), "string", TypeName<T>(), where);
  static_cast<std::string&>(field) = std::move(*v);
  return {};
}

// A missing value makes the zero value; a wrong-length identifier too.
template <typename T>
MapStatus LoadTextEncoded(const registry::Key& key, const Tag& tag, T& field, const Where& where) {
  auto v = key.GetString(tag.name);
  if (!v) {
    // A missing value resets the field to its zero value; ReadFailure then still returns success
    // for it.
    if (IsMissing(v.error())) field = T{};
    return ReadFailure(v.error(), "string", TypeName<T>(), where);
  }
  // Decoding into a fresh object keeps a failed decode from leaving the field half-written.
  T value{};
  if (auto st = value.UnmarshalText(*v); !st) {
    // Any decode failure other than kWrongTextLength is a mismatch; a wrong length keeps the zero
    // value and succeeds.
    if (!st.error().Is(kWrongTextLength)) return Mismatch("int", TypeName<T>(), where);
    value = T{};
  }
  field = std::move(value);
  return {};
}

template <typename T>
MapStatus LoadInteger(const registry::Key& key, const Tag& tag, T& field, const Where& where) {
  auto v = key.GetInteger(tag.name);
  if (!v) return ReadFailure(v.error(), IntegerKind<T>(), TypeName<T>(), where);
  if constexpr (std::same_as<T, bool>) {
    // Any nonzero stored number reads as true.
    field = *v != 0;
  } else {
    // The narrowing wraps modulo the width: a stored 300 loaded into a uint8_t gives 44.
    field = static_cast<T>(*v);  // narrowed to the field's width
  }
  return {};
}

template <typename T>
MapStatus LoadFloat(const registry::Key& key, const Tag& tag, T& field, const Where& where) {
  // Floating fields are stored as text and parsed with ParseFloat, not read as numbers.
  auto v = key.GetString(tag.name);
  if (!v) return ReadFailure(v.error(), "int", TypeName<T>(), where);
  auto parsed = ParseFloat(*v);
  if (!parsed) return Mismatch("float", TypeName<T>(), where);
  // Into a float, a stored "1e39" exceeds FLT_MAX and becomes +infinity.
  field = NarrowFloat<T>(*parsed);
  return {};
}

// REG_MULTI_SZ into a list. Text-encodable elements need the value;
// plain elements leave the field alone when it is missing or another type.
template <typename L>
MapStatus LoadTextList(const registry::Key& key, const Tag& tag, L& field, const Where& where) {
  using E = typename L::value_type;
  auto texts = key.GetStrings(tag.name);
  if (!texts) {
    const Error& e = texts.error();
    if (!IsMissing(e) && !IsWrongType(e)) return Pass(e);
    // For text-encodable elements, a missing or differently typed value is a mismatch; plain
    // elements fall through and keep the field.
    if constexpr (TextEncodable<E>) return Mismatch("string", TypeName<L>(), where);
    return {};
  }
  L list;
  list.reserve(texts->size());
  for (const auto& text : *texts) {
    E element{};
    // One bad element fails the whole list and leaves the field untouched: "12","x" into a vector
    // of int is a mismatch, and so is "300" into a vector of uint8_t.
    if (!FromText(text, element)) return Mismatch("string", TypeName<L>(), where);
    list.push_back(std::move(element));
  }
  field = std::move(list);
  return {};
}

// A nested record: the same key with "embed", else its subkey; a missing
// subkey leaves the field alone.
template <typename T>
MapStatus LoadNested(const registry::Key& key, const Tag& tag, T& field) {
  if (tag.embed) return LoadRecord(key, field);
  auto sub = key.OpenSubKey(tag.name, registry::kRead);
  if (!sub) return IsMissing(sub.error()) ? MapStatus() : Pass(sub.error());
  return LoadRecord(*sub, field);
}

template <typename T>
MapStatus LoadField(const registry::Key& key, const Tag& tag, T& field, const Where& where) {
  static_assert(kSupported<T>, "unhandled field type");
  if constexpr (Reference<T>) {
    // The target is created before the value is looked at, so an absent value still leaves a
    // non-empty reference holding defaults.
    if (!field) field = RefTraits<T>::Make();
    return LoadField(key, tag, *field, where);
  } else if constexpr (TextLike<T> || std::same_as<T, std::string>) {
    return LoadText(key, tag, field, where);
  } else if constexpr (TextEncodable<T>) {
    return LoadTextEncoded(key, tag, field, where);
  } else if constexpr (std::same_as<T, bool> || Integer<T>) {
    return LoadInteger(key, tag, field, where);
  } else if constexpr (std::floating_point<T>) {
    return LoadFloat(key, tag, field, where);
  } else if constexpr (RecordList<T>) {
    return LoadRecordList(key, tag, field, where);
  } else if constexpr (List<T>) {
    return LoadTextList(key, tag, field, where);
  } else if constexpr (Map<T>) {
    return LoadMap(key, tag, field);
  } else {
    return LoadNested(key, tag, field);
  }
}

// The fold stops at the first field that fails and returns its error; fields before it keep their
// newly loaded values, later ones are untouched. With no participating fields the default,
// successful status is returned.
template <Record R>
MapStatus LoadRecord(const registry::Key& key, R& record) {
  MapStatus result;
  std::apply(
      [&](const auto&... fields) {
        auto one = [&](const auto& f) {
          // Fields tagged "-" and unexported, non-embedded fields are passed over without touching
          // the record.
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

}  // namespace trel::winregistry::detail
