/*
 * Binds each entry in order by copying the found address into its slot. A group-0 miss records the
 * error and stops; a miss in another group skips that group's later entries.
 */
#include "process/procloader/binding.h"

#include <cstring>

namespace trel::procloader {

void BindTable(const dynlib::Library& lib, const std::string& prefix,
               std::span<const EntrySlot> entries, BindState& state) {
  int skipped_group = -1;  // an optional sub-group that already missed an entry
  for (const EntrySlot& entry : entries) {
    if (entry.group != 0 && entry.group == skipped_group) continue;
    auto symbol = lib.GetSymbol(prefix + entry.name);
    if (symbol) {
      void* address = *symbol;
      // memcpy stores the object pointer in a function-pointer slot without a cast between the two
      // pointer kinds.
      std::memcpy(entry.slot, &address, sizeof address);
      continue;
    }
    if (entry.group == 0) {
      state.incomplete = true;
      if (!state.missing) state.missing = symbol.error();
      return;
    }
    skipped_group = entry.group;
  }
}

}  // namespace trel::procloader
