// The installed layout, seen from /proc/self/exe. Main thread only.
#include "host/service/installed_layout.h"

namespace fs = std::filesystem;

namespace host::service {
namespace {

// PREFIX when `bin` (a directory) is PREFIX/<bindir>.
std::optional<fs::path> prefixOfBinDir(const fs::path& bin) {
  // Strips the bindir's components off the end of `bin`, last one first, and gives up at the first
  // that differs. With a bindir of "usr/bin", /opt/x/usr/bin loses "bin", then "usr", and leaves
  // /opt/x.
  fs::path rest = fs::path(ORVANTE_INSTALL_BINDIR).lexically_normal();
  fs::path prefix = bin;
  for (auto it = rest.end(); it != rest.begin();) {
    --it;
    // A trailing slash in the configured directory shows up as an empty last component, which
    // names no directory level.
    if (it->empty()) continue;
    if (prefix.filename() != *it) return std::nullopt;
    prefix = prefix.parent_path();
  }
  return prefix;
}

}  // namespace

std::optional<fs::path> installedModule() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const std::optional<fs::path> prefix = prefixOfBinDir(exe.parent_path());
  if (!prefix) return std::nullopt;
  const fs::path module = *prefix / ORVANTE_INSTALL_LIBDIR / ORVANTE_SONAME;
  if (!fs::exists(module, ec)) return std::nullopt;
  return module;
}

fs::path variablesFileFor(const fs::path& module) {
  const fs::path beside = module.parent_path() / "orvante-variables.csv";
  std::error_code ec;
  if (fs::exists(beside, ec)) return beside;
  // PREFIX/<libdir>/liborvante.so.1 -> PREFIX/<datadir>/orvante/orvante-variables.csv
  fs::path prefix = module.parent_path();
  // One step up per component: a libdir of "lib/plc" takes PREFIX/lib/plc back to PREFIX in two.
  for (const auto& part : fs::path(ORVANTE_INSTALL_LIBDIR).lexically_normal()) {
    if (!part.empty()) prefix = prefix.parent_path();
  }
  const fs::path shared = prefix / ORVANTE_INSTALL_DATADIR / "orvante" / "orvante-variables.csv";
  // When neither file exists the path beside the module is returned, so the result may name a
  // missing file.
  return fs::exists(shared, ec) ? shared : beside;
}

}  // namespace host::service
