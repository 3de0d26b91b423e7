// The tool's subcommands. Each prints its results to `out` and its errors
// to `err` ("ERROR: ..."), and returns the process exit code: 0 success,
// 1 failure (a missing key or value, a store or file error), 2 bad
// arguments.
// Thread contract: one command at a time, any thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace trel::regtool {

enum ExitCode : int { kExitOk = 0, kExitFailed = 1, kExitBadArguments = 2 };

struct Streams {
  std::ostream& out;
  std::ostream& err;
};

// `value`: one value to show (the empty name is the default value); without
// it, every value and the subkeys (every key below with `recursive`).
int Query(const std::string& key, const std::optional<std::string>& value, bool recursive,
          Streams io);
// Without `value` only creates the key.
int Add(const std::string& key, const std::optional<std::string>& value, const std::string& type,
        const std::string& data, const std::string& separator, Streams io);
// `value`: one value; `all_values`: every value of the key; neither: the key
// with everything below it.
int Delete(const std::string& key, const std::optional<std::string>& value, bool all_values,
           Streams io);
int Export(const std::string& key, const std::string& file, Streams io);
int Import(const std::string& file, Streams io);
int RegisterDriverFile(const std::string& file, Streams io);
int UnregisterDriverName(const std::string& name, Streams io);

}  // namespace trel::regtool
