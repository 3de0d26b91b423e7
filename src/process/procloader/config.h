// The binding record of a processing library: which file to load and the
// prefix of its exported names.
#pragma once

#include <string>

namespace trel::procloader {

struct Config {
  std::string Name;     // product name (registry value "Process" where stored)
  std::string Library;  // file base name or path, without extension
  std::string Prefix;   // symbol prefix, e.g. "haldrin_"
  std::string Shortname;

  // The last element of Library with the platform's extension: "x.so".
  std::string GetLibraryName() const;
  // The file to load: Library's folder (if any) joined to GetLibraryName().
  std::string GetLibraryFile() const;
};

}  // namespace trel::procloader
