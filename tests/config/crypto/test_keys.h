// Fixed password keys for the cipher tests, also handed to the installation
// through the environment before any test runs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "config/crypto/password_keys.h"

namespace trel::crypto::testing {

inline PasswordKeys TestKeys() {
  PasswordKeys k;
  for (size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<uint8_t>(0xa0 + i);
  for (size_t i = 0; i < k.iv.size(); ++i) k.iv[i] = static_cast<uint8_t>(0x10 + 3 * i);
  for (size_t i = 0; i < k.filler.size(); ++i) k.filler[i] = static_cast<uint8_t>(0x41 + i);
  return k;
}

inline std::string Hex(std::span<const uint8_t> bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

// Sets the variables once, at load time (before InstallationKeys is first
// asked).
inline const bool kTestKeysInEnvironment = [] {
  const PasswordKeys k = TestKeys();
  ::setenv(kKeyVariable, Hex(k.key).c_str(), 1);
  ::setenv(kIvVariable, Hex(k.iv).c_str(), 1);
  ::setenv(kFillerVariable, Hex(k.filler).c_str(), 1);
  return true;
}();

}  // namespace trel::crypto::testing
