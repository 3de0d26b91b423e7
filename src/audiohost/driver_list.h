// Driver lists: the drivers installed on the machine, read from the registry
// (HKEY_LOCAL_MACHINE "software\asio" and the class registrations under
// HKEY_CLASSES_ROOT "clsid").
//
// Thread contract: a list is built on one control thread and only read
// afterwards, except the loaded driver object and the current id, which the
// loading thread changes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trel/abi/driver.h"

namespace trel::audiohost {

// One driver key as read from the registry, before the list's rules apply.
struct DriverRecord {
  std::string key_name;
  std::optional<std::string> description;
  std::optional<std::string> clsid;        // text "{8-4-4-4-12}"
  std::optional<std::string> server_path;  // InprocServer32 default value
};

struct DriverEntry {
  int32_t id = 0;
  trel_clsid clsid{};
  std::string name;  // at most 127 characters
  std::string server_path;
  trel_driver* object = nullptr;  // while loaded
};

struct DriverList {
  std::vector<DriverEntry> entries;
  int32_t current = -1;  // id of the loaded driver
};

inline constexpr size_t kMaxDriverName = 127;

// Applies the rules: a record without class id, or whose server file is
// missing, is skipped and the ids close up; the name is the description or
// else the key name, cut to 127 characters.
DriverList BuildDriverList(const std::vector<DriverRecord>& records);

// The name as read into a buffer of `buffer_size` bytes: whole when shorter,
// else its first buffer_size - 4 characters and "...".
std::string NameForBuffer(std::string_view name, size_t buffer_size);

bool ParseClsid(std::string_view text, trel_clsid* out);
std::string FormatClsid(const trel_clsid& id);

// Reads the driver keys from the registry in enumeration order.
std::vector<DriverRecord> ReadDriverRecords();

// The source of records for both lists: the registry unless replaced (tests).
using DriverRecordSource = std::function<std::vector<DriverRecord>()>;
void SetDriverRecordSource(DriverRecordSource source);
// Forgets both lists so that they are built again on next use (tests only;
// no driver may be loaded).
void ResetDriverListsForTesting();

// The listing list (built on first use) and the loader list (built at the
// first load). Both live until the process exits; a driver still loaded
// then is released (its threads stop) and the lists are emptied.
DriverList& ListingList();
DriverList& LoaderList();

// Releases the list's loaded driver object, if any; the process then has no
// current driver (driver_loader.cpp).
void UnloadCurrent(DriverList& list);

}  // namespace trel::audiohost
