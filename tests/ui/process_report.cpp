// A helper for the Execute tests: writes what the started process sees of
// itself (its open descriptors, parent and session) to the file named by its
// argument, renaming it into place when complete.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string path = argv[1];
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    listed.push_back(entry.path().filename());
  }
  // The listing's own descriptor is closed by now: leave it out.
  std::string fds;
  for (const std::string& fd : listed) {
    if (std::filesystem::exists("/proc/self/fd/" + fd)) fds += fd + " ";
  }
  {
    std::ofstream out(path + ".part");
    out << "fds " << fds << "\nppid " << getppid() << "\nsid " << getsid(0) << "\npid " << getpid()
        << "\n";
  }
  std::filesystem::rename(path + ".part", path);
  return 0;
}
