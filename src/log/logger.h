// A logger: a threshold and its writers. The module keeps two process-wide
// ones: the main logger (console writer) and, in queued mode, the queued
// logger (queue writer), whose records the drainer replays into the main one.
// Thread contract: Write from any thread; writers are set up before use.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "log/record.h"

namespace trel::log {

class Logger {
 public:
  explicit Logger(int threshold) : threshold_(threshold) {}

  void AddWriter(std::shared_ptr<Writer> writer) { writers_.push_back(std::move(writer)); }
  int GetThreshold() const { return threshold_.load(std::memory_order_relaxed); }
  void SetThreshold(int threshold) { threshold_.store(threshold, std::memory_order_relaxed); }

  // A DEBUG record, or one above the threshold, is discarded.
  bool Admits(int severity) const { return severity != 10 && severity <= GetThreshold(); }
  // Hands an admitted record to every writer in turn.
  void Write(const Record& record);

 private:
  std::atomic<int> threshold_;
  std::vector<std::shared_ptr<Writer>> writers_;
};

// The main logger, null before Init. Tests add capturing writers to it
// before anything logs.
Logger* MainLogger();

}  // namespace trel::log
