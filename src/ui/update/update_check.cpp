// The update check over libcurl: one task (thread) per check, each with its
// own transfer that a cancel aborts at once (curl_multi_wakeup).
#include "ui/update/update_check.h"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

namespace trel::update {
namespace {

using Json = nlohmann::json;

// Byte-by-byte ASCII lower-casing, so "SilentMode" and "silentmode" pick the same member; the
// unsigned char parameter keeps bytes above 127 in the range tolower accepts.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Error Invalid(std::string_view why) {
  return Error(kInvalidAnswer, std::string(kInvalidAnswer.text) + ": " + std::string(why));
}

// One text member: a string, or null (which leaves the value as it was).
Status TextMember(const Json& value, std::string_view name, std::string& out) {
  if (value.is_null()) return Ok();
  if (!value.is_string())
    return Fail(Invalid(std::string("\"") + std::string(name) + "\" is not a text"));
  out = value.get<std::string>();
  return Ok();
}

// curl_global_init must run once before any transfer; call_once makes that hold however many
// checkers are built, and from any thread.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Members are applied in the answer's order onto whatever `data` already holds; unknown names are
// skipped and a null leaves the field as it was. For example
// {"Version":"2.1","Extra":1,"wiki":null} sets only version. The first bad member stops decoding,
// after earlier members have already been written.
Status DecodeAnswer(std::string_view body, UpdateData& data) {
  if (body.empty()) return Fail(kEmptyAnswer);
  Json json = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return Fail(Invalid("not JSON"));
  if (!json.is_object()) return Fail(Invalid("not an object"));
  for (const auto& [key, value] : json.items()) {
    const std::string name = Lower(key);
    Status st = Ok();
    if (name == "version") {
      st = TextMember(value, name, data.version);
    } else if (name == "description") {
      st = TextMember(value, name, data.description);
    } else if (name == "wiki") {
      st = TextMember(value, name, data.wiki);
    } else if (name == "download") {
      st = TextMember(value, name, data.download);
    } else if (name == "level") {
      if (value.is_number_integer()) {
        // An integer above INT64_MAX is held as unsigned and cannot fit `level`, so it is refused;
        // negative integers are accepted.
        if (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX) {
          return Fail(Invalid("\"level\" is out of range"));
        }
        data.level = value.get<int64_t>();
      } else if (!value.is_null()) {
        return Fail(Invalid("\"level\" is not an integer"));
      }
    } else if (name == "silentmode") {
      if (value.is_boolean()) {
        data.silent_mode = value.get<bool>();
      } else if (!value.is_null()) {
        return Fail(Invalid("\"silentmode\" is not a boolean"));
      }
    }
    if (!st) return st;
  }
  return Ok();
}

std::string UpdateDataJson(const UpdateData& data) {
  Json json = {{"version", data.version},   {"description", data.description},
               {"level", data.level},       {"wiki", data.wiki},
               {"download", data.download}, {"silentmode", data.silent_mode}};
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string MachineArch() {
  utsname name{};
  if (uname(&name) != 0) return "unknown";
  std::string machine = name.machine;
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  // Matches names of four characters made of 'i', any character, then "86", so "i686" gives "386".
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "386";
  if (machine.rfind("arm", 0) == 0) return "arm";
  return machine;  // ppc64le, s390x, riscv64, ... are named alike
}

std::string RequestBody(std::string_view product, std::string_view version) {
  Json json = {
      {"product", product}, {"version", version}, {"os", "linux"}, {"arch", MachineArch()}};
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One check: its transfer, the flag its cancel sets, and the wake-up of the
// transfer's wait. `mu` keeps a cancel from waking a transfer that is gone.
struct Task {
  // Guards `multi` only: Run clears it under this lock before freeing the handle, so Cancel either
  // wakes a live handle or sees null.
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> cancelled{false};
  // Set by the task's thread after Run returns; Check joins and drops tasks that have it.
  std::atomic<bool> done{false};
  std::thread thread;

  void Cancel() {
    cancelled = true;
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

struct UpdateChecker::State {
  std::string product;
  std::string version;
  UpdateSink& sink;
  std::chrono::milliseconds time_limit;

  std::shared_mutex map_mu;  // the cancel map
  // Maps each Check's identifier to a function that cancels its task; the function holds a
  // shared_ptr, so the task outlives its removal from the list.
  std::map<uint64_t, std::function<void()>> cancels;
  uint64_t next_id = 0;

  std::mutex tasks_mu;  // tasks and closed
  std::list<std::shared_ptr<Task>> tasks;
  // Once true, Check refuses new tasks; Close sets it under the same lock as the list swap, so no
  // task can slip in after Close has taken the list.
  bool closed = false;

  State(std::string p, std::string v, UpdateSink& s, std::chrono::milliseconds limit)
      : product(std::move(p)), version(std::move(v)), sink(s), time_limit(limit) {}

  void Run(const std::string& server, const std::string& body, bool silent, Task& task);
};

namespace {

struct Transfer {
  std::string body;
  bool too_large = false;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Returning the error value aborts the transfer, and too_large tells Run the cause, since curl
  // then reports only a write error. With the 1 MiB limit, a body of 1048000 bytes plus a chunk of
  // 600 is refused.
  if (transfer->body.size() + n > kMaxAnswerBytes) {
    transfer->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body.append(data, n);
  return n;
}

}  // namespace

void UpdateChecker::State::Run(const std::string& server, const std::string& body, bool silent,
                               Task& task) {
  UpdateData data;
  // Starts from the request's silent flag; the answer's silentmode, when present, overrides it.
  data.silent_mode = silent;
  Transfer transfer;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::optional<std::string> failure;
  if (easy == nullptr || multi == nullptr || headers == nullptr) {
    failure = "cannot start the request";
  } else {
    curl_easy_setopt(easy, CURLOPT_URL, server.c_str());
    // Only HTTP and HTTPS are allowed, for the first request and for up to 10 redirects.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text.data());
    curl_multi_add_handle(multi, easy);
    {
      // Published only once the handle is set up; a cancel before this point just sets the flag,
      // and the loop below then never starts.
      std::lock_guard lock(task.mu);
      task.multi = multi;
    }
    int running = 1;
    CURLcode result = CURLE_OK;
    while (!task.cancelled) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        failure = "the request failed";
        break;
      }
      if (running == 0) break;
      // Waits up to a second for socket activity; curl_multi_wakeup from Cancel ends the wait
      // early, so the flag is seen at once.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    if (!task.cancelled && !failure) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      if (transfer.too_large) {
        failure = std::string(kAnswerTooLarge.text);
      } else if (result != CURLE_OK) {
        failure = error_text[0] != '\0' ? std::string(error_text.data())
                                        : std::string(curl_easy_strerror(result));
      }
    }
    {
      // Cleared before the handles are freed, so a later Cancel does not wake a freed multi
      // handle.
      std::lock_guard lock(task.mu);
      task.multi = nullptr;
    }
    curl_multi_remove_handle(multi, easy);
  }
  curl_slist_free_all(headers);
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);

  if (!failure && !task.cancelled) {
    if (auto decoded = DecodeAnswer(transfer.body, data); !decoded) {
      failure = decoded.error().Text();
    }
  }
  // A failure wins over a cancel, so a check that failed before the cancel arrived is reported as
  // an error; a cancelled check never decodes its body.
  if (failure) {
    sink.OnUpdateError(silent, *failure);
  } else if (task.cancelled) {
    sink.OnUpdateCancel(silent);
  } else {
    sink.OnUpdateSuccess(data);
  }
}

UpdateChecker::UpdateChecker(std::string server, std::string product, std::string version,
                             UpdateSink& sink, std::chrono::milliseconds time_limit)
    : server_(std::move(server)),
      state_(std::make_unique<State>(std::move(product), std::move(version), sink, time_limit)) {
  InitCurl();
}

UpdateChecker::~UpdateChecker() { Close(); }

std::string UpdateChecker::ServerFromEnvironment() {
  const char* server = std::getenv(std::string(kServerVariable).c_str());
  return server != nullptr ? std::string(server) : std::string();
}

Result<uint64_t> UpdateChecker::Check(bool silent) {
  if (server_.empty()) return Fail(kMissingServer);
  const std::string body = RequestBody(state_->product, state_->version);
  auto task = std::make_shared<Task>();
  std::lock_guard tasks_lock(state_->tasks_mu);
  // closed is tested under tasks_mu, the lock Close takes, so a check either starts before Close
  // takes the list and is joined by it, or is refused.
  if (state_->closed) return Fail(kClosed);
  // Finished tasks are reaped here, so the list stays as long as the
  // checks in flight.
  for (auto it = state_->tasks.begin(); it != state_->tasks.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = state_->tasks.erase(it);
    } else {
      ++it;
    }
  }
  uint64_t id = 0;
  {
    std::unique_lock lock(state_->map_mu);
    id = state_->next_id++;
    state_->cancels[id] = [task] { task->Cancel(); };
  }
  // The thread keeps only a raw State pointer; this holds because Close, run by the destructor,
  // has joined every thread before state_ is freed.
  State* state = state_.get();
  std::string server = server_;
  task->thread = std::thread([state, server, body, silent, task] {
    state->Run(server, body, silent, *task);
    task->done = true;
  });
  state_->tasks.push_back(std::move(task));
  return id;
}

Result<bool> UpdateChecker::Cancel(uint64_t id) {
  if (server_.empty()) return Fail(kMissingServer);
  std::function<void()> cancel;
  {
    std::shared_lock lock(state_->map_mu);
    auto it = state_->cancels.find(id);
    // An identifier never issued and one passed to Clean both answer false.
    if (it == state_->cancels.end() || !it->second) return false;
    cancel = it->second;
  }
  // Called outside map_mu, so the task's own lock is never taken while the map is locked.
  cancel();
  return true;
}

bool UpdateChecker::Clean(uint64_t id) {
  std::unique_lock lock(state_->map_mu);
  // Assigns rather than erases, so a later Cancel on this id finds an empty function and answers
  // false.
  state_->cancels[id] = nullptr;
  return true;
}

void UpdateChecker::Close() {
  std::list<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(state_->tasks_mu);
    state_->closed = true;
    tasks.swap(state_->tasks);
  }
  // All tasks are woken first and joined after, so their transfers stop together rather than one
  // at a time.
  for (auto& task : tasks) task->Cancel();
  for (auto& task : tasks) {
    if (task->thread.joinable()) task->thread.join();
  }
}

}  // namespace trel::update
