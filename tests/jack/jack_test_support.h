// Test rig for the JACK driver: a private jackd (dummy backend) per test,
// small JACK clients that play a known signal and record what comes back,
// and the driver loaded through the audio host core as the program does.
//
// The test server has a name of its own and the test process points
// JACK_DEFAULT_SERVER at it, so a user's server is never touched. jackd2
// shares its metadata database and server registry between all servers of
// a user, so two test servers must not run at once (CTest's resource lock
// "jackd" keeps the JACK tests apart; they run in parallel with the rest).
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audiohost/driver_list.h"

namespace trel::jack::testing {

inline std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

inline std::string JackDriverPath() { return EnvOr("TREL_BIN_DIR", ".") + "/drivers/trel-jack.so"; }

inline void QuietJack() {
  jack_set_error_function([](const char*) {});
  jack_set_info_function([](const char*) {});
}

// Points the registry at an empty folder of this process, so that the
// driver runs with its default settings whatever the user has stored.
inline void IsolateSettings() {
  static const bool done = [] {
    static char folder[] = "/tmp/trel-jack-test-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return false;
    ::setenv("TREL_REGISTRY_DIR", folder, 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return true;
  }();
  (void)done;
}

// A jackd with the dummy backend, stopped on destruction.
class JackServer {
 public:
  // One name for every test server: jackd2 keeps at most eight servers in
  // its machine-wide registry and frees the slot of a dead server only when
  // a server of the same name starts, so fresh names per test would use
  // the slots up after a few crashed runs.
  JackServer() {
    name_ = "trel-jack-test";
    ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    IsolateSettings();
    QuietJack();
  }
  ~JackServer() { Stop(); }
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  const std::string& Name() const { return name_; }

  // Starts jackd and waits until a client can join it. A server of the
  // same name that is still going away (an earlier test's) makes jackd
  // exit at once: try again for a while.
  bool Start(int rate = 48000, int period = 256) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (StartOnce(rate, period)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }

  bool StartOnce(int rate, int period) {
    Stop();
    // Synchronous mode: a late client delays the cycle instead of being
    // skipped, so a loaded machine loses fewer cycles.
    std::vector<std::string> args = {"jackd", "-S",
                                     "-n",    name_,
                                     "-d",    "dummy",
                                     "-r",    std::to_string(rate),
                                     "-p",    std::to_string(period)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server ends with this test, even when the test crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execvp("jackd", argv.data());
      ::_exit(127);
    }
    ::close(devnull);
    if (pid_ < 0) return false;
    return WaitReady();
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool WaitReady() {
    for (int i = 0; i < 400; ++i) {
      jack_status_t status{};
      jack_client_t* probe =
          jack_client_open("probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                           &status, name_.c_str());
      if (probe != nullptr) {
        jack_client_close(probe);
        return true;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  std::string name_;
  pid_t pid_ = -1;
};

// The known signal: sample at frame t of the server's clock, exact in float
// and never zero.
inline float Signal(int64_t t) {
  return static_cast<float>((t & ((1 << 20) - 1)) + 1) / static_cast<float>(1 << 21);
}

// A JACK client with one port that either plays Signal() or records what
// arrives, stamped with the server's frame time. Recording stops when the
// preallocated room is full.
class TestClient {
 public:
  enum class Role { kPlayer, kRecorder };

  TestClient(const std::string& name, Role role, size_t frames = 0) : role_(role) {
    values_.assign(frames, 0.0f);
    stamps_.assign(frames, 0);
    jack_status_t status{};
    client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (client_ == nullptr) return;
    port_ = jack_port_register(client_, "port", JACK_DEFAULT_AUDIO_TYPE,
                               role == Role::kPlayer ? JackPortIsOutput : JackPortIsInput, 0);
    jack_set_process_callback(client_, &TestClient::Process, this);
    jack_set_xrun_callback(
        client_,
        [](void* arg) {
          static_cast<TestClient*>(arg)->xruns_++;
          return 0;
        },
        this);
    jack_activate(client_);
  }
  ~TestClient() { Close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  void Close() {
    if (client_ == nullptr) return;
    jack_deactivate(client_);
    jack_client_close(client_);
    client_ = nullptr;
  }
  bool Ok() const { return client_ != nullptr && port_ != nullptr; }
  jack_client_t* Client() const { return client_; }
  std::string PortName() const { return jack_port_name(port_); }

  bool Connect(const std::string& from, const std::string& to) {
    return jack_connect(client_, from.c_str(), to.c_str()) == 0;
  }
  // Waits until the room is full.
  bool WaitFull(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (count_.load() < values_.size()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  size_t Count() const { return count_.load(); }
  // Recording starts at the next cycle, into an emptied room.
  void Record() {
    armed_.store(false);
    count_.store(0);
    armed_.store(true);
  }
  // Makes the next cycle of this client late by that long (a lost cycle).
  void Stall(std::chrono::milliseconds how_long) {
    stall_ms_.store(static_cast<int>(how_long.count()));
  }
  // Server cycles lost so far (seen by this client).
  int Xruns() const { return xruns_.load(); }
  const std::vector<float>& Values() const { return values_; }
  const std::vector<int64_t>& Stamps() const { return stamps_; }

 private:
  static int Process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<TestClient*>(arg);
    if (int ms = self->stall_ms_.exchange(0); ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    auto* buffer = static_cast<float*>(jack_port_get_buffer(self->port_, frames));
    const int64_t t0 = jack_last_frame_time(self->client_);
    if (self->role_ == Role::kPlayer) {
      for (jack_nframes_t n = 0; n < frames; ++n) buffer[n] = Signal(t0 + n);
      return 0;
    }
    if (!self->armed_.load(std::memory_order_acquire)) return 0;
    size_t at = self->count_.load(std::memory_order_relaxed);
    for (jack_nframes_t n = 0; n < frames && at < self->values_.size(); ++n, ++at) {
      self->values_[at] = buffer[n];
      self->stamps_[at] = t0 + n;
    }
    self->count_.store(at, std::memory_order_release);
    return 0;
  }

  Role role_;
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::vector<float> values_;
  std::vector<int64_t> stamps_;
  std::atomic<size_t> count_{0};
  std::atomic<bool> armed_{false};
  std::atomic<int> xruns_{0};
  std::atomic<int> stall_ms_{0};
};

// Checks a recording: every sample is the signal played `latency` frames
// earlier. Returns the first mismatch as text, or "" when all match.
inline std::string CheckRecording(const TestClient& recorder, int64_t latency) {
  if (recorder.Count() == 0) return "nothing recorded";
  const auto& v = recorder.Values();
  const auto& t = recorder.Stamps();
  for (size_t i = 0; i < recorder.Count(); ++i) {
    if (v[i] != Signal(t[i] - latency)) {
      return "sample " + std::to_string(i) + " at frame " + std::to_string(t[i]) + " is " +
             std::to_string(v[i]) + ", expected " + std::to_string(Signal(t[i] - latency));
    }
  }
  return "";
}

// Records windows of the recorder until one passes without a lost server
// cycle (a lost cycle replays stale port data, which no driver can help)
// and checks it. "" when it matches.
inline std::string RecordCleanWindow(TestClient& recorder, int64_t latency) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    const int xruns = recorder.Xruns();
    recorder.Record();
    if (!recorder.WaitFull(std::chrono::seconds(10))) return "the recording did not fill";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // late xrun notices
    if (recorder.Xruns() != xruns) continue;
    return CheckRecording(recorder, latency);
  }
  return "every recording lost a server cycle";
}

// Lists the JACK driver as the only installed driver, under "TREL JACK".
inline void UseJackDriver() {
  std::string path = JackDriverPath();
  audiohost::SetDriverRecordSource([path] {
    return std::vector<audiohost::DriverRecord>{
        {"TREL JACK", "TREL JACK", "{60826AB5-D2EE-4275-AB99-E47DE27032C9}", path}};
  });
  audiohost::ResetDriverListsForTesting();
}

}  // namespace trel::jack::testing
