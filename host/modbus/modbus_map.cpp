// The Modbus maps: parsing, checking, the built-in maps and the register form of values (see
// modbus_map.h). Start-up on the main thread; the conversions are pure and run on any thread.
#include "host/modbus/modbus_map.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include "application/orvante_plant.h"
#include "host/history/alarm_monitor.h"
#include "host/module/text_fields.h"

namespace host::modbus {
namespace {

// Takes singular, plural and long spellings and compares them in upper case. The short names that
// tableName() prints are among them, so a map written by format() is understood here again.
std::optional<Table> tableFromName(std::string_view name) {
  const std::string n = upperCase(name);
  if (n == "COIL" || n == "COILS") return Table::Coil;
  if (n == "DISCRETE" || n == "DISCRETE_INPUT" || n == "DISCRETE_INPUTS") return Table::DiscreteInput;
  if (n == "HOLDING" || n == "HOLDING_REGISTER" || n == "HOLDING_REGISTERS") return Table::HoldingRegister;
  if (n == "INPUT" || n == "INPUT_REGISTER" || n == "INPUT_REGISTERS") return Table::InputRegister;
  return std::nullopt;
}

std::optional<Access> accessFromName(std::string_view name) {
  const std::string n = upperCase(name);
  if (n == "RO") return Access::ReadOnly;
  if (n == "RW") return Access::ReadWrite;
  if (n == "OUT") return Access::Out;
  if (n == "IN") return Access::In;
  return std::nullopt;
}

// Modbus lets a client write only coils and holding registers. The rule serves both sides: an rw
// entry needs such a table in the host's own map, an out entry needs one in the device.
bool writableTable(Table t) { return t == Table::Coil || t == Table::HoldingRegister; }

using history::kAlarms;

// The prefixes of an alarm's entry in a map file, by AlarmBit.
struct AlarmPrefix {
  AlarmBit bit;
  std::string_view prefix;
};
// alarmEntry() reads these prefixes and prefixOf() prints them, so a file's spelling and
// format()'s output agree through this one table. AlarmBit::None has no row, and prefixOf() gives
// an empty text for it.
constexpr AlarmPrefix kAlarmPrefixes[] = {
    {AlarmBit::Acknowledge, "ack:"}, {AlarmBit::Active, "active:"}, {AlarmBit::Unacknowledged, "unacked:"}};
constexpr std::string_view kEveryAlarmName = "all";

std::string_view prefixOf(AlarmBit bit) {
  for (const AlarmPrefix& p : kAlarmPrefixes)
    if (p.bit == bit) return p.prefix;
  return {};
}

// "ack:MISSED_RUN" as its entry (the alarm's name in any case); nullopt for a name without
// an alarm's prefix; *error when the prefix names no alarm.
std::optional<MapEntry> alarmEntry(std::string_view name, std::string* error) {
  for (const AlarmPrefix& p : kAlarmPrefixes) {
    // A name shorter than the prefix yields a shorter substr and simply fails to match. Past this
    // line the name is at least as long as the prefix, so cutting the prefix off below cannot
    // throw.
    if (upperCase(name.substr(0, p.prefix.size())) != upperCase(p.prefix)) continue;
    const std::string alarm = upperCase(name.substr(p.prefix.size()));
    // Table, address and access are placeholders that parse() overwrites from the line's other
    // columns; add() sets the width. The variable stays null, which is why code must look at
    // alarmBit before it follows that pointer.
    MapEntry e{nullptr, Table::Coil, 0, 0, Access::ReadOnly, 0};
    e.alarmBit = p.bit;
    // "all" has a meaning for acknowledging only. "active:all" goes on to the lookup by name below
    // and is refused as unknown unless an alarm bears that name.
    if (p.bit == AlarmBit::Acknowledge && alarm == upperCase(kEveryAlarmName)) {
      e.alarm = kEveryAlarm;
      return e;
    }
    for (std::size_t i = 0; i < std::size(kAlarms); ++i) {
      // The file's text was put in upper case but the name in kAlarms is compared as it stands, so
      // an alarm is found here only if its name in kAlarms is in upper case.
      if (kAlarms[i].name != alarm) continue;
      e.alarm = i;
      return e;
    }
    std::string known;
    for (const history::AlarmDefinition& d : kAlarms) known += (known.empty() ? "" : ", ") + std::string(d.name);
    *error = "unknown alarm '" + std::string(name.substr(p.prefix.size())) + "' (" + known +
             (p.bit == AlarmBit::Acknowledge ? "; or " + std::string(kEveryAlarmName) : std::string()) + ")";
    return std::nullopt;
  }
  // The cleared text tells parse() that the name had no alarm prefix at all, as opposed to a
  // prefix followed by a wrong alarm, for which the text lists the known names.
  error->clear();
  return std::nullopt;
}

}  // namespace

std::string entryName(const MapEntry& e) {
  // An alarm's entry has no variable, so this test must come before the pointer is followed.
  if (e.alarmBit == AlarmBit::None) return e.variable->name;
  return std::string(prefixOf(e.alarmBit)) + std::string(acknowledgedName(e));
}

std::string_view acknowledgedName(const MapEntry& e) {
  // kEveryAlarm is SIZE_MAX, a marker and not an index, so it has to be told apart before kAlarms
  // is indexed.
  return e.alarm == kEveryAlarm ? kEveryAlarmName : kAlarms[e.alarm].name;
}

std::string_view tableName(Table table) {
  switch (table) {
    case Table::Coil: return "coil";
    case Table::DiscreteInput: return "discrete";
    case Table::HoldingRegister: return "holding";
    case Table::InputRegister: return "input";
  }
  return "?";
}

bool isBitTable(Table table) { return table == Table::Coil || table == Table::DiscreteInput; }

std::string_view accessName(Access access) {
  switch (access) {
    case Access::ReadOnly: return "ro";
    case Access::ReadWrite: return "rw";
    case Access::Out: return "out";
    case Access::In: return "in";
  }
  return "?";
}

// The 8-bit types fill a whole register. The 0 for other types is what add() relies on to refuse
// them; a type added here also needs its conversion in toRegisters() and fromRegisters().
uint16_t registerWidth(IecType type) {
  switch (type) {
    case IecType::BOOL:
    case IecType::SINT:
    case IecType::USINT:
    case IecType::BYTE:
    case IecType::INT:
    case IecType::UINT:
    case IecType::WORD: return 1;
    case IecType::DINT:
    case IecType::UDINT:
    case IecType::DWORD:
    case IecType::TIME: return 2;
    case IecType::LINT:
    case IecType::ULINT:
    case IecType::LWORD: return 4;
    default: return 0;
  }
}

// `words` must have room for registerWidth(type) words. Example: a DINT of 70000 is 0x00011170, so
// words[0] becomes 0x0001 and words[1] 0x1170.
void toRegisters(IecType type, const Value& value, uint16_t* words) {
  const uint16_t width = registerWidth(type);
  uint64_t bits = 0;
  if (type == IecType::TIME) {
    const TimeValue t = timeOf(value);
    // Computed in 64 bits so that large times do not overflow before the clamp. Parts of a
    // millisecond are dropped, and a time beyond about 24.8 days either way reads as the nearest
    // 32-bit limit instead of wrapping to the other sign. 2 s and 500'000'000 ns give 2500, the
    // words 0x0000 and 0x09C4.
    const int64_t ms = int64_t(t.seconds) * 1000 + t.nanoseconds / 1'000'000;
    bits = static_cast<uint64_t>(std::clamp<int64_t>(ms, std::numeric_limits<int32_t>::min(),
                                                     std::numeric_limits<int32_t>::max()));
  } else {
    bits = static_cast<uint64_t>(integerOf(type, value));  // sign-extended: a SINT -3 reads 0xFFFD
  }
  // For four words the shifts are 48, 32, 16 and 0, which puts the most significant word first.
  // The cast keeps the low 16 bits of each shifted value, so the sign extension above a narrower
  // type falls away.
  for (uint16_t i = 0; i < width; ++i) words[i] = static_cast<uint16_t>(bits >> (16 * (width - 1 - i)));
}

std::optional<Value> fromRegisters(IecType type, const uint16_t* words) {
  const uint16_t width = registerWidth(type);
  uint64_t bits = 0;
  // Rebuilds the number in the order toRegisters() wrote it: each step moves the earlier words up
  // by 16 bits and puts the next one below.
  for (uint16_t i = 0; i < width; ++i) bits = bits << 16 | words[i];
  if (type == IecType::TIME) {
    // The cast through 32 bits brings the sign back. 0xFFFF, 0xFA24 is -1500 ms; division and
    // remainder both round toward zero, so it becomes -1 s and -500'000'000 ns, two parts with the
    // same sign.
    const int64_t ms = static_cast<int32_t>(static_cast<uint32_t>(bits));
    return valueOfTime(TimeValue{static_cast<int32_t>(ms / 1000), static_cast<int32_t>(ms % 1000 * 1'000'000)});
  }
  if (width == 1) {
    // The same word in both readings, since the range checks differ by type. For a SINT 0xFFFD is
    // -3 and passes, while 0x00FD is 253 and is refused: a negative value must come sign-extended,
    // as toRegisters() writes it. A USINT or BYTE of 300 is refused rather than cut to 44.
    const uint16_t w = words[0];
    const int16_t s = static_cast<int16_t>(w);
    switch (type) {
      case IecType::SINT:
        if (s < -128 || s > 127) return std::nullopt;
        return valueOfInteger(type, s);
      case IecType::USINT:
      case IecType::BYTE:
        if (w > 255) return std::nullopt;
        return valueOfInteger(type, w);
      case IecType::INT: return valueOfInteger(type, s);
      default: return valueOfInteger(type, w);
    }
  }
  return valueOfInteger(type, static_cast<int64_t>(bits));  // cut to the type's size
}

// Returns the reason for a refusal, so nullopt means the entry was kept. The entry is taken by
// value because its width is worked out here; whatever width a caller filled in is replaced. Alarm
// entries are handled first, since the checks after them follow the variable pointer.
std::optional<std::string> ModbusMap::add(MapEntry e) {
  if (e.alarmBit != AlarmBit::None) {
    const std::string name = entryName(e);
    if (kind_ != MapKind::Server) return name + ": an alarm's entry is for the server's map";
    if (e.alarmBit == AlarmBit::Acknowledge && (e.table != Table::Coil || e.access != Access::ReadWrite))
      return name + " is an rw coil (a write of 1 acknowledges)";
    if (e.alarmBit != AlarmBit::Acknowledge && (!isBitTable(e.table) || e.access != Access::ReadOnly))
      return name + " is an ro discrete input or coil";
    if (e.alarm != kEveryAlarm && e.alarm >= std::size(kAlarms)) return name + ": no such alarm";
    // An alarm's entry is one bit, so it cannot run past address 65535 and needs no range check
    // like the one for variables below.
    e.width = 1;
    return placed(e);
  }
  const IecType type = e.variable->type;
  const std::string typeText(typeName(type));
  // BOOL needs its own branch before the width test: registerWidth() gives 1 for it, so the
  // branches below would treat it as a register type and refuse it on a coil.
  if (type == IecType::BOOL) {
    if (!isBitTable(e.table))
      return e.variable->name + " (BOOL) goes to a coil or a discrete input, not a " +
             std::string(tableName(e.table)) + " register";
  } else if (registerWidth(type) == 0) {
    return e.variable->name + " (" + typeText + "): no Modbus table carries it (integers and TIME only)";
  } else if (isBitTable(e.table)) {
    return e.variable->name + " (" + typeText + ") goes to a holding or an input register, not a " +
           std::string(e.table == Table::Coil ? "coil" : "discrete input");
  }
  e.width = isBitTable(e.table) ? 1 : registerWidth(type);
  if (kind_ == MapKind::Server) {
    // An ro entry may stand in any table, coils and holding registers included; rw is narrowed
    // further by the next check.
    if (e.access != Access::ReadOnly && e.access != Access::ReadWrite)
      return "access '" + std::string(accessName(e.access)) + "' is for a remote I/O map; the server's map uses ro or rw";
    if (e.access == Access::ReadWrite && !writableTable(e.table))
      return std::string(e.table == Table::DiscreteInput ? "a discrete input" : "an input register") +
             " is read-only for a client: use a coil or a holding register for rw";
  } else {
    if (e.access != Access::Out && e.access != Access::In)
      return "access '" + std::string(accessName(e.access)) + "' is for the server's map; a remote I/O map uses out or in";
    if (e.access == Access::Out && !writableTable(e.table))
      return std::string("the host cannot write a device's ") +
             (e.table == Table::DiscreteInput ? "discrete input" : "input register") + ": use a coil or a holding register for out";
  }
  // The sum is one past the last address taken. A DINT at 65534 gives 65536 and fits; at 65535 it
  // gives 65537 and is refused.
  if (uint32_t(e.address) + e.width > 65536u)
    return e.variable->name + " takes " + std::to_string(e.width) + " registers from " + std::to_string(e.address) +
           ": past the last address 65535";
  if (kind_ == MapKind::Server && (e.safe || e.unit)) return "safe values and units are for a remote I/O map";
  if (e.safe && e.access != Access::In)
    return "a safe value is for an input (in): an output always shows the program's value";
  return placed(e);
}

std::optional<std::string> ModbusMap::placed(const MapEntry& e) {
  for (const MapEntry& o : entries_) {
    // The four tables are separate address spaces, and so are the units behind a gateway, so the
    // same address may be used again in another table or on another unit.
    if (o.table != e.table || o.unit != e.unit) continue;
    // Two ranges overlap when each starts before the other ends. With a DINT at 10 (10..11), an
    // INT at 11 is refused because 11 < 12 and 10 < 12; an INT at 12 is kept because 12 < 12
    // fails.
    if (e.address < o.address + o.width && o.address < e.address + e.width) {
      return std::string(tableName(e.table)) + " " + std::to_string(e.address) +
             (e.width > 1 ? ".." + std::to_string(e.address + e.width - 1) : "") + " overlaps " + entryName(o) +
             " at " + std::to_string(o.address) + (o.width > 1 ? ".." + std::to_string(o.address + o.width - 1) : "") +
             (o.line ? " (line " + std::to_string(o.line) + ")" : "");
    }
  }
  entries_.push_back(e);
  return std::nullopt;
}

std::optional<ModbusMap> ModbusMap::parse(std::string_view text, const VariableCatalog& catalog, MapKind kind,
                                          std::string* error) {
  ModbusMap map(kind);
  int lineNumber = 0;
  // Holds lineNumber by reference, so the message names the line being read at the time of the
  // call. Parsing stops at the first refusal, and no partial map is returned.
  auto refuse = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(lineNumber) + ": " + why;
    return std::nullopt;
  };
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // The last line may lack a newline. Without the npos case, nl + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Counted before blank and comment lines are skipped, so that the number in a message matches
    // the file as an editor shows it.
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> f = splitFields(line);
    // A header is accepted on any line, not just the first. No valid entry is lost by this, as
    // "table" is not the name of a table.
    if (f.size() >= 4 && upperCase(f[0]) == "VARIABLE" && upperCase(f[1]) == "TABLE") continue;
    if (kind == MapKind::Server && f.size() != 4) return refuse("expected variable,table,address,access");
    if (kind == MapKind::RemoteIo && (f.size() < 4 || f.size() > 6))
      return refuse("expected variable,table,address,access[,safe[,unit]]");
    const Variable* v = catalog.find(f[0]);
    std::string unknownAlarm;
    // A variable of the catalog wins over an alarm's entry with the same text. Afterwards either v
    // or alarm is set, or the line is refused by one of the next two checks.
    const std::optional<MapEntry> alarm = v ? std::nullopt : alarmEntry(f[0], &unknownAlarm);
    if (!unknownAlarm.empty()) return refuse(unknownAlarm);
    if (!v && !alarm) return refuse("unknown variable '" + std::string(f[0]) + "'");
    const std::optional<Table> table = tableFromName(f[1]);
    if (!table) return refuse("unknown table '" + std::string(f[1]) + "' (coil, discrete, holding or input)");
    unsigned address = 0;
    // Read into a wider type so that 65536 is refused instead of wrapping to 0. The comparison
    // with the field's end refuses trailing text such as "12x"; an empty or negative field fails
    // through ec.
    const auto [end, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), address);
    if (ec != std::errc() || end != f[2].data() + f[2].size() || address > 65535)
      return refuse("address '" + std::string(f[2]) + "' is not a number from 0 to 65535");
    const std::optional<Access> access = accessFromName(f[3]);
    if (!access)
      return refuse("unknown access '" + std::string(f[3]) + "' (" +
                    (kind == MapKind::Server ? "ro or rw" : "out or in") + ")");
    // Both kinds of entry get their table, address and access below; for an alarm these replace
    // the placeholders of alarmEntry(). The line is set before add(), so that a later overlap can
    // name this one.
    MapEntry entry = alarm.value_or(MapEntry{v, *table, 0, 0, *access, 0});
    entry.table = *table;
    entry.address = static_cast<uint16_t>(address);
    entry.access = *access;
    entry.line = lineNumber;
    // (An alarm's entry has no safe value or unit: add() keeps it out of a remote I/O map.)
    if (v && f.size() > 4 && !f[4].empty()) {
      // Reached for a remote I/O map only, since a server's line with more than four fields was
      // refused above. Whether the entry may have a safe value at all is decided by add(), which
      // knows the access.
      ParsedValue safe = parseValue(v->type, f[4]);
      if (!safe.value) return refuse("safe value '" + std::string(f[4]) + "': " + safe.error);
      entry.safe = *safe.value;
    }
    if (v && f.size() > 5 && !f[5].empty()) {
      unsigned unit = 0;
      const auto [uend, uec] = std::from_chars(f[5].data(), f[5].data() + f[5].size(), unit);
      if (uec != std::errc() || uend != f[5].data() + f[5].size() || unit > 255)
        return refuse("unit '" + std::string(f[5]) + "' is not a number from 0 to 255");
      entry.unit = static_cast<uint8_t>(unit);
    }
    if (std::optional<std::string> why = map.add(entry)) return refuse(*why);
  }
  // A text without entries gives an empty map, not an error.
  return map;
}

