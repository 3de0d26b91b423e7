// A JSON client of one engine instance: request text in, answer text out.
// The command client (process/commands) builds every engine command on it.
// Thread contract: any thread. A request and a close exclude each other: the
// library serves one request at a time per client and frees the client on
// DeleteClient, so a close (the device stopping while a page polls) waits
// for the request in progress, and a request after it answers nothing.
#pragma once

#include <memory>
#include <mutex>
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

  // Sends the UTF-8 request and copies the answer (released in the library
  // at once). A closed client answers nothing.
  JsonAnswer ProcessJSONString(const std::string& request);
  // DeleteClient once, after the request in progress.
  void Close();

 private:
  std::shared_ptr<Process> process_;
  std::mutex mutex_;     // held for each request and for the close
  trel_client* handle_;  // null once closed
};

}  // namespace trel::procloader
