// libFuzzer target: a file given to `trel-reg import`, applied to a private
// registry folder. Besides every sanitizer finding, it fails when the
// registry an import made cannot be exported, or when importing that export
// into an empty registry does not give the same export again: import and
// export accept the same keys, names and values.
// Thread contract: libFuzzer's one thread.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/registry/registry.h"
#include "tools/trel-reg/reg_file.h"

namespace {

using trel::registry::Hive;
using trel::registry::Key;

constexpr size_t kMaxInput = 8192;
constexpr Hive kHives[] = {Hive::kCurrentUser, Hive::kLocalMachine, Hive::kClassesRoot};

std::string& Folder() {
  static std::string folder;
  return folder;
}

void Fault(const std::string& what) {
  std::fprintf(stderr, "fuzz_trel_reg_import: %s\n", what.c_str());
  std::abort();
}

void Must(const trel::Status& st, const char* what) {
  if (!st) Fault(std::string(what) + ": " + st.error().Text());
}

// Every key and value of every hive removed.
void Clear() {
  for (Hive hive : kHives) {
    auto root = Key::Open(hive, "", trel::registry::kReadWrite);
    if (!root) Fault("cannot open a hive: " + root.error().Text());
    auto names = root->SubKeyNames();
    auto values = root->Values();
    if (!names || !values) Fault("cannot list a hive");
    for (const auto& name : *names) Must(root->DeleteSubKeyTree(name), "cannot clear a hive");
    for (const auto& info : *values) Must(root->DeleteValue(info.name), "cannot clear a hive");
  }
}

// One export file per hive.
std::vector<std::string> ExportAll() {
  std::vector<std::string> files;
  for (Hive hive : kHives) {
    std::ostringstream out;
    Must(trel::regtool::ExportTree(hive, "", out), "an imported registry does not export");
    files.push_back(out.str());
  }
  return files;
}

void RemoveFolder() {
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // libFuzzer reads its flags after this: unless told otherwise, it makes
  // no input larger than this target looks at.
  static std::vector<char*> args(*argv, *argv + *argc);
  static std::string max_len = "-max_len=" + std::to_string(kMaxInput);
  bool given = false;
  for (char* arg : args) given = given || std::string_view(arg).starts_with("-max_len=");
  if (!given) {
    args.push_back(max_len.data());
    *argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    *argv = args.data();
  }

  // A memory-backed folder when there is one: every write is synchronous.
  std::error_code ec;
  std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
          ? std::filesystem::path("/dev/shm")
          : std::filesystem::temp_directory_path();
  std::string pattern = (base / "trel-reg-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) Fault("cannot make a registry folder in " + base.string());
  Folder() = pattern;
  ::setenv("TREL_REGISTRY_DIR", pattern.c_str(), 1);
  std::atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Registry files of interest are small; a large one only multiplies the
  // keys to write and read back (each its own transaction), so that one
  // input could take longer than the per-input time-out.
  if (size > kMaxInput) return 0;
  Clear();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  if (!trel::regtool::ImportFile(in)) return 0;
  const std::vector<std::string> first = ExportAll();
  Clear();
  for (const auto& file : first) {
    std::istringstream again(file);
    Must(trel::regtool::ImportFile(again), "an export does not import");
  }
  if (ExportAll() != first) Fault("export, import and export again changed the registry");
  return 0;
}