std::optional<ModbusMap> ModbusMap::load(const std::string& path, const VariableCatalog& catalog, MapKind kind,
                                         std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return std::nullopt;
  }
  std::ostringstream text;
  // For an empty file this sets the fail bit of `text`, but its string is still empty, so parse()
  // returns an empty map.
  text << in.rdbuf();
  std::optional<ModbusMap> map = parse(text.str(), catalog, kind, error);
  // parse() has already put the line number in front, so the whole reads "PATH: line N: reason".
  if (!map && error) *error = path + ": " + *error;
  return map;
}

namespace {

namespace plant = orvante::plant;

struct Row {
  std::string_view name;
  Table table;
  uint16_t address;
  Access access;
};


}  // namespace

ModbusMap ModbusMap::defaultServerMap(const VariableCatalog& catalog, const ModbusMap* remoteIo) {
  // Coils are what a controller switches (its outputs; the request is the one a client may
  // write), discrete inputs its modes, input registers its counters and times.
  static const Row rows[] = {
      {plant::kManualRequest, Table::Coil, 0, Access::ReadWrite},  {plant::kSupplyOutputs[0], Table::Coil, 1, Access::ReadOnly},
      {plant::kSupplyOutputs[1], Table::Coil, 2, Access::ReadOnly},     {plant::kSupplyOutputs[2], Table::Coil, 3, Access::ReadOnly},
      {plant::kLamps[0], Table::Coil, 4, Access::ReadOnly},      {plant::kLamps[1], Table::Coil, 5, Access::ReadOnly},
      {plant::kModes[0], Table::DiscreteInput, 0, Access::ReadOnly}, {plant::kModes[1], Table::DiscreteInput, 1, Access::ReadOnly},
      {plant::kModes[2], Table::DiscreteInput, 2, Access::ReadOnly}, {plant::kSupplyCycle, Table::DiscreteInput, 3, Access::ReadOnly},
      {plant::kRunsLeft, Table::InputRegister, 0, Access::ReadOnly}, {plant::kRunDuration, Table::InputRegister, 1, Access::ReadOnly},
      {"SECONDS_OF_DAY", Table::InputRegister, 3, Access::ReadOnly},
  };
  // Compares variables by address, so both maps must have been made from the same catalog. The
  // link forces what it reads in; with such a variable left rw, a client's write would force it as
  // well.
  auto readIn = [&](const Variable* v) {
    if (!remoteIo) return false;
    for (const MapEntry& e : remoteIo->entries()) {
      if (e.access == Access::In && e.variable == v) return true;
    }
    return false;
  };
  ModbusMap map(MapKind::Server);
  for (const Row& r : rows) {
    const Variable* v = catalog.find(r.name);
    // A row whose variable is absent, or that add() refuses, is left out without a message. The
    // addresses are fixed in the table, so the other rows do not move. The width of 0 is filled in
    // by add().
    if (v) map.add({v, r.table, r.address, 0, readIn(v) ? Access::ReadOnly : r.access, 0});
  }
  // The alarms, apart from the program's entries and in blocks that a SCADA reads whole: the
  // acknowledge coils from 100 (every alarm first), the active bits from discrete input 101,
  // the unacknowledged ones from 201; alarm n (of kAlarms, from 0) at 101 + n in all three.
  constexpr uint16_t kAcknowledgeCoils = 100, kActiveInputs = 101, kUnacknowledgedInputs = 201;
  // Hides the function of the same name above: this one builds an entry from an index, that one
  // from a map file's text.
  auto alarmEntry = [](AlarmBit bit, std::size_t alarm, Table table, uint16_t address, Access access) {
    MapEntry e{nullptr, table, address, 1, access, 0};
    e.alarmBit = bit;
    e.alarm = alarm;
    return e;
  };
  map.add(alarmEntry(AlarmBit::Acknowledge, kEveryAlarm, Table::Coil, kAcknowledgeCoils, Access::ReadWrite));
  const struct {
    AlarmBit bit;
    Table table;
    uint16_t first;
    Access access;
  } blocks[] = {{AlarmBit::Acknowledge, Table::Coil, kAcknowledgeCoils + 1, Access::ReadWrite},
                {AlarmBit::Active, Table::DiscreteInput, kActiveInputs, Access::ReadOnly},
                {AlarmBit::Unacknowledged, Table::DiscreteInput, kUnacknowledgedInputs, Access::ReadOnly}};
  // Alarm 2, for example, gets coil 103, discrete input 103 and discrete input 203. The active and
  // unacknowledged blocks share one table and start 100 apart: with more than 100 alarms the
  // active block would reach 201, and placed() would refuse the unacknowledged entries that
  // collide with it.
  for (const auto& b : blocks) {
    for (std::size_t n = 0; n < std::size(kAlarms); ++n)
      map.add(alarmEntry(b.bit, n, b.table, static_cast<uint16_t>(b.first + n), b.access));
  }
  return map;
}

