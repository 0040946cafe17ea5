// The Modbus maps against the program's own variables file: every way a map line can be wrong
// is refused with its line and reason; the alarms' entries; the register form of values (word order, sign, TIME in
// milliseconds, the range of the 8-bit types); the client filter's blocks.
// Threads: the test thread only.
#include <gtest/gtest.h>

#include <tuple>

#include "host/history/alarm_monitor.h"
#include "host/modbus/address_filter.h"
#include "host/modbus/modbus_map.h"

namespace host::modbus {
namespace {

// Loads the variables file on the first call and hands later callers the same catalog. If the load
// fails, the exception leaves the static uninitialised, so the calling test fails with the
// loader's message and the next call tries the load again.
const VariableCatalog& catalog() {
  static const VariableCatalog c = [] {
    std::string error;
    std::optional<VariableCatalog> loaded = VariableCatalog::load(ORVANTE_BINARY_DIR "/orvante-variables.csv", &error);
    if (!loaded) throw std::runtime_error(error);
    // The dereferenced optional is an lvalue, so without the move the catalog would be copied on
    // its way out.
    return std::move(*loaded);
  }();
  return c;
}

// Each row is a complete map text that parse must refuse. The rows with two entries are valid line
// by line and fail only together, so the error must name the later line.
TEST(ModbusMap, WrongLinesAreRefusedWithTheLineAndTheReason) {
  struct Case {
    // The kind decides which words a line may use: ro and rw belong to the server's map, in and
    // out to the remote I/O map, and the safe value and unit columns are accepted for remote I/O
    // alone.
    MapKind kind;
    const char* text;
    // Matched as a substring of the message, so a row may leave out the line prefix or the tail,
    // such as the list of alarm names after MISSED_RUN.
    const char* error;
  };
  const Case cases[] = {
      {MapKind::Server, "NO_SUCH,coil,0,ro", "line 1: unknown variable 'NO_SUCH'"},
      {MapKind::Server, "# comment\n\nMANUAL_REQUEST,coils,0", "line 3: expected variable,table,address,access"},
      {MapKind::Server, "MANUAL_REQUEST,relay,0,rw", "line 1: unknown table 'relay'"},
      {MapKind::Server, "MANUAL_REQUEST,coil,65536,rw", "line 1: address '65536' is not a number from 0 to 65535"},
      {MapKind::Server, "MANUAL_REQUEST,coil,-1,rw", "is not a number"},
      {MapKind::Server, "MANUAL_REQUEST,coil,0,write", "line 1: unknown access 'write' (ro or rw)"},
      {MapKind::Server, "MANUAL_REQUEST,holding,0,rw", "MANUAL_REQUEST (BOOL) goes to a coil or a discrete input, not a holding register"},
      {MapKind::Server, "RUNS_LEFT,coil,0,ro", "RUNS_LEFT (INT) goes to a holding or an input register, not a coil"},
      {MapKind::Server, "CLOCK_TOD,input,0,ro", "CLOCK_TOD (TOD): no Modbus table carries it"},
      {MapKind::Server, "AUTO_MODE,discrete,0,rw", "a discrete input is read-only for a client"},
      {MapKind::Server, "RUNS_LEFT,input,0,rw", "line 1: an input register is read-only for a client"},
      {MapKind::Server, "AUTO_MODE,coil,0,out", "access 'out' is for a remote I/O map"},
      {MapKind::RemoteIo, "AUTO_MODE,coil,0,ro", "access 'ro' is for the server's map"},
      {MapKind::RemoteIo, "RUNS_LEFT,input,0,out", "the host cannot write a device's input register"},
      {MapKind::Server, "RUN_DURATION,holding,65535,ro", "RUN_DURATION takes 2 registers from 65535: past the last address"},
      {MapKind::Server, "CLOCK_SECONDS,input,10,ro\nRUNS_LEFT,input,13,ro",
       "line 2: input 13 overlaps CLOCK_SECONDS at 10..13 (line 1)"},
      {MapKind::Server, "RUN_DURATION,holding,4,ro\nRUN_TIME,holding,3,rw", "line 2: holding 3..4 overlaps RUN_DURATION at 4..5"},
      {MapKind::Server, "SUPPLY_OUT_1,coil,7,ro\nSUPPLY_OUT_2,coil,7,ro", "line 2: coil 7 overlaps SUPPLY_OUT_1 at 7 (line 1)"},
      {MapKind::Server, "MANUAL_REQUEST,coil,0,rw,FALSE", "line 1: expected variable,table,address,access"},
      {MapKind::RemoteIo, "SUPPLY_OUT_1,coil,0,out,TRUE", "line 1: a safe value is for an input (in)"},
      {MapKind::RemoteIo, "MANUAL_REQUEST,discrete,0,in,MAYBE", "line 1: safe value 'MAYBE'"},
      {MapKind::RemoteIo, "RUNS_LEFT,input,0,in,40000", "line 1: safe value '40000'"},
      {MapKind::RemoteIo, "MANUAL_REQUEST,discrete,0,in,,256", "line 1: unit '256' is not a number from 0 to 255"},
      {MapKind::RemoteIo, "MANUAL_REQUEST,discrete,0,in,,1,x", "expected variable,table,address,access[,safe[,unit]]"},
      {MapKind::RemoteIo, "AUTO_MODE,discrete,0,in,,2\nMANUAL_REQUEST,discrete,0,in,FALSE,2", "line 2: discrete 0 overlaps AUTO_MODE"},
      // The alarms' entries.
      {MapKind::Server, "ack:NO_SUCH,coil,100,rw", "line 1: unknown alarm 'NO_SUCH' (MISSED_RUN, "},
      {MapKind::Server, "active:all,discrete,100,ro", "line 1: unknown alarm 'all'"},  // only ack has all
      {MapKind::Server, "ack:MISSED_RUN,coil,100,ro", "line 1: ack:MISSED_RUN is an rw coil"},
      {MapKind::Server, "ack:all,holding,100,rw", "line 1: ack:all is an rw coil"},
      {MapKind::Server, "unacked:CYCLE_LATE,coil,3,rw", "line 1: unacked:CYCLE_LATE is an ro discrete input or coil"},
      {MapKind::Server, "active:CYCLE_LATE,input,3,ro", "line 1: active:CYCLE_LATE is an ro discrete input or coil"},
      {MapKind::RemoteIo, "active:CYCLE_LATE,discrete,0,in", "line 1: active:CYCLE_LATE: an alarm's entry is for the server's map"},
      {MapKind::Server, "active:MISSED_RUN,discrete,5,ro\nAUTO_MODE,discrete,5,ro",
       "line 2: discrete 5 overlaps active:MISSED_RUN at 5 (line 1)"},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so a message left by an earlier row cannot satisfy the search below.
    std::string error;
    EXPECT_FALSE(ModbusMap::parse(c.text, catalog(), c.kind, &error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n  got: " << error;
  }
}

// Checks lookup by table and address, then that format gives text which parses back to a map with
// the same text. Comparing text with text covers whatever columns format prints, without a
// field-by-field comparison.
TEST(ModbusMap, TablesKeepTheirOwnAddressesAndFormatReadsBack) {
  std::string error;
  // Coil 0, discrete input 0, holding 0 and input 0 are four different places.
  const std::optional<ModbusMap> map = ModbusMap::parse(
      "variable,table,address,access\nMANUAL_REQUEST,coil,0,rw\nAUTO_MODE,discrete,0,ro\n"
      "RUN_TIME,holding,0,rw\nclock_seconds,input,0,ro\n",
      catalog(), MapKind::Server, &error);
  ASSERT_TRUE(map) << error;
  ASSERT_EQ(map->entries().size(), 4u);
  // RUN_TIME starts at holding 0 and is two registers wide, so address 1 must find the same entry:
  // find accepts an address inside the span, not just the first.
  EXPECT_EQ(map->find(Table::HoldingRegister, 1)->variable->name, "RUN_TIME");
  // Input 3 is the last of the four registers from 0, and 4 is the first one past them. The map
  // text spells the name in lower case; the entry carries the catalog's spelling.
  EXPECT_EQ(map->find(Table::InputRegister, 3)->variable->name, "CLOCK_SECONDS");
  EXPECT_EQ(map->find(Table::InputRegister, 4), nullptr);
  EXPECT_EQ(map->find(Table::Coil, 1), nullptr);
  const std::optional<ModbusMap> again = ModbusMap::parse(map->format(), catalog(), MapKind::Server, &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->format(), map->format());
  // The built-in maps must be expressible as map files too. Each is parsed back under its own
  // kind, because the server's access words are refused in a remote I/O map and the other way
  // round.
  for (const ModbusMap& builtIn : {ModbusMap::defaultServerMap(catalog()), ModbusMap::defaultRemoteIoMap(catalog())}) {
    const std::optional<ModbusMap> parsed = ModbusMap::parse(builtIn.format(), catalog(), builtIn.kind(), &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->format(), builtIn.format());
  }
  // One entry for "acknowledge all" and three for each alarm (acknowledge, active,
  // unacknowledged); the other 13 do not depend on the alarm table. With seven alarms the sum
  // would be 13 + 1 + 21 = 35.
  EXPECT_EQ(ModbusMap::defaultServerMap(catalog()).entries().size(), 13u + 1 + 3 * std::size(history::kAlarms));
}

// The built-in map's alarm blocks follow the alarm table: "acknowledge all" at coil 100, then
// alarm n's coil at 101 + n, its active bit at discrete input 101 + n, its unacknowledged bit
// at 201 + n; a map file names them in any case and prints them as ack:NAME.
TEST(ModbusMap, TheAlarmEntriesFollowTheAlarmTable) {
  const ModbusMap map = ModbusMap::defaultServerMap(catalog());
  const MapEntry* all = map.find(Table::Coil, 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(entryName(*all), "ack:all");
  // The name without its "ack:" prefix, where entryName keeps it.
  EXPECT_EQ(acknowledgedName(*all), "all");
  for (std::size_t n = 0; n < std::size(history::kAlarms); ++n) {
    const std::string name(history::kAlarms[n].name);
    const auto at = static_cast<uint16_t>(n);
    // For n = 2 this gives coil 103, discrete input 103 and discrete input 203. Coil and input may
    // share a number because the tables are separate. An alarm's position in kAlarms thus fixes
    // its addresses: inserting one in the middle moves those of the alarms after it.
    for (auto [table, address, bit, prefix] :
         {std::tuple{Table::Coil, uint16_t(101 + at), AlarmBit::Acknowledge, "ack:"},
          std::tuple{Table::DiscreteInput, uint16_t(101 + at), AlarmBit::Active, "active:"},
          std::tuple{Table::DiscreteInput, uint16_t(201 + at), AlarmBit::Unacknowledged, "unacked:"}}) {
      const MapEntry* e = map.find(table, address);
      ASSERT_TRUE(e) << tableName(table) << " " << address;
      // An alarm's entry has no variable, so code that walks the entries must check this pointer
      // before using it. The alarm is identified by its index in kAlarms together with the bit.
      EXPECT_EQ(e->variable, nullptr);
      EXPECT_EQ(e->alarmBit, bit);
      EXPECT_EQ(e->alarm, n);
      EXPECT_EQ(entryName(*e), prefix + name);
      EXPECT_EQ(e->access, bit == AlarmBit::Acknowledge ? Access::ReadWrite : Access::ReadOnly);
    }
  }
  // The acknowledge coils end with the alarm table; the address right after the last alarm is
  // unmapped.
  EXPECT_EQ(map.find(Table::Coil, static_cast<uint16_t>(101 + std::size(history::kAlarms))), nullptr);
  std::string error;
  // Prefix and alarm name are both given in mixed case here, and the names read back below are in
  // the alarm table's own spelling. The second line also shows that a state bit may sit in a coil
  // as long as it is read-only.
  const std::optional<ModbusMap> file =
      ModbusMap::parse("ACK:io_link_down,coil,7,rw\nUnacked:Io_Link_Down,coil,8,ro\n", catalog(), MapKind::Server, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(entryName(*file->find(Table::Coil, 7)), "ack:IO_LINK_DOWN");
  EXPECT_EQ(acknowledgedName(*file->find(Table::Coil, 7)), "IO_LINK_DOWN");
  EXPECT_EQ(file->find(Table::Coil, 8)->alarmBit, AlarmBit::Unacknowledged);
}

// Covers the two optional columns of a remote I/O map, then how that map changes the built-in
// server map when it is passed along.
TEST(ModbusMap, RemoteInputsCarrySafeValuesAndUnitsAndTheDeviceOwnsItsInputs) {
  std::string error;
  // The same address on two units of a gateway is two places.
  const std::optional<ModbusMap> io = ModbusMap::parse(
      "variable,table,address,access,safe,unit\nMANUAL_REQUEST,discrete,0,in,FALSE,3\nAUTO_MODE,discrete,0,in,,4\n"
      "RUNS_LEFT,input,0,in,7\nSUPPLY_OUT_1,coil,0,out\n",
      catalog(), MapKind::RemoteIo, &error);
  ASSERT_TRUE(io) << error;
  // Refers into the map held by io, and the indexes below rely on the entries keeping the order of
  // the file's lines.
  const std::vector<MapEntry>& e = io->entries();
  ASSERT_EQ(e.size(), 4u);
  // Both optionals are dereferenced below, so the test has to stop here if either is empty.
  ASSERT_TRUE(e[0].safe && e[0].unit);
  EXPECT_EQ(formatValue(IecType::BOOL, *e[0].safe), "FALSE");
  EXPECT_EQ(*e[0].unit, 3);
  EXPECT_FALSE(e[1].safe);  // released while the link is down
  EXPECT_EQ(*e[1].unit, 4);
  EXPECT_EQ(formatValue(IecType::INT, *e[2].safe), "7");
  EXPECT_FALSE(e[3].unit);  // --modbus-io-unit
  // The second entry has a unit but no safe value, so format must keep the empty column between
  // them; otherwise the 4 would be read back as a safe value.
  const std::optional<ModbusMap> again = ModbusMap::parse(io->format(), catalog(), MapKind::RemoteIo, &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->format(), io->format());
  // The built-in server map leaves what the remote I/O map reads in read-only, the rest as it is.
  const ModbusMap server = ModbusMap::defaultServerMap(catalog(), &*io);
  // The entry stays at its address so that clients can still read it; just the access is lowered.
  // Without a remote I/O map the same coil is writable, as the check after next shows.
  EXPECT_EQ(server.find(Table::Coil, 0)->variable->name, "MANUAL_REQUEST");
  EXPECT_EQ(server.find(Table::Coil, 0)->access, Access::ReadOnly);
  EXPECT_EQ(ModbusMap::defaultServerMap(catalog()).find(Table::Coil, 0)->access, Access::ReadWrite);
  const ModbusMap builtIn = ModbusMap::defaultRemoteIoMap(catalog());
  // The built-in remote I/O map reads MANUAL_REQUEST in as well, so the two defaults used together
  // also leave coil 0 read-only.
  EXPECT_EQ(ModbusMap::defaultServerMap(catalog(), &builtIn).find(Table::Coil, 0)->access, Access::ReadOnly);
}

// Converts values to registers and back, then feeds in words that do not fit an 8-bit type: 0x0080
// is 128, above SINT's 127, and 0xFF7F is -129, below its -128. Such words must give no value
// instead of a truncated one.
TEST(ModbusRegisters, WordsAreMostSignificantFirstAndCheckedAgainstTheType) {
  struct Case {
    IecType type;
    const char* value;
    // In address order, the most significant word first.
    std::vector<uint16_t> words;
  };
  // Signed types are sign-extended to the full register, so SINT -3 is 0xFFFD, while USINT 200 is
  // zero-extended to 0x00C8. TIME travels as signed 32-bit milliseconds: 65 s 536 ms is 65536,
  // hence the words 1 and 0, and -1.5 s is -1500, or 0xFFFFFA24.
  const Case cases[] = {
      {IecType::INT, "-3", {0xFFFD}},
      {IecType::SINT, "-3", {0xFFFD}},
      {IecType::USINT, "200", {0x00C8}},
      {IecType::WORD, "16#BEEF", {0xBEEF}},
      {IecType::DWORD, "16#12345678", {0x1234, 0x5678}},
      {IecType::DINT, "-2", {0xFFFF, 0xFFFE}},
      {IecType::LWORD, "16#0102030405060708", {0x0102, 0x0304, 0x0506, 0x0708}},
      {IecType::LINT, "-1", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
      {IecType::TIME, "T#65s536ms", {0x0001, 0x0000}},
      {IecType::TIME, "T#-1.5s", {0xFFFF, 0xFA24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const ParsedValue parsed = parseValue(c.type, c.value);
    ASSERT_TRUE(parsed.value) << parsed.error;
    // Must hold before the conversion: toRegisters gets a bare pointer without a length, and the
    // buffer is sized from the expected words, not from the type.
    ASSERT_EQ(registerWidth(c.type), c.words.size());
    std::vector<uint16_t> words(c.words.size());
    toRegisters(c.type, *parsed.value, words.data());
    EXPECT_EQ(words, c.words);
    const std::optional<Value> back = fromRegisters(c.type, c.words.data());
    ASSERT_TRUE(back);
    EXPECT_EQ(formatValue(c.type, *back), formatValue(c.type, *parsed.value));
  }
  // A register wider than the 8-bit types.
  for (auto [type, word] : {std::pair{IecType::SINT, uint16_t{0x0080}}, std::pair{IecType::SINT, uint16_t{0xFF7F}},
                            std::pair{IecType::USINT, uint16_t{0x0100}}, std::pair{IecType::BYTE, uint16_t{0xFFFF}}})
    EXPECT_FALSE(fromRegisters(type, &word)) << typeName(type) << " " << word;
  // Width 0 marks a type without a register form.
  EXPECT_EQ(registerWidth(IecType::REAL), 0u);
  EXPECT_EQ(registerWidth(IecType::STRING), 0u);
}

TEST(AddressFilter, BlocksAndSingleAddressesOfBothFamiliesAndNames) {
  // Dereferences the parse result unchecked, so it is for literals known to be valid addresses.
  auto ip = [](const char* text) { return *IpAddress::parse(text); };
  AddressFilter filter;
  EXPECT_TRUE(filter.allows(ip("8.8.8.8")));  // empty: everyone
  std::string error;
  for (const char* block : {"192.168.10.0/24", "10.0.0.7", "fd00:1::/64", "::1/128", "localhost"})
    ASSERT_TRUE(filter.add(block, &error)) << block << ": " << error;
  for (auto [address, allowed] : {std::pair{"192.168.10.1", true}, std::pair{"192.168.10.255", true},
                                  std::pair{"192.168.11.1", false}, std::pair{"10.0.0.7", true},
                                  std::pair{"10.0.0.8", false}, std::pair{"127.0.0.1", true},  // localhost
                                  std::pair{"127.0.0.2", false}, std::pair{"fd00:1::9", true},
                                  std::pair{"fd00:2::9", false}, std::pair{"::1", true}, std::pair{"::2", false},
                                  // An IPv4 client as a dual-stack socket reports it.
                                  std::pair{"::ffff:192.168.10.3", true}, std::pair{"::ffff:10.0.0.8", false}})
    EXPECT_EQ(filter.allows(ip(address)), allowed) << address;
  for (const char* bad : {"10.0.0.0/33", "10.0.0/8", "10.0.0.256", "10.1.0.0/8", "any_host", "10.0.0.0/", "1.2.3.4.5",
                          "127.0.0.01", "0x7f.1", "fd00::/129", "fd00::1/64", "no-such-host.invalid"})
    EXPECT_FALSE(filter.add(bad, &error)) << bad;
  EXPECT_TRUE(filter.add("10.1.2.3/8", &error) == false && error.find("the block is 10.0.0.0/8") != std::string::npos)
      << error;
  // A separate filter, so that the result depends on the /0 block alone and not on the blocks
  // added above.
  AddressFilter all;
  ASSERT_TRUE(all.add("0.0.0.0/0", &error));
  EXPECT_TRUE(all.allows(ip("203.0.113.9")));
  EXPECT_FALSE(all.allows(ip("2001:db8::1")));  // an IPv4 block takes no IPv6 client
}

}  // namespace
}  // namespace host::modbus
