// Checks of the module's file before dlopen maps it: dlopen blocks on a FIFO, and a library
// shorter than the ELF headers and segments it declares is mapped past its end, which ends the
// host with SIGBUS at the first touch. Main thread, before loading.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace host {

// Why `path` cannot be a loadable module (missing, not a regular file, not ELF, cut short, or a
// liborvante of another major version than this host's, by its soname),
// or nullopt when dlopen may try it.
std::optional<std::string> moduleFileProblem(const std::filesystem::path& path);

}  // namespace host
