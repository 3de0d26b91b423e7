// The desktop run: a private folder for the window's website data, the
// managers, the window file, the local server, the window with its page,
// the tray, the device loop and the message loop; then the stop sequence,
// in which the driver stops before the window and the servers close.
// Thread contract: the main thread, which becomes GTK's.
#pragma once

#include "app/options.h"
#include "app/product/process_haldrin.h"
#include "devices/main_process.h"

namespace trel::app {

// True when a window can be opened (GTK finds its display).
bool DisplayAvailable();

// Returns when the window has closed for good (its close button without
// the tray, the tray's "Close", a restart, or a stop signal: StopSignals
// must be installed) and everything is stopped. Start-up failures end the
// program (exit code 1).
void Trelmain(const Options& options, devices::MainProcess& main_process, Process_Haldrin& product);

}  // namespace trel::app
