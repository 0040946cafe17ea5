// Which program variables appear in which Modbus table, at which address: the map of the Modbus
// server (what a SCADA reads and may write) and the map of the remote I/O link (what the host
// writes to a device and reads from it). Read from a small CSV file or built in; checked against
// the variables file once at start-up and immutable afterwards, so any thread may read it.
//
// Besides variables, the server's map carries the host's alarms (host/history/alarm_monitor.h,
// in its order): an alarm's acknowledge coil (or the one of every alarm) and its active and
// unacknowledged bits.
//
// Values in registers: one register for the 8- and 16-bit integer types (the signed ones
// sign-extended), two for DINT, UDINT, DWORD and TIME (TIME as signed milliseconds), four for
// LINT, ULINT and LWORD; the most significant word at the lowest address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/module/value_codec.h"
#include "host/module/variable_catalog.h"

namespace host::modbus {

enum class Table : uint8_t { Coil, DiscreteInput, HoldingRegister, InputRegister };
std::string_view tableName(Table table);  // as the CSV file spells it: coil, discrete, holding, input
bool isBitTable(Table table);

// What the access column means depends on who is on the other side.
enum class MapKind : uint8_t {
  Server,    // ro: the client may only read; rw: a write becomes a force of the variable
  RemoteIo,  // out: the host writes the variable to the device; in: the host reads the device
             // and forces the variable
};

enum class Access : uint8_t { ReadOnly, ReadWrite, Out, In };
std::string_view accessName(Access access);

// What an alarm's entry shows: None for a variable's entry. A write of 1 to an Acknowledge
// coil acknowledges (0 does nothing; it reads 0, as a push button does); Active and
// Unacknowledged are the alarm's state bits, read-only.
enum class AlarmBit : uint8_t { None, Acknowledge, Active, Unacknowledged };
// The alarm of an Acknowledge entry that stands for every alarm ("ack all").
inline constexpr std::size_t kEveryAlarm = SIZE_MAX;

struct MapEntry {
  const Variable* variable;  // null for an alarm's entry
  Table table;
  uint16_t address;
  uint16_t width;  // addresses taken: 1 for a bit, 1, 2 or 4 registers
  Access access;
  int line;        // in the map file; 0 for a built-in map
  // Remote I/O inputs only: the value forced while the link is down (none: the force is
  // released, and the program's own logic applies).
  std::optional<Value> safe = std::nullopt;
  // Remote I/O only: the unit id of the device behind a gateway (none: --modbus-io-unit).
  std::optional<uint8_t> unit = std::nullopt;
  // Server only: an alarm's entry, and which alarm (its index in kAlarms, or kEveryAlarm).
  AlarmBit alarmBit = AlarmBit::None;
  std::size_t alarm = 0;
};

// The entry's first column in a map file: the variable's name, or an alarm's entry as
// "ack:NAME", "ack:all", "active:NAME", "unacked:NAME".
std::string entryName(const MapEntry& entry);
// The alarm's name an entry acknowledges: the alarm's, or "all".
std::string_view acknowledgedName(const MapEntry& entry);

class ModbusMap {
 public:
  // Lines "variable,table,address,access"; a remote I/O map may add ",safe,unit" (either may
  // be empty: safe for `in` entries only, a value of the variable's type; unit 0..255). The
  // server's map may name an alarm's entry instead of a variable (entryName): ack:NAME and
  // ack:all are rw coils, active:NAME and unacked:NAME ro discrete inputs or coils. A header
  // line with these names, blank lines and lines starting with '#' are skipped. Refused
  // (nullopt, *error = "line N: reason") when a line names an unknown variable, an unknown
  // table or access, gives a type a table it cannot use (BOOL: coil or discrete; integers and
  // TIME: holding or input; other types: none), an access the table or kind does not allow,
  // takes addresses another entry already takes on the same unit, has a wrong safe value or
  // unit, or names an unknown alarm or an alarm's entry where it does not belong.
  static std::optional<ModbusMap> parse(std::string_view text, const VariableCatalog& catalog, MapKind kind,
                                        std::string* error);
  static std::optional<ModbusMap> load(const std::string& path, const VariableCatalog& catalog, MapKind kind,
                                       std::string* error);
  // The built-in maps (variables the catalog lacks are left out). With `remoteIo`, the server's
  // map leaves every variable that the remote I/O map reads in (the device owns it) read-only.
  // The server's map ends with the alarms' entries: coil 100 acknowledges every alarm, coil
  // 101 + n the alarm n of kAlarms (from 0), discrete input 101 + n shows it active, 201 + n
  // unacknowledged.
  static ModbusMap defaultServerMap(const VariableCatalog& catalog, const ModbusMap* remoteIo = nullptr);
  static ModbusMap defaultRemoteIoMap(const VariableCatalog& catalog);

  MapKind kind() const { return kind_; }
  const std::vector<MapEntry>& entries() const { return entries_; }
  // The entry that takes `address` in `table`, or null (of a server's map: one unit).
  const MapEntry* find(Table table, uint16_t address) const;
  // The map as a file that parse() reads back, with a comment on the word order.
  std::string format() const;

 private:
  explicit ModbusMap(MapKind kind) : kind_(kind) {}
  std::optional<std::string> add(MapEntry entry);  // the reason when refused
  std::optional<std::string> placed(const MapEntry& entry);  // add()'s last step: no overlap, then kept
  MapKind kind_;
  std::vector<MapEntry> entries_;
};

// The registers a variable of `type` takes (1 for BOOL); 0 for a type no table can carry.
uint16_t registerWidth(IecType type);

// Register words of a value, most significant first (`width` of them).
void toRegisters(IecType type, const Value& value, uint16_t* words);
// The value that these words carry; nullopt when they are out of the type's range (a 16-bit
// register for a SINT, USINT or BYTE).
std::optional<Value> fromRegisters(IecType type, const uint16_t* words);

}  // namespace host::modbus
