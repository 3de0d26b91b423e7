// The instance's own web page (see http_service.h). Each server has a 64-bit id
// kept in a process-wide table. A port that cannot be bound still gives an
// id whose status reports "not serving", so the host can tell a taken port
// from a refused call. Every request runs through the command protocol with
// the rights of its page session: not logged in, the rights configured for
// such users; logged in, the administrator's. Requests from other sites are
// refused (site_check.h).
//   GET  /               the page
//   POST /api/session    -> {"token":...}: a new page session (its own client)
//   POST /api/command    header X-Haldrin-Session, body: one JSON request
// Thread contract: Start/Stop/Status/StopAllOf on control threads; requests
// are served on the server's own threads.
#pragma once

#include <cstdint>
#include <string>

namespace haldrin {
class Instance;
}

namespace haldrin::web {

inline constexpr uint32_t kOptionAllInterfaces = 1;
inline constexpr int kStatusServing = 1;
inline constexpr int kStatusStarted = 2;

// address empty: loopback, or every interface with option bit 0.
int64_t Start(uint32_t port, uint32_t option, Instance* instance, const std::string& address = "");
// 0 stopped, 1 listener closed but a request still finishing at the time-out, -1 unknown id.
int Stop(int64_t id, uint32_t timeout_ms);
int Status(int64_t id);
// Stops every server of an instance and waits for them (before it is deleted).
void StopAllOf(Instance* instance);

const std::string& PageHtml();

}  // namespace haldrin::web
