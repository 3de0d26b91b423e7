// The host-side preset store the processing library may use instead of its
// own files. The library receives only an opaque handle and a table of C
// callbacks (UTF-16 names, UTF-8 contents); each callback converts the name
// and goes through the matching go_pmgr_* export, which looks the store up
// by the handle. A handle that is unknown (never registered or closed)
// answers failure.
// Thread contract: the callbacks and exports run on library threads at any
// time; the registry is locked, and each store does its own locking.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "trel/abi/processing_library.h"

namespace trel::callbacks {

class PresetManager {
 public:
  virtual ~PresetManager() = default;
  virtual bool Exists(const std::string& name) = 0;
  virtual std::vector<std::string> GetAll() = 0;
  virtual Result<std::string> Read(const std::string& name) = 0;
  virtual Status Remove(const std::string& name) = 0;
  virtual Status Rename(const std::string& old_name, const std::string& new_name) = 0;
  virtual Status Write(const std::string& name, const std::string& content) = 0;
};

// A store registered under a process-wide handle until Close (idempotent,
// also on destruction).
class PresetStoreLink {
 public:
  static std::unique_ptr<PresetStoreLink> Register(std::shared_ptr<PresetManager> store);
  ~PresetStoreLink() { Close(); }
  PresetStoreLink(const PresetStoreLink&) = delete;
  PresetStoreLink& operator=(const PresetStoreLink&) = delete;

  // The handle the library passes back ("user" of every callback).
  void* Handle() const { return handle_; }
  void Close();

 private:
  explicit PresetStoreLink(void* handle) : handle_(handle) {}
  void* handle_;
};

// The callback table handed to the library's SetPresetManager.
struct PresetCallbacks {
  trel_pmgr_read_fn read;
  trel_pmgr_release_text_fn release_text;
  trel_pmgr_write_fn write;
  trel_pmgr_exists_fn exists;
  trel_pmgr_getall_fn getall;
  trel_pmgr_release_list_fn release_list;
  trel_pmgr_remove_fn remove;
  trel_pmgr_rename_fn rename;
};
const PresetCallbacks& HostPresetCallbacks();

}  // namespace trel::callbacks

// Exported by the executable. Results: 0 success, -1 failure; exists gives 0
// when the preset exists and -1 when not. read returns a malloc'd copy (free
// it with free), null on failure. getall returns (count + 1) zeroed
// pointer slots, each name a separate malloc'd UTF-16 copy, null-ended.
extern "C" {
char* go_pmgr_read(void* handle, const char* name);
int go_pmgr_write(void* handle, const char* name, const char* content);
int go_pmgr_exists(void* handle, const char* name);
int go_pmgr_remove(void* handle, const char* name);
int go_pmgr_rename(void* handle, const char* old_name, const char* new_name);
char16_t** go_pmgr_getall(void* handle);
}
