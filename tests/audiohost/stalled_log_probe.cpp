// Stalls its own standard error (a full pipe that nobody reads), then has
// the fake driver's thread report a sample-rate change and a storm of
// overloads and a reset request. Prints "returned dropped=N reset=R" once
// that thread is back: a driver thread that waited for the console would
// never come back.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audiohost/driver.h"
#include "audiohost/driver_list.h"
#include "drivers/fake/fake_control.h"
#include "log/log.h"
#include "log/plog.h"

namespace {

using namespace trel;

// Fills standard error until a write would block.
void Stall(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::vector<char> block(4096, 'x');
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EAGAIN) break;
  }
  ::fcntl(fd, F_SETFL, flags);
}

int Fail(const char* what) {
  std::printf("failed: %s\n", what);
  std::fflush(stdout);
  return 2;
}

}  // namespace

int main() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return Fail("pipe");
  ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
  ::dup2(pipe_fds[1], 2);
  log::Init(log::kInfo);
  log::EnableAsync();  // as the program does at start

  const char* bin = std::getenv("TREL_BIN_DIR");
  const std::string path = std::string(bin ? bin : ".") + "/drivers/trel-fake.so";
  audiohost::SetDriverRecordSource([path] {
    return std::vector<audiohost::DriverRecord>{
        {"TREL Fake", "TREL Fake", std::string(TREL_FAKE_CLSID), path}};
  });
  void* fake = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (fake == nullptr) return Fail("dlopen");
  auto message = reinterpret_cast<trel_fake_message_fn>(::dlsym(fake, "trel_fake_message"));
  auto rate_changed =
      reinterpret_cast<trel_fake_rate_changed_fn>(::dlsym(fake, "trel_fake_rate_changed"));
  if (message == nullptr || rate_changed == nullptr) return Fail("dlsym");

  audiohost::Driver driver;
  if (!driver.Load("TREL Fake", nullptr, nullptr, nullptr, nullptr)) return Fail("load");
  if (!driver.Configure(48000, 1, 1)) return Fail("configure");

  Stall(2);
  std::thread([&] {
    rate_changed(44100);
    for (int i = 0; i < 3000; ++i) message(TREL_MSG_OVERLOAD, 0);
    message(TREL_MSG_RESET_REQUEST, 0);
  }).join();

  std::printf("returned dropped=%llu reset=%d\n",
              static_cast<unsigned long long>(log::QueuedRing()->Dropped()),
              driver.Reset()->IsClosed() ? 1 : 0);
  std::fflush(stdout);
  // The drainer is stuck on the full pipe for good: leave without the
  // destructors that would wait for it.
  ::_exit(0);
}
