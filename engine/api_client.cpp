// Exports: command clients.
#include <cstdlib>
#include <cstring>

#include "api.h"
#include "instance.h"
#include "protocol/client.h"

using namespace haldrin;

// Returns null for a null instance or when construction throws, so no exception crosses the C
// boundary.
HALDRIN_API trel_client* haldrin_NewClient(trel_instance* instance) {
  if (instance == nullptr) return nullptr;
  try {
    return reinterpret_cast<trel_client*>(
        new protocol::Client(*FromHandle(instance), protocol::Client::Kind::kHost));
  } catch (...) {
    return nullptr;
  }
}

HALDRIN_API void haldrin_DeleteClient(trel_client* client) { delete FromHandle(client); }

// changed is zeroed first, so error answers report no change. Every path, error answers included,
// returns a strdup copy in the same JSON shape, to be released with haldrin_FreeJsonAnswer.
HALDRIN_API char* haldrin_ProcessJson(trel_client* client, const char* request, int* changed) {
  if (changed != nullptr) *changed = 0;
  try {
    std::string answer = client == nullptr || request == nullptr
                             ? std::string(R"({"ERROR":{"message":"no client or no request"}})")
                             : FromHandle(client)->Process(request, changed);
    return strdup(answer.c_str());
  } catch (...) {
    return strdup(R"({"ERROR":{"message":"internal error"}})");
  }
}

// Uses free to match the heap copy that strdup made.
HALDRIN_API void haldrin_FreeJsonAnswer(char* answer) { std::free(answer); }
