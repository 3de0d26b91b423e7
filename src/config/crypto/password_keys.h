// The installation's password keys: the AES-256 key, the initialisation
// vector and the filler of the last block. They are configuration, never
// part of the program: made at random on first start and kept in the file
// "password.key" beside the registry databases ($TREL_REGISTRY_DIR, default
// $XDG_CONFIG_HOME/VELDOR/registry), 64 bytes (key, vector, filler), mode
// 0600, owned by the user. Once made the file is never changed: stored
// passwords can be read only with the keys that wrote them.
//
// Tests may give the keys instead in TREL_PASSWORD_KEY (64 hexadecimal
// digits), TREL_PASSWORD_IV and TREL_PASSWORD_FILLER (32 each), all three
// together; the file is then not touched.
//
// A file of the wrong size, not a regular file, owned by another user or
// readable or writable by anyone else is refused (kKeysUnavailable) and
// left as it is; so is a partial or malformed set of variables.
// Thread contract: any thread. Two processes may start at once on one
// folder: the file is created exclusively and both use the one that won.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace trel::crypto {

inline constexpr Sentinel kKeysUnavailable{"password keys unavailable"};

struct PasswordKeys {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> iv{};
  std::array<uint8_t, 16> filler{};
  bool operator==(const PasswordKeys&) const = default;
};

inline constexpr size_t kKeyFileSize = 64;
inline constexpr const char* kKeyFileName = "password.key";
inline constexpr const char* kKeyVariable = "TREL_PASSWORD_KEY";
inline constexpr const char* kIvVariable = "TREL_PASSWORD_IV";
inline constexpr const char* kFillerVariable = "TREL_PASSWORD_FILLER";

// The key file's path in the registry folder.
std::string KeyFilePath();

// Reads the key file at `path`, creating it with random keys when it does
// not exist (and its folder, mode 0700, when missing).
Result<PasswordKeys> LoadOrCreateKeyFile(const std::string& path);

// The keys from the environment variables, or from the key file when none
// of them is set. A failure is also written to the log at error severity.
Result<PasswordKeys> LoadInstallationKeys();

// LoadInstallationKeys, done once per process; later calls return the same
// answer (a refused file is reported once; fix it and restart).
const Result<PasswordKeys>& InstallationKeys();

}  // namespace trel::crypto
