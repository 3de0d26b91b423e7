// Test helper: writes values under one HKEY_CURRENT_USER key and reports
// each write on standard output ("<i>\n") only after it was acknowledged.
//   registry_writer KEY FIRST COUNT
// Value "v<i>" is REG_QWORD i; every tenth write also creates the subkey
// "k<i>" with a REG_SZ default value, so keys and values both grow.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry/registry.h"

using namespace trel::registry;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: registry_writer KEY FIRST COUNT\n");
    return 2;
  }
  long first = std::atol(argv[2]), count = std::atol(argv[3]);
  auto key = Key::Create(Hive::kCurrentUser, argv[1], kReadWrite);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().Text().c_str());
    return 1;
  }
  for (long i = first; i < first + count; ++i) {
    std::string n = std::to_string(i);
    if (auto st = key->SetQword("v" + n, static_cast<uint64_t>(i)); !st) {
      std::fprintf(stderr, "%s\n", st.error().Text().c_str());
      return 1;
    }
    if (i % 10 == 0) {
      auto sub = key->CreateSubKey("k" + n, kReadWrite);
      if (!sub || !sub->SetString("", n)) {
        std::fprintf(stderr, "subkey %s failed\n", n.c_str());
        return 1;
      }
    }
    std::string line = n + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
  return 0;
}
