// Watch line formats (see watch_printer.h). Called on the collecting thread.
#include "host/console/watch_printer.h"

#include <cstdio>

namespace host {

// Turns each change of a watched variable into one console line, in the format the console was
// opened with. onChange() filters and sends, while line() formats the value once and wraps it as
// text, CSV or JSON. The two helpers keep names and values from breaking the syntax around them:
// csvField() quotes, jsonEscape() escapes.
std::string jsonEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

namespace {

// Quotes only when needed: a,b becomes "a,b" and a"b becomes "a""b", while plain text is returned
// as it is.
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

std::string WatchPrinter::line(WatchFormat format, const Change& change) {
  const IecType type = change.variable->type;
  const std::string value = formatValue(type, change.value);
  switch (format) {
    case WatchFormat::Text:
      return formatTimeOfDayMs(change.plantMs) + "  #" + std::to_string(change.tick) + "  " + change.variable->name +
             " = " + value;
    case WatchFormat::Csv:
      // The field order must match the header line that the constructor writes.
      return formatDateTimeMs(change.plantMs) + "," + std::to_string(change.tick) + "," + csvField(change.variable->name) +
             "," + std::string(typeName(type)) + "," + csvField(value);
    case WatchFormat::Json: {
      std::string json;
      // Booleans and integers go out as bare JSON literals; every other type is a quoted string of
      // its formatted value.
      if (type == IecType::BOOL) json = change.value.bytes[0] ? "true" : "false";
      else if (isInteger(type)) json = value;
      else json = "\"" + jsonEscape(value) + "\"";
      // "type" tells watch lines from log lines on the same stream; "datatype" is the IEC type.
      return "{\"type\":\"watch\",\"time\":\"" + formatDateTimeMs(change.plantMs) + "\",\"cycle\":" +
             std::to_string(change.tick) + ",\"variable\":\"" + jsonEscape(change.variable->name) + "\",\"datatype\":\"" +
             std::string(typeName(type)) + "\",\"value\":" + json + "}";
    }
  }
  return {};
}

void WatchPrinter::onChange(const Change& change) {
  if (!change.watched || quiet_) return;
  console_.data(line(console_.format(), change));
}

}  // namespace host
