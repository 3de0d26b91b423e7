/*
 * Keeps a vector of shared command clients, one slot per engine instance, behind one mutex that
 * every member locks. Indices are range-checked with Inside before any element is touched.
 */
#include "process/process_commands_client.h"

#include <fmt/format.h>

namespace trel::process {
namespace {
// The int is tested non-negative before the cast, so -1 never wraps to a huge size_t.
bool Inside(int index, size_t size) { return index >= 0 && static_cast<size_t>(index) < size; }
}  // namespace

void ProcessCommandsClient::AddClient(int index, std::shared_ptr<commands::Client> client) {
  std::lock_guard lock(mutex_);
  if (Inside(index, Client_.size())) {
    Client_[static_cast<size_t>(index)] = std::move(client);
  } else {
    // With 2 slots, index 5 and index -1 both append at slot 2, so the caller's index and the slot
    // used can differ.
    Client_.push_back(std::move(client));
  }
}

void ProcessCommandsClient::CloseAllClient() {
  std::lock_guard lock(mutex_);
  for (const auto& client : Client_)
    if (client) client->Close();
  Client_.clear();
}

Status ProcessCommandsClient::CloseClient(int index) {
  std::lock_guard lock(mutex_);
  // On an empty list any index, even -1, succeeds instead of giving the invalid-index error.
  if (Client_.empty()) return Ok();
  if (!Inside(index, Client_.size())) {
    return Fail(Error(kCloseClientInvalidIndex,
                      fmt::format("{} {}\n", kCloseClientInvalidIndex.text, index)));
  }
  auto& slot = Client_[static_cast<size_t>(index)];
  if (slot) slot->Close();
  // The slot is kept, so later indices keep their positions; GetClient on it returns an empty
  // pointer.
  slot.reset();
  return Ok();
}

Result<std::shared_ptr<commands::Client>> ProcessCommandsClient::GetClient(int index) const {
  std::lock_guard lock(mutex_);
  if (!Inside(index, Client_.size())) return Fail(kGetClientInvalidIndex);
  // The shared_ptr is copied out, so the caller still holds the client after the lock is released.
  return Client_[static_cast<size_t>(index)];
}

size_t ProcessCommandsClient::GetClientCount() const {
  std::lock_guard lock(mutex_);
  return Client_.size();
}

void ProcessCommandsClient::SetClientCount(size_t n) {
  std::lock_guard lock(mutex_);
  Client_.assign(n, nullptr);
}

}  // namespace trel::process
