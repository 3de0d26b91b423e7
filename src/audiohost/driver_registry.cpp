// Reads the installed drivers from the registry.
// Control thread (the one that builds a driver list).
#include <algorithm>
#include <cctype>

#include "audiohost/driver_list.h"
#include "platform/registry/registry.h"

namespace trel::audiohost {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The server file of a registered class, found by comparing the subkey
// names of HKEY_CLASSES_ROOT "clsid" without regard to case.
std::optional<std::string> ServerPath(const std::string& clsid) {
  auto classes = registry::Key::Open(registry::Hive::kClassesRoot, "clsid", registry::kRead);
  if (!classes) return std::nullopt;
  auto names = classes->SubKeyNames();
  if (!names) return std::nullopt;
  std::string wanted = Lower(clsid);
  for (const std::string& name : *names) {
    if (Lower(name) != wanted) continue;
    auto server = classes->OpenSubKey(name + "\\InprocServer32", registry::kRead);
    if (!server) return std::nullopt;
    auto path = server->GetString("");
    if (!path) return std::nullopt;
    return *path;
  }
  return std::nullopt;
}

}  // namespace

std::vector<DriverRecord> ReadDriverRecords() {
  std::vector<DriverRecord> records;
  auto asio = registry::Key::Open(registry::Hive::kLocalMachine, "software\\asio", registry::kRead);
  if (!asio) return records;
  auto names = asio->SubKeyNames();
  if (!names) return records;
  for (const std::string& name : *names) {
    auto key = asio->OpenSubKey(name, registry::kRead);
    if (!key) continue;
    DriverRecord r;
    r.key_name = name;
    // Values that do not fit the fixed read buffers (256 bytes with the
    // terminator) count as unreadable.
    auto clsid = key->GetString("clsid");
    if (clsid && clsid->size() < 256) {
      r.clsid = *clsid;
      r.server_path = ServerPath(*clsid);
    }
    auto description = key->GetString("description");
    if (description && description->size() < 256) r.description = *description;
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace trel::audiohost
