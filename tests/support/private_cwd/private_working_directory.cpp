// Every test program runs in a private working directory of its own under the temporary
// directory: the runtime keeps its retain files ("retain_buffer_file" and its backup) in the
// current directory, and test processes run in parallel. Compiled into each test program
// (tests/CMakeLists.txt); runs on the main thread before main and after it returns.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateWorkingDirectory {
 public:
  PrivateWorkingDirectory() : owner_(::getpid()) {
    std::error_code ec;
    previous_ = std::filesystem::current_path(ec);
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "orvante-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) {
      std::perror("orvante tests: private working directory");
      std::abort();
    }
    dir_ = pattern;
  }
  ~PrivateWorkingDirectory() {
    // A forked child that exits normally must not remove its parent's directory.
    if (::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  pid_t owner_;
  std::filesystem::path dir_, previous_;
};

PrivateWorkingDirectory privateWorkingDirectory;

}  // namespace
