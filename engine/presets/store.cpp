/*
 * Keeps user presets behind the PresetStore interface in two ways: FileStore writes each preset as
 * a %-encoded file name plus ".json" in one folder, and HostStore passes every call to the host's
 * callbacks, converting names between UTF-8 and UTF-16. Both sort the result of List, so callers
 * see one order whatever the source. NameFits applies the file store's name-length rule to any
 * name, and the two Make functions hand the stores out as PresetStore pointers.
 */
#include "presets/store.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "file_io.h"

namespace haldrin::presets {
namespace {

constexpr std::string_view kExtension = ".json";

class FileStore final : public PresetStore {
 public:
  explicit FileStore(std::string folder) : folder_(std::move(folder)) {}

  std::vector<std::string> List() override {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload ends the loop quietly, so a folder that does not exist yet lists no
    // presets.
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
      std::string file = entry.path().filename().string();
      // Directories and files without the ".json" ending are skipped, and so is a stem that
      // DecodeFileName rejects.
      if (!entry.is_regular_file(ec) || !file.ends_with(kExtension)) continue;
      if (auto name = DecodeFileName(file.substr(0, file.size() - kExtension.size())))
        names.push_back(*name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::optional<std::string> Read(const std::string& name) override {
    return ReadFile(PathOf(name));
  }
  bool Write(const std::string& name, const std::string& content) override {
    // The folder may not exist before the first save, so it is created first; failure of either
    // step reports false.
    return MakeFolders(folder_) && WriteFileAtomic(PathOf(name), content);
  }
  bool Remove(const std::string& name) override {
    std::error_code ec;
    // False both on a filesystem error and when no file of that name existed.
    return std::filesystem::remove(PathOf(name), ec);
  }

 private:
  std::string PathOf(const std::string& name) const {
    return folder_ + "/" + EncodeFileName(name) + std::string(kExtension);
  }
  std::string folder_;
};

class HostStore final : public PresetStore {
 public:
  explicit HostStore(const PresetManagerCallbacks& c) : c_(c) {}

  std::vector<std::string> List() override {
    std::vector<std::string> names;
    if (c_.getall == nullptr) return names;
    // getall returns an array of UTF-16 names ended by a null pointer; after the names are copied,
    // the array goes back through release_list when the host provides one.
    char16_t** list = c_.getall(c_.user);
    if (list == nullptr) return names;
    for (size_t i = 0; list[i] != nullptr; ++i) names.push_back(FromUtf16(list[i]));
    if (c_.release_list != nullptr) c_.release_list(list);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::optional<std::string> Read(const std::string& name) override {
    if (c_.read == nullptr) return std::nullopt;
    std::u16string wide = ToUtf16(name);
    char* text = c_.read(wide.c_str(), c_.user);
    if (text == nullptr) return std::nullopt;
    // Copied before release_text, since the text belongs to the host.
    std::string content(text);
    if (c_.release_text != nullptr) c_.release_text(text);
    return content;
  }
  bool Write(const std::string& name, const std::string& content) override {
    std::u16string wide = ToUtf16(name);
    // The host signals success with 0; a missing callback counts as failure.
    return c_.write != nullptr && c_.write(wide.c_str(), content.c_str(), c_.user) == 0;
  }
  bool Remove(const std::string& name) override {
    std::u16string wide = ToUtf16(name);
    return c_.remove != nullptr && c_.remove(wide.c_str(), c_.user) == 0;
  }

 private:
  PresetManagerCallbacks c_;
};

}  // namespace

bool NameFits(const std::string& name) {
  // The encoded name's length, plus 5 bytes for ".json", plus the temporary suffix must not exceed
  // kMaxFileNameBytes; the host store is held to the same limit.
  return EncodeFileName(name).size() + kExtension.size() + kTempSuffixBytes <= kMaxFileNameBytes;
}

std::unique_ptr<PresetStore> MakeFileStore(const std::string& folder) {
  return std::make_unique<FileStore>(folder);
}
std::unique_ptr<PresetStore> MakeHostStore(const PresetManagerCallbacks& c) {
  return std::make_unique<HostStore>(c);
}

}  // namespace haldrin::presets