ModbusMap ModbusMap::defaultRemoteIoMap(const VariableCatalog& catalog) {
  // A remote I/O box: relays for the three supply outputs and the two lamps on its first coils,
  // the manual request's push button on its first discrete input (while the link is down the
  // force of the button is released: the request is the program's own again).
  static const Row rows[] = {
      {plant::kSupplyOutputs[0], Table::Coil, 0, Access::Out}, {plant::kSupplyOutputs[1], Table::Coil, 1, Access::Out},
      {plant::kSupplyOutputs[2], Table::Coil, 2, Access::Out}, {plant::kLamps[0], Table::Coil, 3, Access::Out},
      {plant::kLamps[1], Table::Coil, 4, Access::Out},  {plant::kManualRequest, Table::DiscreteInput, 0, Access::In},
  };
  ModbusMap map(MapKind::RemoteIo);
  for (const Row& r : rows) {
    // No safe value and no unit are set. Because the manual request is an input here,
    // defaultServerMap() given this map turns that variable's coil from rw to ro.
    if (const Variable* v = catalog.find(r.name)) map.add({v, r.table, r.address, 0, r.access, 0});
  }
  return map;
}

// An address inside a wider value finds its entry too: with a DINT at 10, address 11 returns the
// entry at 10, and the caller gets the word's position from address - entry.address. At most one
// entry can match, as placed() refuses overlaps within a table. The unit is not compared. The
// pointer leads into entries_ and is valid no longer than they are.
const MapEntry* ModbusMap::find(Table table, uint16_t address) const {
  for (const MapEntry& e : entries_) {
    if (e.table == table && address >= e.address && address < e.address + e.width) return &e;
  }
  return nullptr;
}

