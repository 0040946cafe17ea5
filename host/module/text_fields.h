// Trimming and splitting of the text lines the host reads: the variables file, the Modbus maps,
// the labels and the console's commands. Pure functions on views into the caller's text; any
// host thread.
#pragma once

#include <cctype>
#include <string_view>
#include <vector>

namespace host {

// `s` without leading and trailing white space.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The comma-separated fields of `line`, each trimmed; an empty line is one empty field.
inline std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t comma = line.find(',');
    fields.push_back(trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
}

}  // namespace host
