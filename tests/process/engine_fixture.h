// Loads a fixture engine (tests/process/fixtures) and reaches its test
// exports (haldrin_fixture_*).
#pragma once

#include <dlfcn.h>

#include <memory>
#include <string>

#include "process/procloader/process.h"
#include "test_support.h"

namespace trel::testing {

// Every variant folder holds the engine under the same name, e.g. "full" gives
// TestBinDir()/fixtures/full/veldor.haldrin.so.
inline std::string FixturePath(const std::string& variant) {
  return TestBinDir() + "/fixtures/" + variant + "/veldor.haldrin.so";
}

// Loads a fixture engine through procloader, throwing on failure, then keeps a second handle to
// the same module to reach its test-only haldrin_fixture_ exports.
class FakeEngine {
 public:
  explicit FakeEngine(const std::string& variant = "engine") {
    auto loaded = procloader::load("Haldrin", FixturePath(variant), "haldrin_");
    if (!loaded) throw std::runtime_error(loaded.error().Text());
    process = *loaded;
    // RTLD_NOLOAD returns a handle only for a module already loaded, and null otherwise; the
    // destructor's dlclose drops the reference it adds.
    module = dlopen(FixturePath(variant).c_str(), RTLD_NOW | RTLD_NOLOAD);
  }
  ~FakeEngine() {
    if (module != nullptr) dlclose(module);
  }

  template <typename Fn>
  Fn Symbol(const char* name) const {
    // Looks the name up in the fixture module and casts it to the function type the caller names.
    return reinterpret_cast<Fn>(dlsym(module, name));
  }
  long Counter(const char* what) const {
    return Symbol<long (*)(const char*)>("haldrin_fixture_Counter")(what);
  }
  void PushAnswer(const char* answer) const {
    Symbol<void (*)(const char*)>("haldrin_fixture_PushAnswer")(answer);
  }
  std::string LastRequest() const {
    return Symbol<const char* (*)()>("haldrin_fixture_LastRequest")();
  }

  std::shared_ptr<procloader::Process> process;
  void* module = nullptr;
};

}  // namespace trel::testing
