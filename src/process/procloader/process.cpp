/*
 * Loads a processing library and binds its seven function tables into a new Process. BindAll
 * passes one BindState through every table, so failures from all tables collect in it. load copies
 * the incomplete flag and first failure onto the process, and when a required entry is absent it
 * closes the library and returns a kMissingFunction error carrying that failure's text instead of
 * the process.
 */
#include "process/procloader/process.h"

#include <array>
#include <filesystem>

#include "process/dynlib/errors.h"
#include "process/procloader/binding.h"

namespace trel::procloader {
namespace {

// Each slot pairs the entry's group and its name as a string with the address of the same-named
// member of a local `table`, which is why each block below binds `table` to one table before
// expanding its list.
#define TREL_ENTRY_SLOT(group, name) EntrySlot{group, #name, &table.name},

void BindAll(Process& p, const dynlib::Library& lib, const std::string& prefix, BindState& state) {
  {
    auto& table = p.basic;
    BindTable(lib, prefix, std::array{TREL_TABLE_BASIC(TREL_ENTRY_SLOT)}, state);
  }
  {
    auto& table = p.parameters;
    BindTable(lib, prefix, std::array{TREL_TABLE_PARAMETERS(TREL_ENTRY_SLOT)}, state);
  }
  {
    auto& table = p.instance;
    BindTable(lib, prefix, std::array{TREL_TABLE_INSTANCE(TREL_ENTRY_SLOT)}, state);
  }
  {
    auto& table = p.client;
    BindTable(lib, prefix, std::array{TREL_TABLE_CLIENT(TREL_ENTRY_SLOT)}, state);
  }
  {
    auto& table = p.webserver;
    BindTable(lib, prefix, std::array{TREL_TABLE_WEBSERVER(TREL_ENTRY_SLOT)}, state);
  }
  {
    auto& table = p.convert;
    BindTable(lib, prefix, std::array{TREL_TABLE_CONVERT(TREL_ENTRY_SLOT)}, state);
  }
  {
    auto& table = p.converter;
    BindTable(lib, prefix, std::array{TREL_TABLE_CONVERTER(TREL_ENTRY_SLOT)}, state);
  }
}

#undef TREL_ENTRY_SLOT

}  // namespace

std::string Config::GetLibraryName() const {
  // Only the last path part is kept and ".so" is always appended: "plugins/foo" gives "foo.so",
  // and "foo.bin" gives "foo.bin.so".
  return std::filesystem::path(Library).filename().string() + ".so";
}

std::string Config::GetLibraryFile() const {
  std::string folder = std::filesystem::path(Library).parent_path().string();
  // With no folder part, as for "foo", the bare file name is returned rather than one joined to an
  // empty folder.
  return folder.empty() ? GetLibraryName() : dynlib::JoinPath(folder, GetLibraryName());
}

Result<std::shared_ptr<Process>> Load(const Config& config) {
  return load(config.Name, config.GetLibraryFile(), config.Prefix);
}

Result<std::shared_ptr<Process>> load(const std::string& name, const std::string& path,
                                      const std::string& prefix) {
  auto lib = dynlib::LoadLib(path);
  if (!lib) return Fail(lib.error());
  auto process = std::make_shared<Process>();
  process->name_ = name;
  process->funcheader_ = prefix;
  BindState state;
  BindAll(*process, *lib, prefix, state);
  process->incomplete_ = state.incomplete;
  process->missing_ = state.missing;
  if (state.incomplete) {
    lib->Close();
    std::string text(dynlib::kMissingFunction.text);
    if (state.missing) text += ": " + state.missing->Text();
    return Fail(Error(dynlib::kMissingFunction, text));
  }
  // The library handle is stored only on success, so a failed load leaves no open library behind.
  process->lib_ = *lib;
  return process;
}

}  // namespace trel::procloader
