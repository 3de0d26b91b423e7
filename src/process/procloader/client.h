// A JSON client of one engine instance: request text in, answer text out.
// The command client (process/commands) builds every engine command on it.
// Thread contract: one task at a time (its connection's).
#pragma once

#include <memory>
#include <string>

#include "process/procloader/process.h"

namespace trel::procloader {

struct JsonAnswer {
  std::string text;      // empty when the library answered nothing
  bool changed = false;  // the library's flag: the command changed the instance
};

class Client {
 public:
  Client(std::shared_ptr<Process> process, trel_client* handle)
      : process_(std::move(process)), handle_(handle) {}
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  trel_client* Native() const { return handle_; }
  // Sends the UTF-8 request and copies the answer (released in the library
  // at once). A closed client answers nothing.
  JsonAnswer ProcessJSONString(const std::string& request);
  // DeleteClient once.
  void Close();

 private:
  std::shared_ptr<Process> process_;
  trel_client* handle_;
};

}  // namespace trel::procloader
