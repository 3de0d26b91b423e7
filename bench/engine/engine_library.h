// The engine benchmarks' view of the library: the real veldor.haldrin.so
// loaded with dlopen (from $TREL_BIN_DIR, else the build's bin folder), every
// entry bound from the interface's X-macro, as the host loads it.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "trel/abi/processing_library.h"

struct Lib {
#define BENCH_MEMBER(result, name, args) trel_pl_##name##_fn name = nullptr;
  TREL_PROCESSING_LIBRARY_ENTRIES(BENCH_MEMBER)
#undef BENCH_MEMBER
};

// Loads the library into `lib`; says why on standard error when it cannot.
inline bool LoadEngine(Lib& lib) {
  const char* dir = std::getenv("TREL_BIN_DIR");
  std::string path = std::string(dir ? dir : BENCH_BIN_DIR) + "/veldor.haldrin.so";
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
#define BENCH_BIND(result, name, args) \
  lib.name = reinterpret_cast<trel_pl_##name##_fn>(dlsym(handle, "haldrin_" #name));
  TREL_PROCESSING_LIBRARY_ENTRIES(BENCH_BIND)
#undef BENCH_BIND
  return true;
}
