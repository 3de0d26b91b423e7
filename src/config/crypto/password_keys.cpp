/*
 * Finds the installation's password keys. If any of three hexadecimal environment variables is
 * set, the keys come from them. Otherwise they come from a 64-byte key file, read only after
 * checks on its type, owner, mode and size, and created from random bytes when absent. Creation
 * writes a private temporary file, syncs it and links it into place without replacing an existing
 * file; LoadOrCreateKeyFile then reads again, so competing processes end up using the same file.
 * InstallationKeys keeps the first answer, success or failure, in a function-local static.
 */
#include "config/crypto/password_keys.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

#include "base/format.h"
#include "log/log.h"
#include "platform/registry/registry.h"

namespace trel::crypto {
namespace {

Error Unavailable(const std::string& what) {
  // Every failure in this file has the kKeysUnavailable kind, with the detail appended after a
  // colon.
  return Error(kKeysUnavailable, std::string(kKeysUnavailable.text) + ": " + what);
}

Error SystemFailure(const std::string& path, const char* operation, int err) {
  return Unavailable(path + ": " + operation + ": " + std::generic_category().message(err));
}

// One open file descriptor, closed once.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }
  // 0, or the errno of a failed close.
  int Close() {
    // Close sets fd_ to -1, so the destructor after an explicit Close, or a second Close, does
    // nothing.
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The 64 file bytes are the 32-byte key, then the 16-byte vector, then the 16-byte filler. The
// fixed-extent span guarantees exactly 64 bytes at compile time.
PasswordKeys FromBytes(std::span<const uint8_t, kKeyFileSize> bytes) {
  PasswordKeys keys;
  auto at = bytes.begin();
  std::copy_n(at, keys.key.size(), keys.key.begin());
  at += keys.key.size();
  std::copy_n(at, keys.iv.size(), keys.iv.begin());
  at += keys.iv.size();
  std::copy_n(at, keys.filler.size(), keys.filler.begin());
  return keys;
}

// The file's keys; nullopt when it does not exist.
Result<std::optional<PasswordKeys>> ReadKeyFile(const std::string& path) {
  // No symbolic link is followed and a FIFO cannot make the open wait.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    // Only a missing file comes back as "no keys", which makes the caller create one; every other
    // open error is reported.
    if (errno == ENOENT) return std::optional<PasswordKeys>();
    return Fail(SystemFailure(path, "open", errno));
  }
  // The checks use fstat on the open descriptor, not the path, so they apply to the very file that
  // is read.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(SystemFailure(path, "stat", errno));
  if (!S_ISREG(st.st_mode)) return Fail(Unavailable(path + ": not a regular file"));
  if (st.st_uid != ::geteuid()) return Fail(Unavailable(path + ": owned by another user"));
  // Any group or other permission bit refuses the file. For example, mode 0640 is refused and
  // reported as 0640.
  if ((st.st_mode & 077) != 0) {
    return Fail(Unavailable(fmt::format("{}: mode {:04o} lets other users in (must be 0600)", path,
                                        st.st_mode & 07777)));
  }
  // The size is checked before reading, so a file of any other length is refused without being
  // read.
  if (st.st_size != static_cast<off_t>(kKeyFileSize)) {
    return Fail(Unavailable(
        fmt::format("{}: holds {} bytes, must hold {}", path, st.st_size, kKeyFileSize)));
  }
  std::array<uint8_t, kKeyFileSize> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.Get(), bytes.data() + got, bytes.size() - got);
    // An interrupted read is retried, and short reads continue until all 64 bytes are in. Zero
    // means the file shrank after fstat.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemFailure(path, "read", errno));
    if (n == 0) return Fail(Unavailable(path + ": shorter than its size"));
    got += static_cast<size_t>(n);
  }
  PasswordKeys keys = FromBytes(bytes);
  // Only the local copy is wiped; the returned PasswordKeys still holds the keys.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return std::optional<PasswordKeys>(keys);
}

// Creates `dir` and its missing parents, each of mode 0700.
Status MakePrivateDirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  // Each prefix of the path is made in turn. EEXIST covers folders that exist already, including
  // "/" and folders made by another process at the same moment. Existing folders keep their mode.
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(SystemFailure(prefix.string(), "mkdir", errno));
    }
  }
  return Ok();
}

Status WriteAll(int fd, std::span<const uint8_t> bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemFailure(path, "write", errno));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// Publishes the finished temporary file under `path` unless a file of that
// name exists already (then the other one stays and this one is dropped).
Status PublishExclusive(const std::string& temp, const std::string& path) {
  // link fails with EEXIST when the name is taken, so the first published file wins and is never
  // replaced.
  int rc = ::link(temp.c_str(), path.c_str());
  int err = rc == 0 ? 0 : errno;
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
    // File systems without hard links.
    rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    err = rc == 0 ? 0 : errno;
  }
  ::unlink(temp.c_str());
  // EEXIST counts as success because the caller then reads the file that won.
  if (err != 0 && err != EEXIST) return Fail(SystemFailure(path, "link", err));
  return Ok();
}

