// The exported C interface: every entry of trel/abi/processing_library.h
// under the prefix "haldrin_". Declared here from the same X-macro, so a
// definition whose signature differs from the interface does not compile.
// Nothing else is exported (-fvisibility=hidden and exports.map).
// Thread contract: as documented in the interface header; no exception
// leaves an entry.
#pragma once

#include "trel/abi/processing_library.h"

#define HALDRIN_API extern "C" __attribute__((visibility("default")))
#define HALDRIN_DECLARE(result, name, args) HALDRIN_API result haldrin_##name args;
TREL_PROCESSING_LIBRARY_ENTRIES(HALDRIN_DECLARE)
#undef HALDRIN_DECLARE

#include <memory>

namespace haldrin {

class Bus;
class Instance;
struct Parameters;
namespace protocol {
class Client;
}

// What the opaque handles stand for.
struct BusHandle {
  std::shared_ptr<Bus> bus;
};

inline Parameters* FromHandle(trel_parameters* p) { return reinterpret_cast<Parameters*>(p); }
inline BusHandle* FromHandle(trel_bus* b) { return reinterpret_cast<BusHandle*>(b); }
inline Instance* FromHandle(trel_instance* i) { return reinterpret_cast<Instance*>(i); }
inline protocol::Client* FromHandle(trel_client* c) {
  return reinterpret_cast<protocol::Client*>(c);
}

}  // namespace haldrin
