/*
 * Reads whole files, replaces files through a temporary file, creates folders, and percent-encodes
 * names so they can serve as file names, plus UTF-8/UTF-16 conversion. WriteFileAtomic writes
 * beside the target, flushes, then renames over it, so the target holds either the old or the new
 * content.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/utf.h"

namespace haldrin {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives nullopt; an empty file gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

bool WriteFileAtomic(const std::string& path, const std::string& content) {
  std::filesystem::path target(path);
  std::random_device random;
  char suffix[kTempSuffixBytes + 1];
  // A random six-digit suffix beside the target; O_EXCL makes the open fail rather than reuse an
  // existing file.
  std::snprintf(suffix, sizeof suffix, ".tmp%06u", static_cast<unsigned>(random() % 1000000));
  std::string temp = path + suffix;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // An interrupted write is retried; a short write continues where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is kept across the cleanup, so the caller sees the write's error.
      int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = saved;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // fsync comes before the rename so the renamed file already holds the data; any failure removes
  // the temporary file.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return false;
  }
  std::string folder = target.parent_path().string();
  // Syncs the folder so the rename itself persists; a failure here does not fail the call.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool MakeFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // True when the folder exists afterwards, including when it already existed; false when the path
  // is a file.
  return std::filesystem::is_directory(path, ec);
}

std::string EncodeFileName(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // '%' is always escaped, so decoding is unambiguous. A leading '.' is escaped too, so an
    // encoded name is never hidden, "." or "..". E.g. "a/b" becomes "a%2Fb".
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == ' ' || c == '-' || c == '_' || c == '&' || c == '(' || c == ')' ||
                 (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> DecodeFileName(const std::string& file) {
  std::string out;
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] != '%') {
      out += file[i];
      continue;
    }
    // A '%' needs two characters after it, else nullopt.
    if (i + 2 >= file.size()) return std::nullopt;
    unsigned value = 0;
    if (std::sscanf(file.substr(i + 1, 2).c_str(), "%2x", &value) != 1) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

std::u16string ToUtf16(const std::string& text) { return trel::Utf8ToUtf16(text); }

std::string FromUtf16(const char16_t* text) {
  return text == nullptr ? std::string() : trel::Utf16ToUtf8(text);
}

}  // namespace haldrin
