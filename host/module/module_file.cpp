// ELF header and segment bounds of the module's file (see module_file.h). Main thread only.
#include "host/module/module_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace host {
namespace {

// Reads exactly `size` bytes at `offset`, or fails.
bool readAt(int fd, uint64_t offset, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The DT_SONAME of a library whose headers are sound, or "" when it has none (or it cannot be
// found in the file): the dynamic segment's string table is reached through the loadable
// segment that holds its address.
template <typename Phdr, typename Dyn>
std::string sonameOf(int fd, uint64_t fileSize, const std::vector<Phdr>& ph) {
  auto fileOffsetOf = [&](uint64_t address) -> std::optional<uint64_t> {
    for (const Phdr& p : ph) {
      if (p.p_type == PT_LOAD && address >= p.p_vaddr && address - p.p_vaddr < p.p_filesz) return p.p_offset + (address - p.p_vaddr);
    }
    return std::nullopt;
  };
  for (const Phdr& p : ph) {
    if (p.p_type != PT_DYNAMIC || p.p_offset > fileSize || p.p_filesz > fileSize - p.p_offset) continue;
    std::vector<Dyn> entries(p.p_filesz / sizeof(Dyn));
    if (entries.empty() || !readAt(fd, p.p_offset, entries.data(), entries.size() * sizeof(Dyn))) return "";
    std::optional<uint64_t> strtab, soname;
    for (const Dyn& d : entries) {
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
      if (d.d_tag == DT_SONAME) soname = d.d_un.d_val;
    }
    if (!strtab || !soname) return "";
    const std::optional<uint64_t> at = fileOffsetOf(*strtab + *soname);
    if (!at || *at >= fileSize) return "";
    char name[256] = {};
    const std::size_t length = static_cast<std::size_t>(std::min<uint64_t>(sizeof name - 1, fileSize - *at));
    if (!readAt(fd, *at, name, length)) return "";
    return std::string(name, strnlen(name, length));
  }
  return "";
}

template <typename Ehdr, typename Phdr, typename Dyn>
std::optional<std::string> checkElf(int fd, uint64_t fileSize, std::string* soname) {
  Ehdr eh;
  if (fileSize < sizeof eh || !readAt(fd, 0, &eh, sizeof eh)) return "too short for an ELF header";
  auto within = [&](uint64_t offset, uint64_t length) { return offset <= fileSize && length <= fileSize - offset; };
  if (eh.e_phnum != 0 && eh.e_phentsize != sizeof(Phdr)) return "its program headers have an unknown size";
  if (!within(eh.e_phoff, uint64_t{eh.e_phnum} * eh.e_phentsize))
    return "cut short: its program headers end past the end of the file";
  if (eh.e_shoff != 0 && !within(eh.e_shoff, uint64_t{eh.e_shnum} * eh.e_shentsize))
    return "cut short: its section headers end past the end of the file";
  std::vector<Phdr> ph(eh.e_phnum);
  if (!ph.empty() && !readAt(fd, eh.e_phoff, ph.data(), ph.size() * sizeof(Phdr))) return "its program headers cannot be read";
  for (const Phdr& p : ph) {
    if (p.p_type == PT_LOAD && !within(p.p_offset, p.p_filesz))
      return "cut short: a loadable segment ends past the end of the file (" + std::to_string(fileSize) + " bytes)";
  }
  *soname = sonameOf<Phdr, Dyn>(fd, fileSize, ph);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> moduleFileProblem(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return path.string() + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return path.string() + " is not a regular file";
  // O_NONBLOCK: the file could have been swapped for a FIFO since the stat.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return path.string() + ": " + std::strerror(errno);
  std::optional<std::string> problem;
  std::string soname;
  struct stat opened {};
  unsigned char ident[EI_NIDENT] = {};
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    problem = "is not a regular file";
  } else if (!readAt(fd, 0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    problem = "is not an ELF shared library";
  } else if (ident[EI_CLASS] == ELFCLASS64) {
    problem = checkElf<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd, static_cast<uint64_t>(opened.st_size), &soname);
  } else if (ident[EI_CLASS] == ELFCLASS32) {
    problem = checkElf<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd, static_cast<uint64_t>(opened.st_size), &soname);
  } else {
    problem = "is an ELF file of an unknown class";
  }
  close(fd);
  // A module of another major version has another ABI: refused, naming both. (A library of
  // another name, as a test's stand-in module, is left to dlopen and the symbol checks.)
  const std::string_view expected = ORVANTE_SONAME;  // liborvante.so.MAJOR
  const std::string_view stem = expected.substr(0, expected.find(".so.") + 4);
  if (!problem && soname != expected && soname.rfind(stem, 0) == 0)
    problem = "of major version " + soname.substr(stem.size()) + " (soname " + soname +
              "), but this host loads major version " + std::string(expected.substr(stem.size())) + " (" +
              std::string(expected) + ")";
  if (problem) return path.string() + " " + (problem->rfind("is ", 0) == 0 ? "" : "is ") + *problem;
  return std::nullopt;
}

}  // namespace host
