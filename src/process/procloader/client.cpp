/*
 * Forwards JSON requests to the library under the client's mutex and copies each answer out before
 * freeing it in the library.
 */
#include "process/procloader/client.h"

namespace trel::procloader {

JsonAnswer Client::ProcessJSONString(const std::string& request) {
  JsonAnswer answer;
  std::lock_guard lock(mutex_);
  if (handle_ == nullptr) return answer;
  int flag = 0;
  char* text = process_->client.ProcessJson(handle_, request.c_str(), &flag);
  if (text != nullptr) {
    answer.text = text;
    process_->client.FreeJsonAnswer(text);
  }
  // The flag starts at 0, so a library that leaves it alone reports no change; only exactly 1
  // counts as changed.
  answer.changed = flag == 1;
  return answer;
}

void Client::Close() {
  std::lock_guard lock(mutex_);
  if (handle_ == nullptr) return;
  process_->client.DeleteClient(handle_);
  handle_ = nullptr;
}

}  // namespace trel::procloader
