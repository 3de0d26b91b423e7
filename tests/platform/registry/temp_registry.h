// A private registry folder for one test: TREL_REGISTRY_DIR points into a
// fresh temporary folder that is removed again at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace trel::testing {

class TempRegistry {
 public:
  TempRegistry() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trel-reg-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    ::setenv("TREL_REGISTRY_DIR", dir_.c_str(), 1);
  }
  ~TempRegistry() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string File(const char* hive_name) const { return dir_ + "/" + hive_name + ".db"; }

 private:
  std::string dir_;
};

}  // namespace trel::testing
