// Stand-in used while the registry library is not part of the build: no
// driver is installed.
#include "audiohost/driver_list.h"

namespace trel::audiohost {

std::vector<DriverRecord> ReadDriverRecords() { return {}; }

}  // namespace trel::audiohost
