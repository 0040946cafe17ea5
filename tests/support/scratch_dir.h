// A private working directory for one test: the runtime keeps its retain files in the current
// directory, and other test processes start and stop runtimes at the same time. Entered only by
// the test's own thread (the working directory belongs to the whole process).
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace orvante::test {

// Creates a fresh directory under the temporary directory and makes it the working directory;
// the destructor goes back to the previous one and removes the directory with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "orvante-test-") {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           (prefix + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_, previous_;
};

}  // namespace orvante::test
