// Where the installed host finds its module and the variables file: relative to its own place,
// as `cmake --install` lays them out (bin/, lib/, share/orvante/). A host run from the build
// tree finds no such layout and keeps the module built next to it.
// Main thread only (start-up).
#pragma once

#include <filesystem>
#include <optional>

namespace host::service {

// PREFIX/lib/liborvante.so.1 when this program is PREFIX/bin/orvante-host and the file exists.
std::optional<std::filesystem::path> installedModule();

// The variables file for `module`: orvante-variables.csv next to it, else, for an installed
// module, PREFIX/share/orvante/orvante-variables.csv.
std::filesystem::path variablesFileFor(const std::filesystem::path& module);

}  // namespace host::service
