// The bus that links the instances of one device inside the library.
// Thread contract: control threads (device loop).
#pragma once

#include <memory>

#include "process/procloader/process.h"

namespace trel::procloader {

class Bus {
 public:
  Bus(std::shared_ptr<Process> process, trel_bus* handle)
      : process_(std::move(process)), handle_(handle) {}
  ~Bus() { Close(); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  trel_bus* Native() const { return handle_; }
  // FreeBus once (when the library has it).
  void Close();

 private:
  std::shared_ptr<Process> process_;
  trel_bus* handle_;
};

}  // namespace trel::procloader
