// Test rig for the audio host: the real fake driver (bin/drivers/trel-fake.so)
// found through a driver record, and the pass-through fixture engine
// (fixture-engine.so), both opened with dlopen as the program does.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "audiohost/core.h"
#include "audiohost/driver.h"
#include "audiohost/driver_list.h"
#include "drivers/fake/fake_control.h"

namespace trel::audiohost::testing {

// Returns the variable's value, or the fallback when the variable is unset.
inline std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// TREL_BIN_DIR, defaulting to the current directory, followed by drivers/trel-fake.so;
// UseFakeDriver points its records at this same file.
inline std::string FakeDriverPath() { return EnvOr("TREL_BIN_DIR", ".") + "/drivers/trel-fake.so"; }

// Looks the name up and casts it to the wanted function type. A missing name records a test
// failure and returns a null pointer.
template <typename T>
T Symbol(void* library, const char* name) {
  void* p = ::dlsym(library, name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<T>(p);
}

struct FakeControls {
  trel_fake_get_script_fn script;
  trel_fake_get_counters_fn counters;
  trel_fake_reset_fn reset;
  trel_fake_cycle_fn cycle;
  trel_fake_buffer_fn buffer;
  trel_fake_message_fn message;
  trel_fake_rate_changed_fn rate_changed;

  // Opens the same file the driver records name, so the running process holds one copy of the
  // library and these controls act on the driver the host loads. The handle is never closed, which
  // keeps the function pointers valid.
  static FakeControls Open() {
    void* lib = ::dlopen(FakeDriverPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << ::dlerror();
    return FakeControls{Symbol<trel_fake_get_script_fn>(lib, "trel_fake_get_script"),
                        Symbol<trel_fake_get_counters_fn>(lib, "trel_fake_get_counters"),
                        Symbol<trel_fake_reset_fn>(lib, "trel_fake_reset"),
                        Symbol<trel_fake_cycle_fn>(lib, "trel_fake_cycle"),
                        Symbol<trel_fake_buffer_fn>(lib, "trel_fake_buffer"),
                        Symbol<trel_fake_message_fn>(lib, "trel_fake_message"),
                        Symbol<trel_fake_rate_changed_fn>(lib, "trel_fake_rate_changed")};
  }
};

// The three real-time entries handed to Load, plus the fixture's helpers for making instances and
// reading call counts.
struct FixtureEngine {
  trel_pl_ProcessAudio_Planar_fn process;
  trel_pl_AudioConvertFrom_fn from;
  trel_pl_AudioConvertTo_fn to;
  trel_instance* (*new_instance)(int32_t, int32_t, int32_t);
  void (*free_instance)(trel_instance*);
  int64_t (*calls)(trel_instance*);
  int64_t (*from_calls)();
  int64_t (*to_calls)();

  static FixtureEngine Open() {
    // Looked up under TREL_TEST_BIN_DIR, separately from the driver's TREL_BIN_DIR.
    std::string path = EnvOr("TREL_TEST_BIN_DIR", ".") + "/fixture-engine.so";
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << ::dlerror();
    FixtureEngine e;
    e.process = Symbol<trel_pl_ProcessAudio_Planar_fn>(lib, "haldrin_ProcessAudio_Planar");
    e.from = Symbol<trel_pl_AudioConvertFrom_fn>(lib, "haldrin_AudioConvertFrom");
    e.to = Symbol<trel_pl_AudioConvertTo_fn>(lib, "haldrin_AudioConvertTo");
    e.new_instance = Symbol<decltype(e.new_instance)>(lib, "fixture_new_instance");
    e.free_instance = Symbol<decltype(e.free_instance)>(lib, "fixture_free_instance");
    e.calls = Symbol<decltype(e.calls)>(lib, "fixture_calls");
    e.from_calls = Symbol<decltype(e.from_calls)>(lib, "fixture_from_calls");
    e.to_calls = Symbol<decltype(e.to_calls)>(lib, "fixture_to_calls");
    return e;
  }
};

// Lists the fake driver under each of these names.
inline void UseFakeDriver(std::vector<std::string> names = {"TREL Fake"}) {
  // Names and path are captured by value because the source lambda is kept after this function
  // returns.
  std::string path = FakeDriverPath();
  SetDriverRecordSource([names, path] {
    std::vector<DriverRecord> records;
    // Each name serves as both key and description, and every record points at the same fake
    // driver file and class id.
    for (const auto& n : names) records.push_back({n, n, std::string(TREL_FAKE_CLSID), path});
    return records;
  });
  ResetDriverListsForTesting();
}

// A loaded, configured and started fake device with n pass-through
// instances of q inputs and r outputs.
struct Rig {
  // Declared before driver, so both libraries are open before the driver exists.
  FakeControls fake = FakeControls::Open();
  FixtureEngine engine = FixtureEngine::Open();
  Driver driver;
  std::vector<trel_instance*> instances;

  Rig() {
    fake.reset();
    UseFakeDriver();
  }
  // The driver is closed first; the instances it was given are freed only afterwards.
  ~Rig() {
    driver.Close();
    for (auto* i : instances) engine.free_instance(i);
  }
  trel_fake_script& Script() { return *fake.script(); }

  // Loads and configures; instances are added, nothing is started.
  void Prepare(int q, int r, int n, int chunk) {
    ASSERT_TRUE(driver.Load("TREL Fake", nullptr, engine.process, engine.from, engine.to));
    ASSERT_TRUE(driver.Configure(48000, static_cast<uint32_t>(q), static_cast<uint32_t>(r)));
    for (int i = 0; i < n; ++i) {
      // Every instance gets the same chunk size. Its pointer is kept so the destructor can free
      // it.
      instances.push_back(engine.new_instance(q, r, chunk));
      driver.AddInstance(instances.back());
    }
  }
  void Start(int chunk) { ASSERT_TRUE(driver.Start(static_cast<uint32_t>(chunk))); }

  // Fake buffer for direction 1 (input) or 0 (output), a channel and a half index, cast to the
  // sample type the test works in.
  template <typename T>
  T* In(int channel, int half) {
    return static_cast<T*>(fake.buffer(1, channel, half));
  }
  template <typename T>
  T* Out(int channel, int half) {
    return static_cast<T*>(fake.buffer(0, channel, half));
  }
};

}  // namespace trel::audiohost::testing
