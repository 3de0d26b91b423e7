// The text file of `export` and `import`: a header line, then one section
// per key ("[HKEY_CURRENT_USER\path]") with one line per value, in the
// layout of Windows .reg files:
//
//   TREL Registry Export 1
//
//   [HKEY_CURRENT_USER\SOFTWARE\VELDOR]
//   @="default value"
//   "Name"="text with \"quotes\", \\ and \x0a"
//   "Count"=dword:00000002
//   "Big"=hex(b):01,00,00,00,00,00,00,00
//   "Blob"=hex:00,ff
//
// REG_SZ texts and value names are quoted; inside quotes \\ is a backslash,
// \" a quote and \xNN any other control byte. REG_DWORD of four bytes is
// dword:; REG_BINARY is hex:; every other type is hex(<type>): with the
// stored bytes (texts in UTF-8), so a file carries values byte for byte.
// Long hex lines continue after a "\" at the end of the line. On import,
// "[-path]" deletes a key tree and "name"=- deletes a value; lines starting
// with ";" are comments.
// Thread contract: any thread (uses the registry layer).
#pragma once

#include <istream>
#include <ostream>
#include <string_view>

#include "base/error.h"
#include "platform/registry/registry.h"

namespace trel::regtool {

inline constexpr std::string_view kFileHeader = "TREL Registry Export 1";
inline constexpr Sentinel kBadFile{"invalid registry file"};

// Writes the key at `path` and every key below it.
Status ExportTree(registry::Hive hive, std::string_view path, std::ostream& out);
// Applies a file; the first bad line stops the import with kBadFile and the
// line number ("invalid registry file: line 7: ...").
Status ImportFile(std::istream& in);

}  // namespace trel::regtool