void SyncDir(const std::string& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the folder makes the new name durable; a failure here is not reported.
  if (fd.Get() >= 0) ::fsync(fd.Get());
}

// Writes fresh random keys to a private temporary file (mode 0600 from its
// creation on, whatever the umask) and links it to `path` only once it is
// complete and on disk, so that no reader ever sees a part of it.
Status CreateKeyFile(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto st = MakePrivateDirs(dir); !st) return st;
  // The temporary file sits in the same folder so that link and renameat2 stay on one file system.
  // mkostemp replaces the six X characters and creates the file exclusively.
  std::string temp = path + ".XXXXXX";
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.Get() < 0) return Fail(SystemFailure(temp, "create", errno));

  std::array<uint8_t, kKeyFileSize> bytes{};
  // The chain stops at the first failing step, and the random bytes are wiped on every path before
  // returning.
  Status written = Ok();
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    written = Fail(Unavailable("no random bytes for " + path));
  } else if (auto st = WriteAll(fd.Get(), bytes, temp); !st) {
    written = st;
  } else if (::fsync(fd.Get()) != 0) {
    written = Fail(SystemFailure(temp, "fsync", errno));
  } else if (int err = fd.Close(); err != 0) {
    written = Fail(SystemFailure(temp, "close", err));
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (auto st = PublishExclusive(temp, path); !st) return st;
  SyncDir(dir);
  return Ok();
}

Status ParseHex(const char* name, const char* text, std::span<uint8_t> out) {
  size_t length = 0;
  // With no separator, the text must be plain pairs of digits, and the decoded length must match
  // the field exactly: 64 digits for the 32-byte key, 32 for the vector and the filler.
  if (OPENSSL_hexstr2buf_ex(out.data(), out.size(), &length, text, '\0') != 1 ||
      length != out.size()) {
    return Fail(
        Unavailable(fmt::format("{} must hold {} hexadecimal digits", name, 2 * out.size())));
  }
  return Ok();
}

// nullopt when none of the variables is set.
Result<std::optional<PasswordKeys>> KeysFromEnvironment() {
  auto get = [](const char* name) -> const char* {
    const char* value = std::getenv(name);
    // A variable set to the empty text counts as unset.
    return value && *value ? value : nullptr;
  };
  const char* key = get(kKeyVariable);
  const char* iv = get(kIvVariable);
  const char* filler = get(kFillerVariable);
  if (!key && !iv && !filler) return std::optional<PasswordKeys>();
  // A partial set is refused rather than filled up from the key file.
  if (!key || !iv || !filler) {
    return Fail(Unavailable(fmt::format("{}, {} and {} must be set together", kKeyVariable,
                                        kIvVariable, kFillerVariable)));
  }
  PasswordKeys keys;
  if (auto st = ParseHex(kKeyVariable, key, keys.key); !st) return Fail(st.error());
  if (auto st = ParseHex(kIvVariable, iv, keys.iv); !st) return Fail(st.error());
  if (auto st = ParseHex(kFillerVariable, filler, keys.filler); !st) return Fail(st.error());
  return std::optional<PasswordKeys>(keys);
}

}  // namespace

std::string KeyFilePath() { return registry::RegistryDir() + "/" + kKeyFileName; }

Result<PasswordKeys> LoadOrCreateKeyFile(const std::string& path) {
  // A file removed between our creation and our reading is made again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto read = ReadKeyFile(path);
    if (!read) return Fail(read.error());
    if (*read) return **read;
    if (auto st = CreateKeyFile(path); !st) return Fail(st.error());
  }
  return Fail(Unavailable(path + ": removed as soon as it was created"));
}

Result<PasswordKeys> LoadInstallationKeys() {
  auto keys = [&]() -> Result<PasswordKeys> {
    auto from_environment = KeysFromEnvironment();
    if (!from_environment) return Fail(from_environment.error());
    if (*from_environment) return **from_environment;
    return LoadOrCreateKeyFile(KeyFilePath());
  }();
  // Because InstallationKeys calls this once, a refused file or bad variables are logged once per
  // process.
  if (!keys) log::Level(log::kError, "{}", keys.error().Text());
  return keys;
}

const Result<PasswordKeys>& InstallationKeys() {
  // Initialising a function-local static is thread-safe, so concurrent first calls load once, and
  // a failure is kept as well.
  static const Result<PasswordKeys> keys = LoadInstallationKeys();
  return keys;
}

}  // namespace trel::crypto
