// Saves the current session of the virtual device and stops in the middle:
// once the new text is on disk in its temporary file, the probe writes that
// file's path and a line feed to descriptor 3 and then waits on descriptor 4
// for as long as it stays open. The test kills it there.
// It uses the registry and configuration folder of its environment
// (TREL_REGISTRY_DIR, XDG_CONFIG_HOME), whose remembered session it saves
// with instance 0 renamed "Changed during save".
// Usage: session_save_probe BIN_DIR
// Exit codes: 2 setup failed, 3 the save returned (it must not).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/product/process_haldrin.h"
#include "audiohost/driver_list.h"
#include "devices/driver_device_manager.h"
#include "devices/main_process.h"
#include "devices/web_view.h"
#include "drivers/virtual/settings.h"
#include "log/log.h"
#include "process/procloader/process.h"

using namespace trel;

namespace {

int SetupFailed(const std::string& what) {
  std::fprintf(stderr, "session_save_probe: %s\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string bin = argv[1];
  log::Init(log::kInfo);
  audiohost::SetDriverRecordSource([bin] {
    return std::vector<audiohost::DriverRecord>{{"TREL Virtual", std::string("TREL Virtual"),
                                                 std::string(virtual_driver::kClsid),
                                                 bin + "/drivers/trel-virtual.so"}};
  });
  auto engine = procloader::load("Haldrin", bin + "/veldor.haldrin.so", "haldrin_");
  if (!engine) return SetupFailed(engine.error().Text());
  devices::MainProcess main_process(*engine);
  app::Process_Haldrin product(main_process);
  devices::DriverDeviceManager manager(product, main_process);
  devices::HeadlessWebView window;
  manager.SetWebView(&window);
  if (auto started = manager.Start("TREL Virtual"); !started) {
    return SetupFailed(started.error().Text());
  }
  product.Start();
  auto connection = product.CreateProcessConnection();
  const int used = manager.GetUsedInstances();
  connection->SetClientCount(static_cast<size_t>(used));
  for (int i = 0; i < used; ++i) {
    auto client = main_process.NewClient(i);
    if (!client) return SetupFailed(client.error().Text());
    connection->AddClient(i, *client);
  }
  auto first = connection->GetClient(0);
  if (!first || !*first || !(*first)->SetProcessorName("Changed during save")) {
    return SetupFailed("instance 0 not renamed");
  }
  product.SetSessionSaveHook([](const std::string& temporary) {
    const std::string line = temporary + "\n";
    if (::write(3, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(2);
    char byte = 0;
    while (::read(4, &byte, 1) > 0) {
    }
  });
  auto saved = product.SaveSession(*connection);
  std::fprintf(stderr, "save returned: %s\n", saved ? "ok" : saved.error().Text().c_str());
  ::_exit(3);
}
