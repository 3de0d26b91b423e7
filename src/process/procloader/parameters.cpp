/*
 * Wraps one parameter set of the library: each call goes through the process's parameters table
 * with the held handle and does nothing, or fails, once Close has nulled that handle.
 * SetPresetManager registers the host store, passes the host callback set and the link's handle to
 * the library, and keeps the link so its registration outlives the call. Close frees the native
 * set at most once and drops this object's share of the link. Initial metadata stays host-side
 * until CreateInstance2 reads it.
 */
#include "process/procloader/parameters.h"

#include "process/callbacks/preset_store.h"
#include "process/dynlib/errors.h"
#include "process/procloader/bus.h"
#include "process/procloader/errors.h"

namespace trel::procloader {

Parameters::Parameters(std::shared_ptr<Process> process, trel_parameters* handle)
    : process_(std::move(process)), handle_(handle) {}

Parameters::~Parameters() { Close(); }

void Parameters::Set(const std::string& key, const std::string& value) {
  if (handle_ != nullptr) process_->parameters.SetParameter(handle_, key.c_str(), value.c_str());
}

std::string Parameters::Get(const std::string& key) const {
  if (handle_ == nullptr) return {};
  // The library owns the returned text, so it is copied into a std::string before
  // FreeParameterValue releases it; returning the raw pointer would leave it dangling.
  char* value = process_->parameters.GetParameter(handle_, key.c_str());
  if (value == nullptr) return {};
  std::string copy(value);
  process_->parameters.FreeParameterValue(value);
  return copy;
}

void Parameters::SetBus(const Bus& bus) {
  if (process_->parameters.SetInstanceBus != nullptr && handle_ != nullptr) {
    process_->parameters.SetInstanceBus(handle_, bus.Native());
  }
}

Status Parameters::SetPresetManager(std::shared_ptr<callbacks::PresetManager> store, bool flag) {
  // The missing-entry check comes first, so a library without SetPresetManager answers
  // kMissingFunction even for a closed set.
  if (process_->parameters.SetPresetManager == nullptr) return Fail(dynlib::kMissingFunction);
  if (handle_ == nullptr) return Fail(kFailed);
  std::shared_ptr<callbacks::PresetStoreLink> link =
      callbacks::PresetStoreLink::Register(std::move(store));
  const callbacks::PresetCallbacks& c = callbacks::HostPresetCallbacks();
  // The library's result carries no meaning for the host.
  (void)process_->parameters.SetPresetManager(handle_, c.read, c.release_text, c.write, c.exists,
                                              c.getall, c.release_list, c.remove, c.rename,
                                              flag ? 1 : 0, link->Handle());
  // The earlier link stays registered while an instance made with it lives.
  store_link_ = std::move(link);
  return Ok();
}

void Parameters::AddInitialMetadata(const std::string& key, const std::string& value) {
  metadata_[key] = value;
}

void Parameters::Close() {
  if (handle_ != nullptr) {
    process_->parameters.FreeParameters(handle_);
    handle_ = nullptr;
  }
  // The link is dropped even when the handle was already null, so repeated Close calls, including
  // the one in the destructor, do nothing more.
  store_link_.reset();
}

}  // namespace trel::procloader
