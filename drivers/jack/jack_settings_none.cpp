// Stand-in used while the registry library is not part of the build: the
// driver runs with its default settings.
#include "jack_settings.h"

namespace trel::jack {

JackSettings ReadJackSettings() { return {}; }

}  // namespace trel::jack
