// The command client of one engine instance: every run-time request the
// host makes (processor name, presets, status, settings, account set-up)
// as JSON text through the instance's client, with the engine's error
// answers turned into error values.
//
// Client is the role: a subclass supplies ProcessJSONString and Close (the
// engine's InstanceClient, or a fake in tests); every operation is built on
// them. Errors: "empty answer" (also from a closed client), the engine's own
// message for an error answer, a decoding failure's text, "no preset info".
// Thread contract: requests come from one task at a time (its connection's);
// Close may come from any thread at any time, and an InstanceClient makes it
// wait for the request in progress.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/perm/access.h"
#include "process/commands/records.h"
#include "process/procloader/client.h"

namespace trel::procloader {
class Instance;
}

namespace trel::commands {

inline constexpr Sentinel kEmptyAnswer{"empty answer"};
inline constexpr Sentinel kNoPresetInfo{"no preset info"};
inline constexpr Sentinel kDecoding{"decoding"};
inline constexpr Sentinel kErrorAnswer{"engine error"};
inline constexpr Sentinel kNeedsPointer{"get needs a pointer for answer"};

using Answer = procloader::JsonAnswer;

// True when `text` begins, after optional white space, with an opening
// brace, optional white space and the member "ERROR" with its colon.
bool IsErrorAnswer(std::string_view text);
// The message of an error answer: {"ERROR":{"message":m}} gives m, else
// {"ERROR":m} gives m; when neither fits, the first decoding failure.
Error DecodeErrorAnswer(const std::string& text);

class Client {
 public:
  virtual ~Client() = default;

  // The request text unchanged; the answer not examined.
  virtual Answer ProcessJSONString(const std::string& request) = 0;
  // Closes the instance's client; idempotent.
  virtual void Close() = 0;

  // Sends `request` (its JSON text and a line feed) and decodes the answer
  // with `decode` (none: the answer is not decoded). Returns the flag.
  Result<bool> ProcessJSON(const Json& request, const std::function<void(const Json&)>& decode);

  trel::Status SetupAdmin(const std::optional<SetupAccount>& account, bool is_admin);
  // The set is made consistent first.
  trel::Status SetupUnloggedAccess(const perm::Access& access);
  Result<bool> Set(const Json& value);
  // {"get":target}; the answer's "get" fills the target in place.
  template <typename T>
  trel::Status Get(T& target) {
    return Exchange("get", target);
  }
  template <typename T>
  trel::Status Get(T* target) {
    if (target == nullptr) return Fail(kNeedsPointer);
    return Exchange("get", *target);
  }
  template <typename T>
  trel::Status Change(T& target) {
    return Exchange("change", target);
  }
  template <typename T>
  trel::Status Change(T* target) {
    if (target == nullptr) return Fail(kNeedsPointer);
    return Exchange("change", *target);
  }
  Result<std::string> GetProcessorName();
  trel::Status SetProcessorName(const std::string& name);
  Result<Status> GetStatus();
  Result<Info> GetInfo();
  trel::Status LoadPreset(const std::string& name);
  Result<std::vector<FactoryDescr>> GetFactoryList();
  Result<std::vector<PresetDescr>> GetPresetList();
  Result<PresetDescr> GetOnAirPresetInfo();
  trel::Status ImportPreset(const std::string& name, const Json& content);
  // The raw JSON text stored under `name`; "empty answer" when absent.
  Result<std::string> ExportPreset(const std::string& name);
  Result<std::string> ExportFactoryPreset(const std::string& name);
  trel::Status DeletePreset(const std::string& name);
  Answer SendCommand(const std::string& text) { return ProcessJSONString(text); }

 private:
  // As ProcessJSON; `decode` also sees the answer's text.
  using DecodeText = std::function<void(const Json&, std::string_view)>;
  Result<bool> ProcessJSONText(const Json& request, const DecodeText& decode);
  template <typename T>
  trel::Status Exchange(const char* verb, T& target) {
    Json request = Json::object();
    request[verb] = target;
    auto flag = ProcessJSON(request, [&](const Json& answer) {
      auto it = answer.find(verb);
      if (it == answer.end()) return;
      if constexpr (std::is_same_v<T, Json>) {
        FillInPlace(*it, target);
      } else {
        if (!it->is_null()) it->get_to(target);
      }
    });
    if (!flag) return Fail(flag.error());
    return Ok();
  }
  Result<std::string> Export(const char* verb, const std::string& name);
};

// The command client over one engine instance's client; its requests and
// its close exclude each other.
class InstanceClient : public Client {
 public:
  explicit InstanceClient(std::unique_ptr<procloader::Client> client)
      : client_(std::move(client)) {}
  Answer ProcessJSONString(const std::string& request) override;
  void Close() override;

 private:
  std::unique_ptr<procloader::Client> client_;
};

// A command client of `instance`. Error: "failed" when the library refuses.
Result<std::shared_ptr<Client>> NewClient(procloader::Instance& instance);

}  // namespace trel::commands
