// libFuzzer target: the engine's command protocol. Each input goes to a host
// client (which holds every right) as a request as it is, and wrapped as the
// value of "set". Besides every sanitizer finding, it fails when an answer is
// not one JSON object with one member (the command's or "ERROR") or when it
// is an internal error: whatever a client sends is answered as its fault.
// Requests that would hash a password are left out: Argon2id takes most of a
// second each and adds no paths.
// Thread contract: libFuzzer's one thread.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "api.h"

namespace {

struct Engine {
  trel_instance* instance = nullptr;
  trel_client* client = nullptr;
};

void Fault(const std::string& what) {
  std::fprintf(stderr, "fuzz_engine_protocol: %s\n", what.c_str());
  std::abort();
}

std::string& Folder() {
  static std::string folder;
  return folder;
}

// One instance for the whole run, storing its presets in a private folder
// that is removed when the run ends (kept after a finding).
Engine& TheEngine() {
  static Engine engine = [] {
    haldrin_SetLogSeverity(TREL_LOG_NONE);
    Folder() = (std::filesystem::temp_directory_path() / "haldrin-fuzz-XXXXXX").string();
    if (mkdtemp(Folder().data()) == nullptr) Fault("cannot create a folder");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Folder(), ec);
    });
    trel_parameters* params = haldrin_NewParameters();
    haldrin_SetParameter(params, "STATE_FILENAME", "fuzz");
    Engine e;
    e.instance = haldrin_InitProcess2(Folder().c_str(), params);
    haldrin_FreeParameters(params);
    if (e.instance == nullptr) Fault("cannot start an instance");
    e.client = haldrin_NewClient(e.instance);
    return e;
  }();
  return engine;
}

void Send(const std::string& request) {
  int changed = -1;
  char* text = haldrin_ProcessJson(TheEngine().client, request.c_str(), &changed);
  if (text == nullptr) Fault("no answer to " + request);
  std::string answer(text);
  haldrin_FreeJsonAnswer(text);
  nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
  if (!j.is_object() || j.size() != 1) Fault("answer is not one member: " + answer);
  if (changed != 0 && changed != 1) Fault("changed flag left unset: " + answer);
  if (j.contains("ERROR")) {
    const auto& message = j["ERROR"]["message"];
    if (!message.is_string()) Fault("error without a message: " + answer);
    if (message.get<std::string>().starts_with("internal error"))
      Fault("internal error for " + request + ": " + answer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // ProcessJson takes C text: it ends at the first NUL.
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string request(raw.substr(0, raw.find('\0')));
  if (request.find("setup_account") != std::string::npos ||
      request.find("secret_clear") != std::string::npos)
    return -1;  // not added to the corpus
  Send(request);
  Send("{\"set\":" + request + "}");
  return 0;
}
