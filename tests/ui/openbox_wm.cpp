#include "openbox_wm.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace trel::testing {

OpenboxWm::OpenboxWm() {
  // Openbox runs its start-up command once it manages the screen; the
  // command creates a file, which inotify reports.
  char folder_template[] = "/tmp/openbox-ready-XXXXXX";
  if (mkdtemp(folder_template) == nullptr) return;
  std::string folder = folder_template;
  int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0) return;
  inotify_add_watch(watch, folder.c_str(), IN_CREATE);
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
    std::string startup = "touch " + folder + "/ready";
    execlp("openbox", "openbox", "--sm-disable", "--startup", startup.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  pollfd event{.fd = watch, .events = POLLIN, .revents = 0};
  // One second at a time, so that an openbox that died is noticed.
  for (int waited = 0; waited < 30 && !ready_; ++waited) {
    if (poll(&event, 1, 1000) > 0) {
      ready_ = std::filesystem::exists(folder + "/ready");
      char buffer[4096];
      [[maybe_unused]] ssize_t ignored = read(watch, buffer, sizeof buffer);
    } else if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
  }
  close(watch);
  std::filesystem::remove_all(folder);
}

OpenboxWm::~OpenboxWm() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

}  // namespace trel::testing
