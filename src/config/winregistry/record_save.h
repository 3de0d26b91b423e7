// Saving a record into an open key, field by field (see winregistry.h).
// Thread contract: no state; one operation per key at a time.
#pragma once

#include <string>
#include <vector>

#include "config/winregistry/field_rules.h"

namespace trel::winregistry::detail {

// Declared ahead because SaveRecordList, SaveMap and SaveNested call it before its definition.
template <Record R>
MapStatus SaveRecord(const registry::Key& key, const R& record);

template <typename T>
MapStatus SaveField(const registry::Key& key, const Tag& tag, const T& field);

template <typename L>
MapStatus SaveTexts(const registry::Key& key, const Tag& tag, const L& field) {
  std::vector<std::string> texts;
  texts.reserve(field.size());
  for (const auto& element : field) {
    auto text = ToText(element);
    // An element with no text form fails the list before anything is written; a text-encodable
    // element whose MarshalText fails is written as an empty string instead.
    if (!text) return std::unexpected<MapError>(MapError(kInvalidStringValue));
    texts.push_back(std::move(*text));
  }
  // The whole list goes out as one multi-string value, replacing the stored one.
  if (auto st = key.SetStrings(tag.name, texts); !st) return Pass(st.error());
  return {};
}

template <typename L>
MapStatus SaveRecordList(const registry::Key& key, const Tag& tag, const L& field) {
  auto sub = key.CreateSubKey(tag.name, registry::kReadWrite);
  if (!sub) return Pass(sub.error());
  // Existing subkey names are taken before writing so that leftovers can be deleted afterward.
  auto stale = sub->SubKeyNames();
  if (!stale) return Pass(stale.error());
  // "Count" is written before the elements, so a failure partway leaves the new count beside a mix
  // of new and old element subkeys.
  if (auto st = sub->SetDword("Count", static_cast<uint32_t>(field.size())); !st) {
    return Pass(st.error());
  }
  for (size_t i = 0; i < field.size(); ++i) {
    std::string name = std::to_string(i);
    auto element = sub->CreateSubKey(name, registry::kReadWrite);
    if (!element) return Pass(element.error());
    if (auto st = SaveRecord(*element, field[i]); !st) return st;
    // Removing the written name, compared case-insensitively, keeps it out of the deletions below.
    Strike(*stale, name);
  }
  // Whatever was not rewritten goes: a stored list of 5 saved with 2 elements rewrites "0" and
  // "1", sets "Count" to 2 and deletes "2" to "4".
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
      // An empty reference value is not written, and since its name is never struck, any subkey
      // already stored for that key is deleted below.
      if (!v) continue;
      target = &*v;
    } else {
      target = &v;
    }
    // The key's text form names the entry's subkey: an integer key 7 becomes subkey "7".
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

// Writes a value of a plain kind as its registry type.
template <typename T>
Status WriteValue(const registry::Key& key, std::string_view name, const T& field) {
  if constexpr (TextLike<T> || std::same_as<T, std::string>) {
    return key.SetString(name, field);
  } else if constexpr (TextEncodable<T>) {
    auto text = field.MarshalText();
    if (!text) return Ok();  // a value that cannot encode is not written
    return key.SetString(name, *text);
  } else if constexpr (std::same_as<T, bool>) {
    // A bool is stored as a REG_DWORD of 1 or 0.
    return key.SetDword(name, field ? 1 : 0);
  } else if constexpr (Integer<T>) {
    using U = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                          std::type_identity<T>>::type;
    auto v = static_cast<U>(field);
    if constexpr (sizeof(U) <= 4) {
      // Widths up to 4 bytes go out as a REG_DWORD, with negative values sign-extended first: an
      // int16_t of -1 is stored as 0xFFFFFFFF.
      return key.SetDword(name, static_cast<uint32_t>(v));  // two's complement
    } else {
      return key.SetQword(name, static_cast<uint64_t>(v));
    }
  } else {
    static_assert(std::floating_point<T>);
    // Floating values are stored as text in FormatFloat's form, which LoadFloat reads back.
    return key.SetString(name, FormatFloat(static_cast<double>(field)));
  }
}

// A nested record: the same key with "embed", else its subkey.
template <typename T>
MapStatus SaveNested(const registry::Key& key, const Tag& tag, const T& field) {
  if (tag.embed) return SaveRecord(key, field);
  auto sub = key.CreateSubKey(tag.name, registry::kReadWrite);
  if (!sub) return Pass(sub.error());
  return SaveRecord(*sub, field);
}

template <typename T>
MapStatus SaveField(const registry::Key& key, const Tag& tag, const T& field) {
  static_assert(kSupported<T>, "unhandled field type");
  if constexpr (Reference<T>) {
    // An empty reference writes nothing and leaves any stored value as it is.
    if (!field) return {};
    return SaveField(key, tag, *field);
  } else {
    // An empty field under omitempty writes nothing and does not delete a value already stored
    // under that name.
    if (tag.omitempty && IsEmpty(field)) return {};
    if constexpr (RecordList<T>) {
      return SaveRecordList(key, tag, field);
    } else if constexpr (List<T>) {
      return SaveTexts(key, tag, field);
    } else if constexpr (Map<T>) {
      return SaveMap(key, tag, field);
    } else if constexpr (Record<T> && !TextEncodable<T>) {
      return SaveNested(key, tag, field);
    } else {
      if (auto st = WriteValue(key, tag.name, field); !st) return Pass(st.error());
      return {};
    }
  }
}

// Stops at the first failing field and returns its error; fields written before it stay written.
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

}  // namespace trel::winregistry::detail
