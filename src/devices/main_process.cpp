/*
 * Wraps the loaded processing library. Start builds engine instances from a device's records under
 * instances_mu_, and the other calls find instances by position in that list, so an index is the
 * record position used at Start. Connections from the command channel are kept under a second
 * mutex; Stop takes the two locks one after the other, never nested. Destruction runs Stop.
 */
#include "devices/main_process.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

#include "log/log.h"
#include "platform/paths/paths.h"
#include "process/procloader/parameters.h"

namespace trel::devices {
namespace {

std::string Upper(std::string text) {
  // The unsigned char cast keeps toupper defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A web server on `port` for the instance; the error when the library
// refuses.
Result<std::shared_ptr<procloader::WebServer>> Serve(procloader::Instance& instance,
                                                     uint32_t port) {
  return instance.Webserver(port, 0);
}

void StopServer(const std::shared_ptr<procloader::WebServer>& server) {
  // Tolerates a null server; stops it with a zero timeout and ignores the result.
  if (server) (void)server->Stop(std::chrono::milliseconds(0));
}

}  // namespace

MainProcess::MainProcess(std::shared_ptr<procloader::Process> process)
    : process_(std::move(process)) {}

MainProcess::~MainProcess() { Stop(); }

std::string MainProcess::GetProductName() const { return Upper(process_->GetName()) + " TREL"; }

std::string MainProcess::StorageFolder() const {
  auto config = paths::UserConfigDir();
  if (!config) return "";
  return *config + "/VELDOR/" + GetProductName() + "/common";
}

void MainProcess::Start(DeviceBase& device, int n, uint32_t frames_per_chunk) {
  std::lock_guard lock(instances_mu_);
  // A failed NewBus leaves bus_ as it was; if that is empty, instances are created without SetBus.
  if (auto bus = process_->NewBus()) bus_ = std::move(*bus);
  const std::vector<DeviceInstance> records = device.GetDeviceInstances();
  const std::string device_name = device.GetName();
  // A negative n reserves nothing and starts no instances.
  n = std::min<int>(n, static_cast<int>(records.size()));
  Instances.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    const DeviceInstance& record = records[static_cast<size_t>(i)];
    std::string storage = StorageFolder();
    if (!storage.empty()) {
      std::error_code ec;
      // create_directories does not fail on an existing folder, so repeating it for each instance
      // only has effect the first time.
      std::filesystem::create_directories(storage, ec);
      if (ec) log::Fatal("Can not create storage directory {}: {}", storage, ec.message());
    }
    auto params = process_->NewParameters();
    if (!params) log::Fatal("Can not create parameters: {}", params.error());
    (*params)->Set("STATE_FILENAME", fmt::format("{} channel_{}", device_name, i + 1));
    if (bus_) (*params)->SetBus(*bus_);
    auto instance = process_->CreateInstance2(**params, storage, 0, frames_per_chunk);
    std::shared_ptr<procloader::WebServer> server;
    // The server is started before the instance check below; a port of 0 starts no server.
    if (instance && record.HttpPort != 0) {
      auto started = Serve(**instance, record.HttpPort);
      if (!started) log::Fatal("Failed to create instance {}: {}", i, started.error().Text());
      server = *started;
    }
    if (!instance) log::Fatal("Failed to create instance {}: {}", i, instance.error().Text());
    (*params)->Close();
    // The entry is stored before the native handle reaches the device, and both happen with
    // instances_mu_ held.
    Instances.push_back({record.UUID, *instance, server, record.HttpPort});
    device.AddDriveInstance((*instance)->Native());
  }
}

void MainProcess::Stop() {
  {
    std::lock_guard lock(Mutex);
    for (const auto& connection : ProcessConnection) connection->CloseAllClient();
  }
  std::lock_guard lock(instances_mu_);
  // Instances are closed before the bus they share.
  for (MainProcessInstance& instance : Instances) instance.Instance->Close();
  Instances.clear();
  if (bus_) {
    bus_->Close();
    bus_.reset();
  }
}

size_t MainProcess::InstanceCount() const {
  std::lock_guard lock(instances_mu_);
  return Instances.size();
}

Result<std::shared_ptr<commands::Client>> MainProcess::NewClient(int index) {
  std::lock_guard lock(instances_mu_);
  if (index < 0 || static_cast<size_t>(index) >= Instances.size()) {
    return Fail(kNewClientInvalidIndex);
  }
  return commands::NewClient(*Instances[static_cast<size_t>(index)].Instance);
}

Status MainProcess::SetupAdmin(const std::string& password) {
  // InstanceCount and NewClient lock separately. If Stop clears the list between them, NewClient's
  // kNewClientInvalidIndex is returned.
  if (InstanceCount() == 0) return Ok();
  auto client = NewClient(0);
  if (!client) return Fail(client.error());
  std::optional<commands::SetupAccount> account;
  // An empty password passes no account. The results of both setup calls are ignored.
  if (!password.empty()) account = commands::SetupAccount{"admin", password};
  (void)(*client)->SetupAdmin(account, true);
  perm::Access unlogged;
  unlogged.LoadPreset = true;
  (void)(*client)->SetupUnloggedAccess(unlogged);
  (*client)->Close();
  return Ok();
}

Status MainProcess::SaveInstance(int index) {
  std::lock_guard lock(instances_mu_);
  if (index < 0 || static_cast<size_t>(index) >= Instances.size()) {
    return Fail(kInvalidInstanceIndex);
  }
  (void)Instances[static_cast<size_t>(index)].Instance->SaveState();
  return Ok();
}

uint32_t MainProcess::HttpPort(int index) const {
  std::lock_guard lock(instances_mu_);
  if (index < 0 || static_cast<size_t>(index) >= Instances.size()) return 0;
  return Instances[static_cast<size_t>(index)].httpport;
}

Status MainProcess::UpdatePort(uint32_t port, int index) {
  std::lock_guard lock(instances_mu_);
  if (index < 0 || static_cast<size_t>(index) >= Instances.size()) {
    return Fail(kInvalidInstanceIndex);
  }
  MainProcessInstance& entry = Instances[static_cast<size_t>(index)];
  // The old server is stopped before the new port is tried. httpport keeps the old port until a
  // new server is confirmed.
  StopServer(entry.webserver);
  entry.webserver.reset();
  auto restore_old_port = [&]() -> Status {
    if (entry.httpport == 0) return Ok();
    auto old = Serve(*entry.Instance, entry.httpport);
    if (!old) return Fail(old.error());
    entry.webserver = *old;
    return Ok();
  };
  auto started = Serve(*entry.Instance, port);
  // When the library refuses the port, the error is logged. With an old port, the result is the
  // restore's, so Ok when the old port serves again.
  if (!started) {
    log::Level(log::kError, "{}", started.error().Text());
    if (entry.httpport == 0) return Fail(started.error());
    return restore_old_port();
  }
  // Only a server whose status reports serving is stored, together with its port.
  if ((*started)->Status().first) {
    entry.webserver = *started;
    entry.httpport = port;
    return Ok();
  }
  // Started but not serving: the port is taken. This server never serves.
  StopServer(*started);
  (void)restore_old_port();
  return Fail(Error(kPortAlreadyUsed, fmt::format("HTTP port {} already used", port)));
}

void MainProcess::RegisterConnection(std::shared_ptr<process::ProcessCommandsClient> connection) {
  std::lock_guard lock(Mutex);
  ProcessConnection.push_back(std::move(connection));
}

void MainProcess::UnregisterConnection(
    const std::shared_ptr<process::ProcessCommandsClient>& connection) {
  std::lock_guard lock(Mutex);
  auto it = std::find(ProcessConnection.begin(), ProcessConnection.end(), connection);
  // Erases the first match only, so a connection registered twice needs two calls.
  if (it != ProcessConnection.end()) ProcessConnection.erase(it);
}

}  // namespace trel::devices
