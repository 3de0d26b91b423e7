// Exports: the instance's web page and the process-level server.
#include "api.h"
#include "web/server.h"

using namespace haldrin;

HALDRIN_API int64_t haldrin_Webserver(uint32_t port, uint32_t option, trel_instance* instance) {
  if (instance == nullptr) return -1;
  return web::Start(port, option, FromHandle(instance));
}

HALDRIN_API int haldrin_Webserver_Stop(int64_t id, uint32_t timeout_ms) {
  return web::Stop(id, timeout_ms);
}

HALDRIN_API int haldrin_Webserver_Status(int64_t id) { return web::Status(id); }

// A server without an instance: it serves the page, whose commands all answer
// "no instance". `flags` and the parameter set are accepted for future use.
HALDRIN_API int64_t haldrin_Webserver_tcp2(uint32_t port, uint32_t option, const char* address,
                                           uint32_t, trel_parameters*) {
  return web::Start(port, option, nullptr, address == nullptr ? "" : address);
}
