// Test fixture: the real engine library loaded with dlopen, every entry
// bound from the interface's X-macro. Tests use nothing else of the engine.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "trel/abi/processing_library.h"

namespace engine_test {

struct Library {
#define TREL_TEST_MEMBER(result, name, args) trel_pl_##name##_fn name = nullptr;
  TREL_PROCESSING_LIBRARY_ENTRIES(TREL_TEST_MEMBER)
#undef TREL_TEST_MEMBER
  void* handle = nullptr;
  std::string missing;
};

inline std::string LibraryPath() {
  const char* dir = std::getenv("TREL_BIN_DIR");
  return std::string(dir == nullptr ? "build/bin" : dir) + "/veldor.haldrin.so";
}

// Loaded once per test program and never closed (as the host does).
inline const Library& Lib() {
  static Library* lib = [] {
    auto* l = new Library();
    l->handle = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (l->handle == nullptr) {
      l->missing = dlerror();
      return l;
    }
#define TREL_TEST_BIND(result, name, args)                                             \
  l->name = reinterpret_cast<trel_pl_##name##_fn>(dlsym(l->handle, "haldrin_" #name)); \
  if (l->name == nullptr && l->missing.empty()) l->missing = "haldrin_" #name;
    TREL_PROCESSING_LIBRARY_ENTRIES(TREL_TEST_BIND)
#undef TREL_TEST_BIND
    return l;
  }();
  return *lib;
}

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("haldrin-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An instance with its own parameter set (freed right after, as the host does).
class EngineInstance {
 public:
  EngineInstance(const std::string& folder, const std::string& state_name = "Test channel_1",
                 uint32_t frames = 0, trel_bus* bus = nullptr, const char* file_mode = nullptr) {
    const Library& L = Lib();
    trel_parameters* p = L.NewParameters();
    L.SetParameter(p, "STATE_FILENAME", state_name.c_str());
    if (file_mode != nullptr) L.SetParameter(p, "FILE_MODE", file_mode);
    if (bus != nullptr) L.SetInstanceBus(p, bus);
    inst_ =
        frames == 0 ? L.InitProcess2(folder.c_str(), p) : L.InitProcess3(folder.c_str(), p, frames);
    L.FreeParameters(p);
    if (inst_ != nullptr) client_ = L.NewClient(inst_);
  }
  ~EngineInstance() {
    if (client_ != nullptr) Lib().DeleteClient(client_);
    if (inst_ != nullptr) Lib().ExitProcess(inst_);
  }
  trel_instance* get() const { return inst_; }

  // Sends a request, returns the parsed answer; `changed` receives the flag.
  nlohmann::json Send(const nlohmann::json& request, int* changed = nullptr) const {
    return SendText(request.dump(), changed);
  }
  nlohmann::json SendText(const std::string& request, int* changed = nullptr) const {
    int flag = -1;
    char* answer = Lib().ProcessJson(client_, request.c_str(), &flag);
    nlohmann::json j = nlohmann::json::parse(answer);
    Lib().FreeJsonAnswer(answer);
    if (changed != nullptr) *changed = flag;
    return j;
  }

 private:
  trel_instance* inst_ = nullptr;
  trel_client* client_ = nullptr;
};

}  // namespace engine_test
