// Replacing a file's content so that a crash, a kill or a full disk at any
// moment leaves either the old content or the new one, never a mix nor an
// empty file: the text goes into a temporary file in the same folder, is
// flushed to disk, and is renamed over the old file; the folder is flushed
// last so that the rename itself survives a power cut.
// Thread contract: any thread; two callers must not replace the same file at
// once (each would win in turn, both complete).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trel::app {

// The temporary file could not be made (its error text follows).
inline constexpr Sentinel kReplaceCreate{"cannot create file"};
// Writing, flushing or renaming failed; the temporary file is gone again.
inline constexpr Sentinel kReplaceWrite{"cannot write file"};

// Called with the temporary file's path once it holds the whole new text,
// flushed, and before it replaces the old file. Tests stop a save there.
using BeforeReplace = std::function<void(const std::string& temporary)>;

// Writes `text` as folder/file. The temporary file is named
// ".<file>.<pid>-<n>.tmp" (hidden, and never taken for a ".json" file).
// Errors: kReplaceCreate or kReplaceWrite, with the system's text.
Status ReplaceFileContent(const std::string& folder, const std::string& file, std::string_view text,
                          const BeforeReplace& before_replace = {});

}  // namespace trel::app
