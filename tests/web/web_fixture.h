// Fakes for the parts a server reaches beyond the web stack (the product,
// the main process, the device manager, an engine instance), and a log
// writer the tests wait on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/logger.h"
#include "process/commands/client.h"
#include "web/dispatch.h"
#include "web/server_handler.h"

namespace trel::web::testing {

// Keeps every log line and lets a test wait for one.
class LogLines : public log::Writer {
 public:
  static std::shared_ptr<LogLines> Install() {
    static std::shared_ptr<LogLines> lines = [] {
      log::Init(log::kVerb5);
      auto l = std::make_shared<LogLines>();
      log::MainLogger()->AddWriter(l);
      return l;
    }();
    lines->Clear();
    return lines;
  }
  void Write(const log::Record& record) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(record.text);
    cv_.notify_all();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  int Count(const std::string& text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l == text ? 1 : 0;
    return n;
  }
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l == text) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// An engine instance's command client that records what reaches it and
// answers {"<verb>": ...} like the engine.
class RecordingEngine : public commands::Client {
 public:
  commands::Answer ProcessJSONString(const std::string& request) override {
    std::lock_guard lock(mu_);
    requests.push_back(request);
    commands::Answer answer;
    answer.text = "{\"get\":{\"processorname\":\"P1\"}}";
    answer.changed = request.find("\"set\"") != std::string::npos;
    return answer;
  }
  void Close() override {}
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> requests;
};

// The device manager's commands over a fixed set of instances.
class FakeDevices : public DeviceCommands {
 public:
  explicit FakeDevices(int instances) {
    for (int i = 0; i < instances; ++i) engines.push_back(std::make_shared<RecordingEngine>());
  }
  AnalyzeResult AnalyzeJSON(ProcessConnection& connection, const std::string& command,
                            const std::string& data) override;
  Json GetDeviceParametersJSON() override { return Json{{"WebHTTPPort", 52000}}; }
  UnloggedRights GetUnloggedRights() override {
    std::lock_guard lock(mu);
    return rights;
  }
  void SetRights(UnloggedRights r) {
    std::lock_guard lock(mu);
    rights = std::move(r);
  }

  std::vector<std::shared_ptr<RecordingEngine>> engines;
  std::mutex mu;
  UnloggedRights rights;
};

// The product's session commands, and the main process's registrations.
class FakeProduct : public CommandHandler, public ConnectionHost {
 public:
  AnalyzeResult AnalyzeJSON(ProcessConnection&, const std::string& command,
                            const std::string& data) override;
  std::shared_ptr<ProcessConnection> CreateProcessConnection() override {
    return std::make_shared<ProcessConnection>();
  }
  void RegisterConnection(const std::shared_ptr<ProcessConnection>&) override {
    std::lock_guard lock(mu);
    ++registered;
  }
  void UnregisterConnection(const std::shared_ptr<ProcessConnection>&) override {
    std::lock_guard lock(mu);
    ++unregistered;
    cv.notify_all();
  }
  // Waits until `n` connections have been unregistered.
  bool WaitUnregistered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(15), [&] { return unregistered >= n; });
  }
  std::vector<std::string> session_calls;
  std::mutex mu;
  std::condition_variable cv;
  int registered = 0;
  int unregistered = 0;
};

}  // namespace trel::web::testing
