#include "app/product/replace_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace trel::app {
namespace {

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Closes the descriptor and removes the temporary file unless the rename
// has taken it over.
class Temporary {
 public:
  Temporary(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Temporary() {
    Close();
    if (!kept_) ::unlink(path_.c_str());
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  // 0 or the error number of the close.
  int Close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  void Keep() { kept_ = true; }

 private:
  int fd_;
  std::string path_;
  bool kept_ = false;
};

std::atomic<unsigned> g_counter{0};

Result<int> CreateTemporary(const std::string& folder, const std::string& file, std::string& path) {
  for (int attempt = 0;; ++attempt) {
    path = fmt::format("{}/.{}.{}-{}.tmp", folder, file, ::getpid(), g_counter.fetch_add(1));
    // The usual mode of a new file, narrowed by the user's umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    // A name left by a killed process whose id came back: take the next one.
    if (errno != EEXIST || attempt >= 100) return Fail(Error(kReplaceCreate, ErrnoText(errno)));
  }
}

int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The new content is in place either way; a failure here only leaves the
  // rename's durability to the file system's own schedule.
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Status ReplaceFileContent(const std::string& folder, const std::string& file, std::string_view text,
                          const BeforeReplace& before_replace) {
  std::string path;
  auto fd = CreateTemporary(folder, file, path);
  if (!fd) return Fail(fd.error());
  Temporary temporary(*fd, path);
  int error = WriteAll(temporary.Fd(), text);
  if (error == 0 && ::fsync(temporary.Fd()) != 0) error = errno;
  if (error == 0) error = temporary.Close();
  if (error != 0) return Fail(Error(kReplaceWrite, ErrnoText(error)));
  if (before_replace) before_replace(temporary.Path());
  const std::string target = folder + "/" + file;
  if (::rename(temporary.Path().c_str(), target.c_str()) != 0) {
    return Fail(Error(kReplaceWrite, ErrnoText(errno)));
  }
  temporary.Keep();
  SyncFolder(folder);
  return Ok();
}

}  // namespace trel::app
