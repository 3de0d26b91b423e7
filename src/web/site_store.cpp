/*
 * Unpacks the ZIP archive linked into the program into an in-memory map from entry name to bytes,
 * CRC and modification time. Raw_Zip_to_fs opens the bytes through a libzip buffer source and
 * reads each entry with ReadEntry. SiteFiles does this once under a mutex and hands out the same
 * shared, read-only tree afterwards, counting each attempt.
 */
#include "web/site_store.h"

#include <zip.h>

#include <atomic>
#include <mutex>

extern "C" {
// These symbols are supplied at link time and hold the archive and its length.
extern const unsigned char trel_site_zip[];
extern const uint64_t trel_site_zip_size;
}

namespace trel::web {
namespace {

struct ZipCloser {
  // zip_discard closes the archive without writing anything back, which is all a read-only archive
  // needs.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Error ZipError(zip_error_t* error, const std::string& what) {
  return Error(kArchive, what + ": " + zip_error_strerror(error));
}

Status ReadEntry(zip_t* archive, zip_uint64_t index, SiteTree& tree) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) {
    return Fail(ZipError(zip_get_error(archive), "site archive entry"));
  }
  // A null name becomes empty; an empty name is read but never stored.
  std::string name = st.name != nullptr ? st.name : "";
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return Fail(ZipError(zip_get_error(archive), "site archive entry " + name));
  SiteFile entry;
  // The buffer is sized from the entry's stated size, and the read must return exactly that many
  // bytes; a short read fails the whole unpack.
  entry.bytes.resize(st.size);
  zip_int64_t got = zip_fread(file.get(), entry.bytes.data(), st.size);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
    return Fail(ZipError(zip_file_get_error(file.get()), "site archive entry " + name));
  }
  // Fields that libzip did not mark valid are stored as 0.
  entry.crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
  entry.mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
  // Names ending in '/' are directory entries and are skipped. emplace keeps the first of two
  // entries with the same name.
  if (!name.empty() && name.back() != '/') tree.emplace(std::move(name), std::move(entry));
  return Ok();
}

}  // namespace

Result<SiteTree> Raw_Zip_to_fs(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Fail(Error(kArchive, "site archive: empty"));
  zip_error_t error;
  zip_error_init(&error);
  // With freep 0, libzip never frees the bytes, so the span must outlive the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    Error e = ZipError(&error, "site archive");
    zip_error_fini(&error);
    return Fail(e);
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // A failed open leaves the source with the caller, so it is freed here; after a successful
    // open, the archive owns it.
    zip_source_free(source);
    Error e = ZipError(&error, "site archive");
    zip_error_fini(&error);
    return Fail(e);
  }
  zip_error_fini(&error);
  SiteTree tree;
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // Any entry that fails aborts the unpack, so no partial tree is returned.
  for (zip_int64_t i = 0; i < count; ++i) {
    if (auto status = ReadEntry(archive.get(), static_cast<zip_uint64_t>(i), tree); !status) {
      return Fail(status.error());
    }
  }
  return tree;
}

namespace {
std::atomic<int> unpack_count{0};
}

std::span<const uint8_t> BuiltInSiteArchive() {
  return {trel_site_zip, static_cast<size_t>(trel_site_zip_size)};
}

Result<std::shared_ptr<const SiteTree>> SiteFiles() {
  static std::mutex mutex;
  static std::shared_ptr<const SiteTree> tree;
  std::lock_guard lock(mutex);
  // Only a successful unpack is cached. After a failure, the next call tries again, and the count
  // grows on every attempt.
  if (tree) return tree;
  unpack_count.fetch_add(1);
  auto built = Raw_Zip_to_fs(BuiltInSiteArchive());
  if (!built) return Fail(built.error());
  tree = std::make_shared<const SiteTree>(std::move(*built));
  return tree;
}

int SiteUnpackCount() { return unpack_count.load(); }

}  // namespace trel::web
