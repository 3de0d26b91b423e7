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
// Load takes the destination by reference and both operations accept only
// record types, so a destination that is no record cannot be passed.
// Thread contract: no state and no lock; callers must not run two
// operations on one key at the same time.
#pragma once

#include <string_view>

#include "config/winregistry/errors.h"
#include "config/winregistry/fields.h"
#include "config/winregistry/record_load.h"
#include "config/winregistry/record_save.h"
#include "platform/registry/registry.h"

namespace trel::winregistry {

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
