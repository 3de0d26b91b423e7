// Small file helpers for state and preset files. Writes are atomic: a
// temporary file in the same folder, fsync, rename, fsync of the folder, so
// a crash leaves either the old or the new file, never a torn one.
// Thread contract: any control thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace haldrin {

// The longest file name (bytes) the usual Linux file systems take, and what
// WriteFileAtomic adds to a name for its temporary file (".tmp" and six
// digits): a name must leave room for both.
inline constexpr size_t kMaxFileNameBytes = 255;
inline constexpr size_t kTempSuffixBytes = 10;

std::optional<std::string> ReadFile(const std::string& path);
bool WriteFileAtomic(const std::string& path, const std::string& content);  // false with errno kept
bool MakeFolders(const std::string& path);

// A name turned into a file name that stays in its folder and maps back:
// bytes other than letters, digits, space, '-', '_', '&', '(' and ')' (and a
// leading '.') become %XX.
std::string EncodeFileName(const std::string& name);
std::optional<std::string> DecodeFileName(const std::string& file);

std::u16string ToUtf16(const std::string& text);
std::string FromUtf16(const char16_t* text);

}  // namespace haldrin
