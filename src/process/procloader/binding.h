// Binding of one function table: looks up prefix + name for each entry in
// order. A missing required entry stops the table and marks the library
// incomplete (the first failure is kept); a missing optional entry leaves it
// and the rest of its sub-group empty.
// Thread contract: control thread, at load.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "process/dynlib/library.h"

namespace trel::procloader {

struct EntrySlot {
  int group;         // 0 required, otherwise the optional sub-group
  const char* name;  // without prefix
  void* slot;        // address of the table's function pointer
};

struct BindState {
  bool incomplete = false;
  std::optional<Error> missing;  // the first lookup failure
};

void BindTable(const dynlib::Library& lib, const std::string& prefix,
               std::span<const EntrySlot> entries, BindState& state);

}  // namespace trel::procloader
