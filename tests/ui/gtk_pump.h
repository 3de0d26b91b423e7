// Runs the GTK main context in a window test until a condition holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace trel::testing {

// Runs the GTK main context until `done` holds; false when it did not within
// the bound (a wake-up source keeps the loop turning, so the bound holds).
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::seconds bound = std::chrono::seconds(20)) {
  guint wake = g_timeout_add(
      50, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  auto deadline = std::chrono::steady_clock::now() + bound;
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(wake);
  return ok;
}

}  // namespace trel::testing
