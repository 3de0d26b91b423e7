// The device manager as the program runs it: the real engine library
// (bin/veldor.haldrin.so), the bundled virtual and fake drivers listed as
// installed, a private registry ($TREL_REGISTRY_DIR) and a private
// configuration folder ($XDG_CONFIG_HOME) per test, the product record and
// a window stand-in that records the page calls.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/device_loop.h"
#include "app/product/process_haldrin.h"
#include "audiohost/driver_list.h"
#include "devices/driver_device_manager.h"
#include "devices/main_process.h"
#include "drivers/fake/fake_control.h"
#include "drivers/virtual/settings.h"
#include "log/log.h"
#include "platform/registry/registry.h"
#include "platform/registry/temp_registry.h"
#include "process/procloader/process.h"
#include "test_support.h"

namespace trel::devices::testing {

using trel::testing::BinDir;
using trel::testing::TempDir;
using trel::testing::TempRegistry;

// Every line down to VERB5 is written, from the start of the program.
inline const bool kLogReady = [] {
  log::Init(log::kVerb5);
  return true;
}();

// What the log writes to standard error during a scope.
class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() { Text(); }
  const std::string& Text() {
    if (!done_) {
      text_ = ::testing::internal::GetCapturedStderr();
      done_ = true;
    }
    return text_;
  }
  bool Has(const std::string& s) { return Text().find(s) != std::string::npos; }
  int Count(const std::string& s) {
    int n = 0;
    for (size_t at = Text().find(s); at != std::string::npos; at = Text().find(s, at + 1)) ++n;
    return n;
  }

 private:
  std::string text_;
  bool done_ = false;
};

inline constexpr const char* kVirtual = "TREL Virtual";
inline constexpr const char* kFake = "TREL Fake";

inline std::shared_ptr<procloader::Process> Engine() {
  static std::shared_ptr<procloader::Process> process = [] {
    auto loaded = procloader::load("Haldrin", BinDir() + "/veldor.haldrin.so", "haldrin_");
    EXPECT_TRUE(loaded) << loaded.error().Text();
    return loaded ? *loaded : nullptr;
  }();
  return process;
}

// Lists the virtual and the fake driver as the installed devices.
inline void ListBundledDrivers() {
  const std::string dir = BinDir() + "/drivers/";
  audiohost::SetDriverRecordSource([dir] {
    return std::vector<audiohost::DriverRecord>{
        {kVirtual, std::string(kVirtual), std::string(virtual_driver::kClsid),
         dir + "trel-virtual.so"},
        {kFake, std::string(kFake), std::string(TREL_FAKE_CLSID), dir + "trel-fake.so"}};
  });
  audiohost::ResetDriverListsForTesting();
}

// The fake driver's controls, in the copy the host loads (dlopen gives
// the same library for the same file).
inline void* FakeLibrary() {
  static void* lib = ::dlopen((BinDir() + "/drivers/trel-fake.so").c_str(), RTLD_NOW);
  return lib;
}
template <typename Fn>
Fn FakeSymbol(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(FakeLibrary(), name));
}
inline trel_fake_script& FakeScript() {
  return *FakeSymbol<trel_fake_get_script_fn>("trel_fake_get_script")();
}
inline trel_fake_counters& FakeCounters() {
  return *FakeSymbol<trel_fake_get_counters_fn>("trel_fake_get_counters")();
}
inline void FakeReset() { FakeSymbol<trel_fake_reset_fn>("trel_fake_reset")(); }
inline int FakeCycle(int half) { return FakeSymbol<trel_fake_cycle_fn>("trel_fake_cycle")(half); }
inline float* FakeBuffer(bool input, int channel, int half) {
  return static_cast<float*>(
      FakeSymbol<trel_fake_buffer_fn>("trel_fake_buffer")(input ? 1 : 0, channel, half));
}
inline int32_t FakeMessage(int32_t selector, int32_t value) {
  return FakeSymbol<trel_fake_message_fn>("trel_fake_message")(selector, value);
}

// A window that keeps every page call.
class RecordingWebView : public WebView {
 public:
  void* NativeHandle() const override { return const_cast<int*>(&token_); }
  void Eval(const std::string& script) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(script);
    }
    cv_.notify_all();
  }
  // Waits until `n` calls begin with `prefix` (the loop makes its page
  // calls after it has taken the signal that asks for them).
  bool WaitForCount(const std::string& prefix, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return CountLocked(prefix) >= n; });
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return CountLocked(prefix);
  }

 private:
  int CountLocked(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : calls_) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }

  int token_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

inline registry::Key HKCU(const std::string& path) {
  auto key = registry::Key::Create(registry::Hive::kCurrentUser, path, registry::kReadWrite);
  EXPECT_TRUE(key) << path;
  return *key;
}

inline registry::Key VirtualSettings() {
  auto key = registry::Key::Create(registry::Hive::kLocalMachine, virtual_driver::kSettingsKey,
                                   registry::kReadWrite);
  EXPECT_TRUE(key);
  return *key;
}

inline const std::string kDevices = "SOFTWARE\\VELDOR\\HALDRIN.asio\\devices";

inline std::string DeviceKey(const std::string& device) { return kDevices + "\\" + device; }

// One test's world. The manager is made on first use, so that a test can
// set the drivers' settings before the device list is read.
class DeviceRig {
 public:
  DeviceRig() {
    ::setenv("XDG_CONFIG_HOME", config_.Path().c_str(), 1);
    ListBundledDrivers();
    FakeReset();
  }
  ~DeviceRig() {
    loop_.reset();
    manager_.reset();
  }

  DriverDeviceManager& Manager() {
    if (!manager_) {
      manager_ = std::make_unique<DriverDeviceManager>(product, main);
      manager_->SetWebView(&window);
    }
    return *manager_;
  }

  app::DeviceLoop& Loop(const std::string& device, app::DeviceLoopHooks hooks = {}) {
    if (!loop_) {
      loop_ = std::make_unique<app::DeviceLoop>(Manager(), product, product, window, device,
                                                std::move(hooks));
      loop_->Start();
    }
    return *loop_;
  }
  // Starts the loop on `device` and waits for `starts` successful starts.
  void RunLoop(const std::string& device, int starts = 1) {
    auto& loop = Loop(device);
    ASSERT_TRUE(
        loop.WaitFor([&](const auto& c) { return c.starts >= starts; }, std::chrono::seconds(30)))
        << "device did not start";
  }
  void StopLoop() {
    if (loop_) loop_->Stop();
  }

  std::string ConfigDir() const { return config_.Path(); }
  std::string NamingFolder(const std::string& device, int p, int s) const {
    return config_.Path() + "/VELDOR/HALDRIN TREL/Devices/" + device + "/In" + std::to_string(p) +
           "Out" + std::to_string(s);
  }

 private:
  TempRegistry registry_;
  TempDir config_;

 public:
  std::shared_ptr<procloader::Process> engine = Engine();
  MainProcess main{engine};
  app::Process_Haldrin product{main, config::Autorun("/opt/trel/haldrin-trel")};
  RecordingWebView window;

 private:
  std::unique_ptr<DriverDeviceManager> manager_;
  std::unique_ptr<app::DeviceLoop> loop_;
};

}  // namespace trel::devices::testing
