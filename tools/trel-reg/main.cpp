// trel-reg: query, add, delete, export and import registry keys, and
// register audio drivers. Exit codes: 0 success, 1 failure, 2 bad arguments.
#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>

#include "tools/trel-reg/commands.h"

namespace {

using namespace trel::regtool;

// --ve names the default value; -v NAME any other.
std::optional<std::string> ValueName(const CLI::Option* name_opt, const std::string& name,
                                     bool default_value) {
  // --ve wins and gives the empty name, which means the default value. -v is tested by count, not
  // emptiness, so -v "" also names the default value. Neither gives nullopt, which means the whole
  // key. The excludes calls below make -v and --ve together a parse error.
  if (default_value) return std::string();
  if (name_opt->count() > 0) return name;
  return std::nullopt;
}

int Run(int argc, char** argv) {
  CLI::App app{
      "Query and edit the TREL registry (one SQLite database per hive in "
      "$TREL_REGISTRY_DIR, default $XDG_CONFIG_HOME/VELDOR/registry)."};
  // Exactly one subcommand runs, so the bound variables below can be shared by all of them.
  app.require_subcommand(1);
  Streams io{std::cout, std::cerr};
  // Set by the chosen subcommand's callback, which CLI11 runs inside app.parse.
  int code = kExitOk;

  // The separator default is the two characters backslash and zero, passed to Add as text.
  // capture_default_str shows these defaults in the help.
  std::string key, value, type = "REG_SZ", data, separator = "\\0", file, name;
  bool recursive = false, default_value = false, all_values = false, force = false;

  auto* query = app.add_subcommand("query", "Show a key's values and subkeys");
  query->add_option("key", key, "Key, e.g. HKCU\\SOFTWARE\\VELDOR")->required();
  auto* query_v = query->add_option("-v,--value", value, "Show only this value");
  auto* query_ve = query->add_flag("--ve", default_value, "Show only the default value");
  query->add_flag("-s,--recursive", recursive, "Show every key below, with its values");
  // -v and --ve cannot be given together; CLI11 rejects it as a ParseError, which exits 2.
  query_v->excludes(query_ve);
  query->callback(
      [&] { code = Query(key, ValueName(query_v, value, default_value), recursive, io); });

  auto* add = app.add_subcommand("add", "Create a key, or set a value in it");
  add->add_option("key", key, "Key to create or open")->required();
  auto* add_v = add->add_option("-v,--value", value, "Value name");
  auto* add_ve = add->add_flag("--ve", default_value, "Set the default value");
  add->add_option("-t,--type", type,
                  "REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD or REG_BINARY")
      ->capture_default_str();
  add->add_option("-d,--data", data,
                  "Data: text, a decimal or 0x number, hexadecimal bytes, or texts split at the "
                  "separator");
  add->add_option("-s,--separator", separator, "Separator of REG_MULTI_SZ texts")
      ->capture_default_str();
  add->add_flag("-f,--force", force, "Overwrite without asking (always the case)");
  add_v->excludes(add_ve);
  add->callback(
      [&] { code = Add(key, ValueName(add_v, value, default_value), type, data, separator, io); });

  auto* del = app.add_subcommand("delete", "Delete a value, the values, or a key tree");
  del->add_option("key", key, "Key")->required();
  auto* del_v = del->add_option("-v,--value", value, "Delete this value");
  auto* del_ve = del->add_flag("--ve", default_value, "Delete the default value");
  auto* del_va = del->add_flag("--va", all_values, "Delete every value of the key");
  del->add_flag("-f,--force", force, "Delete without asking (always the case)");
  // Together with the next line, at most one of -v, --ve and --va is accepted.
  del_v->excludes(del_ve)->excludes(del_va);
  del_ve->excludes(del_va);
  del->callback(
      [&] { code = Delete(key, ValueName(del_v, value, default_value), all_values, io); });

  auto* exp = app.add_subcommand("export", "Write a key tree to a text file");
  exp->add_option("key", key, "Key")->required();
  exp->add_option("file", file, "File to write")->required();
  exp->add_flag("-y,--yes", force, "Overwrite the file without asking (always the case)");
  exp->callback([&] { code = Export(key, file, io); });

  auto* imp = app.add_subcommand("import", "Apply a file written by export");
  // The ExistingFile check makes a missing file a parse error (exit 2); a file that exists but
  // cannot be opened still reaches Import and exits 1.
  imp->add_option("file", file, "File to read")->required()->check(CLI::ExistingFile);
  imp->callback([&] { code = Import(file, io); });

  auto* reg = app.add_subcommand("register-driver", "Install an audio driver shared object");
  reg->add_option("file", file, "Driver, e.g. build/bin/drivers/trel-virtual.so")->required();
  reg->callback([&] { code = RegisterDriverFile(file, io); });

  auto* unreg = app.add_subcommand("unregister-driver", "Remove an installed audio driver");
  unreg->add_option("name", name, "The driver's display name")->required();
  unreg->callback([&] { code = UnregisterDriverName(name, io); });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help requests return whatever app.exit gives after printing the help.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the parse message; its own code is replaced so every parse error exits 2.
    app.exit(e);
    return kExitBadArguments;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // A failure the commands do not report themselves (out of memory, a
  // stream error) ends the tool with its message, not with an abort.
  try {
    // Commands return their failures as codes; this catch handles exceptions escaping the
    // callbacks that are not CLI11 parse errors.
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << '\n';
    return kExitFailed;
  }
}
