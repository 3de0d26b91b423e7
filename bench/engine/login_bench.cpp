// Prints, measured side by side in one run: the time of a refused login with
// a user name that does not exist against one with the right name and a
// wrong password. Equal times keep the page from telling which names exist.
// The engine is the real library loaded with dlopen, as the host loads it.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "trel/abi/processing_library.h"

namespace {

struct Lib {
#define BENCH_MEMBER(result, name, args) trel_pl_##name##_fn name = nullptr;
  TREL_PROCESSING_LIBRARY_ENTRIES(BENCH_MEMBER)
#undef BENCH_MEMBER
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const char* dir = std::getenv("TREL_BIN_DIR");
  std::string path = std::string(dir ? dir : BENCH_BIN_DIR) + "/veldor.haldrin.so";
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  Lib L;
#define BENCH_BIND(result, name, args) \
  L.name = reinterpret_cast<trel_pl_##name##_fn>(dlsym(handle, "haldrin_" #name));
  TREL_PROCESSING_LIBRARY_ENTRIES(BENCH_BIND)
#undef BENCH_BIND
  L.SetLogSeverity(TREL_LOG_NONE);

  auto folder =
      std::filesystem::temp_directory_path() / ("haldrin-login-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  trel_parameters* p = L.NewParameters();
  L.SetParameter(p, "STATE_FILENAME", "bench");
  trel_instance* inst = L.InitProcess2(folder.c_str(), p);
  L.FreeParameters(p);
  trel_client* client = L.NewClient(inst);
  auto send = [&](const char* request) {
    auto t0 = std::chrono::steady_clock::now();
    char* answer = L.ProcessJson(client, request, nullptr);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    L.FreeJsonAnswer(answer);
    return ms;
  };
  send(R"({"_auth":{"init":{"setup_account":{"user":"admin","secret_clear":"right"}}}})");

  constexpr int kRounds = 7;
  std::vector<double> unknown_user, wrong_password;
  for (int i = 0; i < kRounds; ++i) {  // interleaved, so both see the same machine load
    unknown_user.push_back(send(R"({"_auth":{"login":{"user":"nobody","secret_clear":"x"}}})"));
    wrong_password.push_back(send(R"({"_auth":{"login":{"user":"admin","secret_clear":"x"}}})"));
  }
  double a = Median(unknown_user), b = Median(wrong_password);
  double ratio = a / b;
  bool pass = ratio > 0.8 && ratio < 1.25;
  std::printf("refused login, median of %d (ms): unknown user %.1f, wrong password %.1f\n", kRounds,
              a, b);
  std::printf("unknown user / wrong password = %.2f (0.80 to 1.25) %s\n", ratio,
              pass ? "PASS" : "FAIL");

  L.DeleteClient(client);
  L.ExitProcess(inst);
  std::filesystem::remove_all(folder);
  return pass ? 0 : 1;
}