// The explanations start with '#' and the column names form a header, both of which parse() skips,
// so the output can serve as a map file as it stands.
std::string ModbusMap::format() const {
  std::string out = kind_ == MapKind::Server
                        ? "# Modbus server map (--modbus-map-file): ro = read only, rw = a write forces the variable\n"
                          "# ack:ALARM (ack:all) coils: a write of 1 acknowledges, a read gives 0; active:ALARM, unacked:ALARM: its state\n"
                        : "# remote I/O map (--modbus-io-map): out = written to the device, in = read and forced\n";
  out += "# registers: most significant word first; DINT/UDINT/DWORD/TIME 2 (TIME in ms), LINT/ULINT/LWORD 4\n";
  if (kind_ == MapKind::RemoteIo)
    out += "# safe: the value an input is forced to while the link is down (empty: released); unit: empty for --modbus-io-unit\n";
  out += kind_ == MapKind::Server ? "variable,table,address,access\n" : "variable,table,address,access,safe,unit\n";
  for (const MapEntry& e : entries_) {
    out += entryName(e) + "," + std::string(tableName(e.table)) + "," + std::to_string(e.address) + "," +
           std::string(accessName(e.access));
    if (kind_ == MapKind::RemoteIo) {
      // The variable is not null here, because add() keeps alarm entries out of a remote I/O map.
      // Both columns are written even when empty, and parse() takes an empty one as not given.
      out += "," + (e.safe ? formatValue(e.variable->type, *e.safe) : std::string()) + "," +
             (e.unit ? std::to_string(*e.unit) : std::string());
    }
    out += "\n";
  }
  return out;
}

}  // namespace host::modbus
