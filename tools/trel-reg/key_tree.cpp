/*
 * Walks a key tree depth first without recursion, keeping one frame per open level with that key's
 * subkey names and a cursor. Each key is visited before its subkey names are read, which gives the
 * pre-order the header promises.
 */
#include "tools/trel-reg/key_tree.h"

#include <string>
#include <utility>
#include <vector>

#include "tools/trel-reg/key_path.h"

namespace trel::regtool {

Status VisitTree(const registry::Key& top,
                 const std::function<Status(const registry::Key&)>& visit) {
  // One frame a level: the key and the subkeys still to visit.
  struct Frame {
    registry::Key key;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Frame> path;
  auto enter = [&](registry::Key key) -> Status {
    if (auto st = visit(key); !st) return st;
    auto names = key.SubKeyNames();
    if (!names) return Fail(names.error());
    // Subkey names are read once when the key is entered; subkeys added later during the walk are
    // not seen.
    path.push_back(Frame{std::move(key), std::move(*names)});
    return Ok();
  };
  if (auto st = enter(top); !st) return st;
  const size_t top_depth = top.Depth();
  while (!path.empty()) {
    // The reference is taken again on every pass because enter's push_back may move the vector's
    // frames.
    Frame& frame = path.back();
    // The exhausted check comes before the depth check, so a key at the limit with no subkeys is
    // popped without error.
    if (frame.next == frame.names.size()) {
      path.pop_back();
      continue;
    }
    // The error fires only when the back frame's key still has a subkey to open. With Depth() of
    // top equal to d and limit L, subkeys keep opening while at most L − d frames are open.
    if (top_depth + path.size() > registry::kMaxKeyDepth) {
      return Fail(
          Error(registry::kKeyTooDeep, std::string(registry::kKeyTooDeep.text) + " " +
                                           FormatKeyPath(frame.key.GetHive(), frame.key.Path()) +
                                           " has subkeys."));
    }
    auto sub = frame.key.OpenSubKey(frame.names[frame.next++], registry::kRead);
    if (!sub) return Fail(sub.error());
    if (auto st = enter(std::move(*sub)); !st) return st;
  }
  return Ok();
}

}  // namespace trel::regtool
