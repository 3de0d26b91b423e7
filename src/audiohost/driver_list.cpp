#include "audiohost/driver_list.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace trel::audiohost {
namespace {

struct Lists {
  std::mutex mu;
  DriverRecordSource source;
  std::unique_ptr<DriverList> listing;
  std::unique_ptr<DriverList> loader;
  bool exit_hook = false;  // ReleaseAtExit is registered
  bool closed = false;     // the process is exiting: lists stay empty
};

// Never destroyed: a driver handle that outlives main (a static one) still
// finds its list while it closes.
Lists& GetLists() {
  static Lists* lists = new Lists();
  return *lists;
}

// At exit, a driver that is still loaded is released, which stops its
// threads (the virtual device's clock, a JACK client) before the statics
// they call into are destroyed; both lists are emptied and never built again.
void ReleaseAtExit() {
  Lists& lists = GetLists();
  std::lock_guard lock(lists.mu);
  lists.closed = true;
  if (lists.loader) {
    UnloadCurrent(*lists.loader);
    *lists.loader = DriverList{};
  }
  if (lists.listing) *lists.listing = DriverList{};
}

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<DriverRecord> Records(Lists& lists) {
  return lists.source ? lists.source() : ReadDriverRecords();
}

// The list, built on first use; the lists' lock is held.
DriverList& Built(Lists& lists, std::unique_ptr<DriverList>& list) {
  if (!list) {
    list =
        std::make_unique<DriverList>(lists.closed ? DriverList{} : BuildDriverList(Records(lists)));
  }
  return *list;
}

}  // namespace

DriverList BuildDriverList(const std::vector<DriverRecord>& records) {
  DriverList list;
  for (const DriverRecord& r : records) {
    if (!r.clsid) continue;
    if (!r.server_path || !FileExists(*r.server_path)) continue;
    DriverEntry e;
    e.id = static_cast<int32_t>(list.entries.size());
    ParseClsid(*r.clsid, &e.clsid);
    e.name = r.description ? *r.description : r.key_name;
    if (e.name.size() > kMaxDriverName) e.name.resize(kMaxDriverName);
    e.server_path = *r.server_path;
    list.entries.push_back(std::move(e));
  }
  return list;
}

std::string NameForBuffer(std::string_view name, size_t buffer_size) {
  if (name.size() < buffer_size) return std::string(name);
  if (buffer_size < 4) return std::string(name.substr(0, buffer_size > 0 ? buffer_size - 1 : 0));
  return std::string(name.substr(0, buffer_size - 4)) + "...";
}

bool ParseClsid(std::string_view text, trel_clsid* out) {
  *out = trel_clsid{};
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  std::string s(text);
  unsigned d1, d2, d3, b[8];
  char tail = 0;
  int n = std::sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%c", &d1, &d2, &d3, &b[0],
                      &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &tail);
  if (n != 11) return false;
  for (size_t i : {9u, 14u, 19u, 24u})
    if (s[i] != '-') return false;
  out->data1 = d1;
  out->data2 = static_cast<uint16_t>(d2);
  out->data3 = static_cast<uint16_t>(d3);
  for (int i = 0; i < 8; ++i) out->data4[i] = static_cast<uint8_t>(b[i]);
  return true;
}

std::string FormatClsid(const trel_clsid& id) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.data1,
                id.data2, id.data3, id.data4[0], id.data4[1], id.data4[2], id.data4[3], id.data4[4],
                id.data4[5], id.data4[6], id.data4[7]);
  return buf;
}

void SetDriverRecordSource(DriverRecordSource source) {
  Lists& lists = GetLists();
  std::lock_guard lock(lists.mu);
  lists.source = std::move(source);
}

void ResetDriverListsForTesting() {
  Lists& lists = GetLists();
  std::lock_guard lock(lists.mu);
  lists.listing.reset();
  lists.loader.reset();
}

DriverList& ListingList() {
  Lists& lists = GetLists();
  std::lock_guard lock(lists.mu);
  return Built(lists, lists.listing);
}

DriverList& LoaderList() {
  Lists& lists = GetLists();
  std::lock_guard lock(lists.mu);
  if (!lists.exit_hook) {
    // Registered before any driver of this list can be loaded, so it runs
    // before the destructors of whatever the driver's threads use.
    lists.exit_hook = true;
    std::atexit(&ReleaseAtExit);
  }
  return Built(lists, lists.loader);
}

}  // namespace trel::audiohost
