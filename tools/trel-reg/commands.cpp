/*
 * Implements each subcommand by turning its arguments into a key path or driver file, calling the
 * registry layer and the tool's tree, file and driver helpers, and mapping each outcome to an exit
 * code. A bad argument prints its own reason and exits 2 before the registry is touched where the
 * code can tell. A registry or file failure goes through Report and exits 1. Success prints either
 * the data asked for or a fixed success line.
 */
#include "tools/trel-reg/commands.h"

#include <fstream>

#include "platform/registry/registry.h"
#include "tools/trel-reg/driver_registration.h"
#include "tools/trel-reg/key_path.h"
#include "tools/trel-reg/key_tree.h"
#include "tools/trel-reg/reg_file.h"
#include "tools/trel-reg/value_text.h"

namespace trel::regtool {

namespace {

constexpr std::string_view kMissing =
    "The system was unable to find the specified registry key or value.";

// Every registry kNotFound, for a missing key or a missing value, prints the same fixed text
// instead of the error's own. All other errors print their own text. Both cases exit 1.
int Report(Streams io, const Error& e) {
  if (e.Is(registry::kNotFound)) {
    io.err << "ERROR: " << kMissing << "\n";
    return kExitFailed;
  }
  io.err << "ERROR: " << e.Text() << "\n";
  return kExitFailed;
}

int BadArgument(Streams io, std::string_view why) {
  io.err << "ERROR: " << why << "\n";
  return kExitBadArguments;
}

// Prints the reason itself and still returns the empty optional, so callers only return
// kExitBadArguments and must not print again.
std::optional<KeyPath> ParseOrReport(const std::string& text, Streams io) {
  auto path = ParseKeyPath(text);
  if (!path) BadArgument(io, "Invalid key name: " + text);
  return path;
}

void PrintValue(std::ostream& out, const std::string& name, const registry::RawValue& value) {
  // The empty name is the default value and is shown as "(Default)"; the fields are separated by
  // four spaces.
  out << "    " << (name.empty() ? "(Default)" : name) << "    " << TypeName(value.type) << "    "
      << DisplayData(value) << "\n";
}

// The key's path and its values, then an empty line.
Status PrintKey(const registry::Key& key, std::ostream& out) {
  out << FormatKeyPath(key.GetHive(), key.Path()) << "\n";
  auto values = key.Values();
  // The key's path line is already written when this fails, so the caller's error follows partial
  // output.
  if (!values) return Fail(values.error());
  for (const auto& info : *values) {
    auto value = key.GetValue(info.name);
    if (!value) return Fail(value.error());
    PrintValue(out, info.name, *value);
  }
  out << "\n";
  return Ok();
}

// Lists only the direct subkeys' paths, not their values.
Status PrintSubKeyPaths(const registry::Key& key, std::ostream& out) {
  auto names = key.SubKeyNames();
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    // Each subkey is opened so the printed path is the one the opened key reports, not a joined
    // string.
    auto sub = key.OpenSubKey(name, registry::kRead);
    if (!sub) return Fail(sub.error());
    out << FormatKeyPath(sub->GetHive(), sub->Path()) << "\n";
  }
  return Ok();
}

}  // namespace

int Query(const std::string& key_text, const std::optional<std::string>& value, bool recursive,
          Streams io) {
  auto path = ParseOrReport(key_text, io);
  if (!path) return kExitBadArguments;
  auto key = registry::Key::Open(path->hive, path->path, registry::kRead);
  if (!key) return Report(io, key.error());
  // With a value name, only that key line, that one value and a blank line are printed.
  if (value) {
    auto raw = key->GetValue(*value);
    if (!raw) return Report(io, raw.error());
    io.out << FormatKeyPath(key->GetHive(), key->Path()) << "\n";
    PrintValue(io.out, *value, *raw);
    io.out << "\n";
    return kExitOk;
  }
  Status printed;
  if (recursive) {
    // Recursive mode gives every key its own section with values, so no separate subkey list is
    // printed.
    printed = VisitTree(*key, [&](const registry::Key& k) { return PrintKey(k, io.out); });
  } else {
    printed = PrintKey(*key, io.out);
    // The subkey list follows only when the values printed without error.
    if (printed) printed = PrintSubKeyPaths(*key, io.out);
  }
  if (!printed) return Report(io, printed.error());
  return kExitOk;
}

