// The web site built into the program: the ZIP archive made from `site/` at
// build time, unpacked once per run into a read-only in-memory file tree
// that every server shares.
// Thread contract: SiteFiles() may be called from any thread; the first
// call unpacks, later ones return the same tree. A tree never changes.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace trel::web {

inline constexpr Sentinel kArchive{"site archive"};

struct SiteFile {
  std::string bytes;
  uint32_t mode = 0777;
  uint32_t crc = 0;  // the entry's CRC-32, for the file's ETag
  time_t mtime = 0;  // the entry's modification time
};

// Entry name ("static/js/base.js") to file; ordered, so a walk is lexical.
using SiteTree = std::map<std::string, SiteFile>;

// Builds the tree from a ZIP archive in memory. Error (kArchive, with
// libzip's text): the archive or one of its entries cannot be read.
Result<SiteTree> Raw_Zip_to_fs(std::span<const uint8_t> archive);

// The program's own site, unpacked on the first call. The archive's bytes
// are not looked at again afterwards.
Result<std::shared_ptr<const SiteTree>> SiteFiles();
// How many times the built-in archive was unpacked in this run.
int SiteUnpackCount();

// The built-in archive's bytes.
std::span<const uint8_t> BuiltInSiteArchive();

}  // namespace trel::web
