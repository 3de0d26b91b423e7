// The command clients of one user-interface connection: slot i holds the
// client of engine instance i, or none. Every operation holds the pool's
// mutex; GetClient hands the client out and releases the mutex before the
// caller uses it. A client closed while handed out (the device stopping)
// stays alive for its holder: the close waits for the request in progress,
// and later requests answer "empty answer".
// Thread contract: any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "process/commands/client.h"

namespace trel::process {

inline constexpr Sentinel kGetClientInvalidIndex{"GetClient invalid index"};
inline constexpr Sentinel kCloseClientInvalidIndex{"CloseClient invalid index"};

class ProcessCommandsClient {
 public:
  // A product's connection extends the list with its own state.
  virtual ~ProcessCommandsClient() = default;
  // Slot i takes the client (one already there is dropped, not closed);
  // an index outside the list appends the client as a new last slot.
  void AddClient(int index, std::shared_ptr<commands::Client> client);
  // Closes every present client, then empties the list.
  void CloseAllClient();
  // Closes and empties slot i. Nothing on an empty list; an index outside
  // the list: "CloseClient invalid index <i>\n".
  Status CloseClient(int index);
  // The client in slot i, possibly none. Error: "GetClient invalid index".
  Result<std::shared_ptr<commands::Client>> GetClient(int index) const;
  size_t GetClientCount() const;
  // The list becomes n empty slots; clients held before are dropped without
  // being closed.
  void SetClientCount(size_t n);

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<commands::Client>> Client_;
};

}  // namespace trel::process