int Add(const std::string& key_text, const std::optional<std::string>& value,
        const std::string& type_name, const std::string& data, const std::string& separator,
        Streams io) {
  auto path = ParseOrReport(key_text, io);
  if (!path) return kExitBadArguments;
  // Type and data are both checked before Create, so a bad -t or -d exits 2 without creating the
  // key. Without a value the data is never parsed, but the type name still is.
  auto type = ParseTypeName(type_name);
  if (!type) return BadArgument(io, "Invalid value type: " + type_name);
  std::optional<registry::RawValue> raw;
  if (value) {
    auto parsed = ParseData(*type, data, separator);
    if (!parsed) return BadArgument(io, parsed.error().Text());
    raw = std::move(*parsed);
  }
  auto key = registry::Key::Create(path->hive, path->path, registry::kReadWrite);
  if (!key) {
    // A path no key may have (too deep, a name with a line break).
    const Error& e = key.error();
    // These two errors mean the path itself can never be a key, so they count as bad arguments
    // (exit 2), not failures.
    if (e.Is(registry::kKeyTooDeep) || e.Is(registry::kInvalidParameter)) {
      return BadArgument(io, e.Text());
    }
    return Report(io, e);
  }
  if (raw) {
    if (auto st = key->SetValue(*value, *raw); !st) return Report(io, st.error());
  }
  io.out << "The operation completed successfully.\n";
  return kExitOk;
}

int Delete(const std::string& key_text, const std::optional<std::string>& value, bool all_values,
           Streams io) {
  auto path = ParseOrReport(key_text, io);
  if (!path) return kExitBadArguments;
  if (!value && !all_values) {
    // An empty path means the text named only a hive, such as "HKCU" or "HKCU\" after trimming.
    if (path->path.empty()) return BadArgument(io, "A whole hive cannot be deleted");
    if (auto st = registry::DeleteKeyTree(path->hive, path->path); !st) {
      return Report(io, st.error());
    }
  } else {
    auto key = registry::Key::Open(path->hive, path->path, registry::kReadWrite);
    if (!key) return Report(io, key.error());
    if (value) {
      if (auto st = key->DeleteValue(*value); !st) return Report(io, st.error());
    } else {
      // For --va the values are listed first, then deleted one by one. A failure midway leaves the
      // earlier ones deleted, and subkeys are never touched.
      auto values = key->Values();
      if (!values) return Report(io, values.error());
      for (const auto& info : *values) {
        if (auto st = key->DeleteValue(info.name); !st) return Report(io, st.error());
      }
    }
  }
  io.out << "The operation completed successfully.\n";
  return kExitOk;
}

int Export(const std::string& key_text, const std::string& file, Streams io) {
  auto path = ParseOrReport(key_text, io);
  if (!path) return kExitBadArguments;
  // Written beside the target first, so a failed export leaves no half file.
  std::string partial = file + ".partial";
  {
    // For "out.reg" this writes "out.reg.partial", truncating any leftover one.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) {
      io.err << "ERROR: cannot write " << file << "\n";
      return kExitFailed;
    }
    if (auto st = ExportTree(path->hive, path->path, out); !st) {
      // The stream is closed before the partial file is removed.
      out.close();
      std::remove(partial.c_str());
      return Report(io, st.error());
    }
  }
  // The target file is only renamed over after ExportTree and its flush succeeded.
  if (std::rename(partial.c_str(), file.c_str()) != 0) {
    std::remove(partial.c_str());
    io.err << "ERROR: cannot write " << file << "\n";
    return kExitFailed;
  }
  io.out << "The operation completed successfully.\n";
  return kExitOk;
}

int Import(const std::string& file, Streams io) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    io.err << "ERROR: cannot read " << file << "\n";
    return kExitFailed;
  }
  // ImportFile applies changes as it reads, so a failure leaves the earlier lines of the file in
  // effect.
  if (auto st = ImportFile(in); !st) return Report(io, st.error());
  io.out << "The operation completed successfully.\n";
  return kExitOk;
}

int RegisterDriverFile(const std::string& file, Streams io) {
  // DescribeDriver loads and checks the object; nothing is written until it passes.
  auto driver = DescribeDriver(file);
  if (!driver) return Report(io, driver.error());
  // RegisterDriver writes the driver's name key before its class key, so a failure in between can
  // leave the first one written.
  if (auto st = RegisterDriver(*driver); !st) return Report(io, st.error());
  io.out << "Registered driver \"" << driver->name << "\" " << driver->clsid << " " << driver->path
         << "\n";
  return kExitOk;
}

int UnregisterDriverName(const std::string& name, Streams io) {
  auto st = UnregisterDriver(name);
  if (!st) {
    // A bad name exits 2 before any registry access. A missing driver gets a driver-specific
    // message instead of Report's generic one.
    if (st.error().Is(kBadDriverName)) return BadArgument(io, "Invalid driver name: " + name);
    if (st.error().Is(registry::kNotFound)) {
      io.err << "ERROR: No driver named \"" << name << "\" is registered.\n";
      return kExitFailed;
    }
    return Report(io, st.error());
  }
  io.out << "Unregistered driver \"" << name << "\"\n";
  return kExitOk;
}

}  // namespace trel::regtool
