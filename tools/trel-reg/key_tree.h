// Walks a key tree without recursion: the depth of a tree costs heap, never
// stack, and stops at the registry's depth limit.
// Thread contract: any thread (uses the registry layer).
#pragma once

#include <functional>

#include "base/error.h"
#include "platform/registry/registry.h"

namespace trel::regtool {

// Calls `visit` for `top` and then for every key below it, each key before
// its subkeys and subkeys in enumeration order. A failure of `visit` or of
// the registry stops the walk; so does a key deeper than
// registry::kMaxKeyDepth (one left by a database written before the limit),
// with kKeyTooDeep.
Status VisitTree(const registry::Key& top,
                 const std::function<Status(const registry::Key&)>& visit);

}  // namespace trel::regtool
