// VCD output (see vcd_writer.h). Called on the collecting thread only.
#include "host/trace/vcd_writer.h"

#include <algorithm>
#include <cstdio>

namespace host {
namespace {

// VCD reference names are single tokens; anything else becomes '_'.
std::string referenceName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Bytes above 126 are replaced whether char is signed or not: signed they are negative and
    // fall under ' ', unsigned they exceed '~'. '$' goes too, because it opens VCD keywords such
    // as $end.
    if (c <= ' ' || c > '~' || c == '$') c = '_';
  }
  return out;
}

std::string binary(uint64_t v, std::size_t bits) {
  std::string out;
  for (std::size_t i = bits; i-- > 0;) out += ((v >> i) & 1u) ? '1' : '0';
  // Leading zeros may be dropped in a vector value; keep one digit at least.
  const std::size_t first = out.find('1');
  // With 8 bits, 5 is built as 00000101 and returned as "101"; zero has no '1' to find and becomes
  // "0".
  return first == std::string::npos ? "0" : out.substr(first);
}

}  // namespace

std::string VcdWriter::identifierCode(std::size_t n) {
  // Printable ASCII 33..126, little-endian base 94.
  std::string code;
  // The body runs at least once, so 0 still gets a code, "!". 93 gives "~", and 94 is the first
  // with two characters: '!' for the remainder 0, then '"' for the quotient 1.
  do {
    code += static_cast<char>(33 + n % 94);
    n /= 94;
  } while (n != 0);
  return code;
}

VcdWriter::VcdWriter(std::ostream& out, const std::vector<const Variable*>& variables, int64_t startPlantMs)
    : out_(out), startPlantMs_(startPlantMs) {
  const std::string start = formatDateTimeMs(startPlantMs);
  out_ << "$date " << start << " $end\n";
  out_ << "$version orvante-host $end\n";
  out_ << "$comment time 0 is " << start << " on the plant clock; times are milliseconds since then $end\n";
  out_ << "$timescale 1 ms $end\n";
  out_ << "$scope module ORVANTE $end\n";
  // Block members (NAME.FIELD) go into a scope per block, in first-seen order.
  std::vector<const Variable*> plain, members;
  // Variables without a block are declared first, directly under ORVANTE, so identifier codes
  // follow this grouping and not the caller's order.
  for (const Variable* v : variables) (v->name.find('.') == std::string::npos ? plain : members).push_back(v);
  std::size_t n = 0;
  std::map<uint32_t, std::string> viewerName;
  auto declare = [&](const Variable* v, std::string_view reference) {
    const std::string code = identifierCode(n++);
    codes_[v->index] = code;
    const IecType t = v->type;
    const std::size_t dot = v->name.find('.');
    std::string name = "ORVANTE." + (dot == std::string::npos ? "" : referenceName(v->name.substr(0, dot)) + ".") +
                       referenceName(reference);
    if (t == IecType::BOOL) {
      out_ << "$var wire 1 " << code << ' ' << referenceName(reference) << " $end\n";
    } else if (isInteger(t)) {
      out_ << "$var integer " << storedSize(t) * 8 << ' ' << code << ' ' << referenceName(reference) << " $end\n";
    } else {
      out_ << "$var real 64 " << code << ' ' << referenceName(reference) << " $end\n";
    }
    viewerName[v->index] = name;
  };
  for (const Variable* v : plain) declare(v, v->name);
  std::string scope;
  for (const Variable* v : members) {
    const std::size_t dot = v->name.find('.');
    const std::string block = v->name.substr(0, dot);
    // Consecutive members of one block share a scope. A change of block must close the open scope
    // first, or the new one would nest inside it.
    if (block != scope) {
      if (!scope.empty()) out_ << "$upscope $end\n";
      out_ << "$scope module " << referenceName(block) << " $end\n";
      scope = block;
    }
    declare(v, std::string_view(v->name).substr(dot + 1));
  }
  if (!scope.empty()) out_ << "$upscope $end\n";
  out_ << "$upscope $end\n";
  out_ << "$enddefinitions $end\n";
  out_.flush();
  // A second pass restores the caller's order, which the grouping above lost. Erasing each name
  // once it is used lists a repeated index only once and keeps viewerNames_ and kinds_ parallel.
  for (const Variable* v : variables) {
    if (!viewerName.count(v->index)) continue;
    viewerNames_.push_back(viewerName[v->index]);
    kinds_.push_back(v->type == IecType::BOOL ? 'b' : isInteger(v->type) ? 'i' : 'r');
    viewerName.erase(v->index);
  }
}

// The first call ties a UTC stamp to its place on the plant time axis; later times advance by UTC
// difference alone, so a jump of local time does not shift the dump. With a start at plant time
// 1000, a first cycle at plant 1250 and UTC 5000 is time 250, and UTC 5100 is 350. A stamp that
// runs backwards is held at the last time written.
int64_t VcdWriter::timeOf(int64_t utcMs, int64_t plantMs) {
  if (!originUtcMs_) {
    originUtcMs_ = utcMs;
    originTime_ = timeOfPlant(plantMs);
  }
  return std::max<int64_t>(originTime_ + (utcMs - *originUtcMs_), written_ < 0 ? 0 : written_);
}

void VcdWriter::writeTime(int64_t t) {
  // Changes that fall in the same millisecond share one time line. written_ starts at -1, so time
  // 0 is written as well.
  if (t != written_) {
    out_ << '#' << t << '\n';
    written_ = t;
  }
}

void VcdWriter::onChange(const Change& change) {
  auto it = codes_.find(change.variable->index);
  // Checked before any time is written, so an undeclared variable leaves no trace in the dump.
  if (it == codes_.end() || closed_) return;
  writeTime(timeOf(change.utcMs, change.plantMs));
  const IecType t = change.variable->type;
  if (t == IecType::BOOL) {
    // A scalar value stands directly before its code; the vector and real forms below need a space
    // between them.
    out_ << (change.value.bytes[0] ? '1' : '0') << it->second << '\n';
  } else if (isInteger(t)) {
    const std::size_t bits = storedSize(t) * 8;
    uint64_t u = static_cast<uint64_t>(integerOf(t, change.value));
    // Cuts the sign extension back to the declared width: a 16-bit -1 becomes 0xFFFF, not 64 ones.
    // Shifting by 64 would be undefined, hence the guard.
    if (bits < 64) u &= (uint64_t{1} << bits) - 1;
    out_ << 'b' << binary(u, bits) << ' ' << it->second << '\n';
  } else {
    char buf[40];
    // 17 significant digits are enough to read back the same double.
    std::snprintf(buf, sizeof buf, "r%.17g ", numericValue(t, change.value));
    out_ << buf << it->second << '\n';
  }
}

void VcdWriter::onCycle(uint32_t, int64_t utcMs, int64_t plantMs) {
  // Only remembers the time; cycles without changes add nothing to the output until close() writes
  // the last one.
  if (!closed_) lastSeen_ = timeOf(utcMs, plantMs);
}

void VcdWriter::close() {
  if (closed_) return;
  // Without any cycle or change there is no origin, and the dump ends after its header.
  if (originUtcMs_) writeTime(std::max(lastSeen_, written_));
  closed_ = true;
  out_.flush();
}

}  // namespace host
