// One request of one client, checked against the map and answered (see request_handler.h).
// The checks follow the order a Modbus server applies them: function code, then quantity
// (ILLEGAL DATA VALUE), then addresses (ILLEGAL DATA ADDRESS), then the values themselves.
#include "host/modbus/request_handler.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "host/trace/momentary_command.h"

namespace host::modbus {
namespace {

enum Function : uint8_t {
  kReadCoils = 0x01,
  kReadDiscreteInputs = 0x02,
  kReadHoldingRegisters = 0x03,
  kReadInputRegisters = 0x04,
  kWriteSingleCoil = 0x05,
  kWriteSingleRegister = 0x06,
  kWriteMultipleCoils = 0x0F,
  kWriteMultipleRegisters = 0x10,
};

struct Span {
  unsigned start = 0, count = 0;
};

Span spanOf(const ModbusMap& map, Table table) {
  unsigned lo = 65536, hi = 0;
  for (const MapEntry& e : map.entries()) {
    if (e.table != table) continue;
    lo = std::min<unsigned>(lo, e.address);
    hi = std::max<unsigned>(hi, e.address + e.width);
  }
  return lo < hi ? Span{lo, hi - lo} : Span{};
}

// A push-button input is pressed, not forced: TRUE starts or renews a pulse of
// MomentaryCommands::kModbusPulse, FALSE lets go, and the host ends the pulse itself.
bool pressed(const Variable& v, const Value& value) {
  MomentaryCommands* momentary = MomentaryCommands::running();
  if (!momentary || !momentary->pressable(v.name)) return false;
  if (value.bytes[0] != 0) momentary->press(v, MomentaryCommands::kModbusPulse);
  else momentary->letGo(v);
  return true;
}

Value boolValue(bool on) {
  Value v;
  v.bytes[0] = on ? 1 : 0;
  return v;
}

// The PDU length a request of an offered function has (`pdu` holds at least the function
// code and, for the multiple writes, the byte count); 0 for a function not offered.
int expectedPduLength(const uint8_t* pdu, int pduLength) {
  switch (pdu[0]) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
    case kWriteSingleCoil:
    case kWriteSingleRegister: return 5;
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters: return pduLength < 6 ? 6 : 6 + pdu[5];
    default: return 0;
  }
}

// Data of an unknown function that is itself a whole Modbus TCP request (protocol id 0, a
// length that covers exactly the rest): a request smuggled past a filter that reads only the
// outer function code.
bool hidesRequest(const uint8_t* data, int size) {
  return size >= 8 && data[2] == 0 && data[3] == 0 && (data[4] << 8 | data[5]) == size - 6;
}

std::string hex(uint8_t byte) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string("0x") + digits[byte >> 4] + digits[byte & 15];
}

}  // namespace

RequestHandler::RequestHandler(const ModbusMap& map, const LiveValues& values, const Force& force, Alarms alarms,
                               Refuse refuse)
    : map_(map), values_(values), force_(force), alarms_(std::move(alarms)), refuse_(std::move(refuse)) {
  const Span coils = spanOf(map, Table::Coil), discrete = spanOf(map, Table::DiscreteInput),
             holding = spanOf(map, Table::HoldingRegister), input = spanOf(map, Table::InputRegister);
  image_ = modbus_mapping_new_start_address(coils.start, coils.count, discrete.start, discrete.count, holding.start,
                                            holding.count, input.start, input.count);
}

RequestHandler::~RequestHandler() {
  if (image_) modbus_mapping_free(image_);
}

RequestHandler::Outcome RequestHandler::answer(modbus_t* context, const uint8_t* request, int length) {
  const int header = modbus_get_header_length(context);
  const uint8_t* pdu = request + header;
  const int pduLength = length - header;
  auto word = [&](int at) { return static_cast<uint16_t>(pdu[at] << 8 | pdu[at + 1]); };
  auto close = [](std::string reason) { return Outcome{Outcome::Kind::Close, 0, std::move(reason), 0}; };
  const uint8_t function = pdu[0];
  // An exception answer carries the code | 0x80: a code that has that bit already has no answer.
  if (function >= 0x80) return close("function code " + hex(function) + " (0x80 and above are answers, not requests)");
  const int expected = expectedPduLength(pdu, pduLength);
  if (expected == 0 && hidesRequest(pdu + 1, pduLength - 1))
    return close("a request hidden in the data of function " + hex(function));
  if (expected != 0 && pduLength != expected)
    return close("function " + hex(function) + " with " + std::to_string(pduLength) + " bytes of PDU, not " +
                 std::to_string(expected));
  int code = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
  if (!image_) {
    code = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
  } else if (expected == 0) {
    code = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
  } else {
    const uint16_t address = word(1), quantity = word(3);
    switch (function) {
      case kReadCoils:
      case kReadDiscreteInputs:
        code = quantity < 1 || quantity > MODBUS_MAX_READ_BITS
                   ? MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE
                   : readTable(function == kReadCoils ? Table::Coil : Table::DiscreteInput, address, quantity);
        break;
      case kReadHoldingRegisters:
      case kReadInputRegisters:
        code = quantity < 1 || quantity > MODBUS_MAX_READ_REGISTERS
                   ? MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE
                   : readTable(function == kReadHoldingRegisters ? Table::HoldingRegister : Table::InputRegister,
                               address, quantity);
        break;
      case kWriteSingleCoil:
        // The value field is 0xFF00 (on) or 0x0000 (off), nothing else.
        code = quantity != 0xFF00 && quantity != 0x0000 ? MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE
                                                        : writeBits(pdu, address, 1, true);
        break;
      case kWriteSingleRegister: code = writeRegisters(pdu, address, 1, true); break;
      case kWriteMultipleCoils:
        code = quantity < 1 || quantity > MODBUS_MAX_WRITE_BITS || pdu[5] != (quantity + 7) / 8
                   ? MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE
                   : writeBits(pdu, address, quantity, false);
        break;
      case kWriteMultipleRegisters:
        code = quantity < 1 || quantity > MODBUS_MAX_WRITE_REGISTERS || pdu[5] != quantity * 2
                   ? MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE
                   : writeRegisters(pdu, address, quantity, false);
        break;
    }
  }
  const int sent = code != 0 ? modbus_reply_exception(context, request, static_cast<unsigned>(code))
                             : modbus_reply(context, request, length, image_);
  if (sent < 0) return Outcome{Outcome::Kind::SendFailed, code, {}, errno};
  return Outcome{Outcome::Kind::Answered, code, {}, 0};
}

void RequestHandler::forceAndAwait(const std::vector<std::pair<const MapEntry*, Value>>& writes) {
  uint64_t version = values_.version();
  for (const auto& [e, value] : writes) {
    if (!pressed(*e->variable, value)) force_(*e->variable, value);
  }
  // A force is applied between two buffers, so the second buffer after it shows it at the
  // latest; the answer waits for that (or a second at most), and a read that follows the
  // answer sees the write. Only this connection waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int buffers = 0; buffers < 3 && std::chrono::steady_clock::now() < deadline; ++buffers) {
    bool shown = true;
    for (const auto& [e, value] : writes) shown = shown && values_.value(e->variable->index) == value;
    if (shown) return;
    const uint64_t seen = values_.waitNewer(version, deadline);
    if (seen == version) return;  // the deadline, or the run ends
    version = seen;
  }
}

int RequestHandler::readTable(Table table, uint16_t address, uint16_t count) {
  if (uint32_t(address) + count > 65536u) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
  std::vector<const MapEntry*> touched;
  for (uint32_t a = address; a < uint32_t(address) + count; ++a) {
    const MapEntry* e = map_.find(table, static_cast<uint16_t>(a));
    if (!e) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    if (touched.empty() || touched.back() != e) touched.push_back(e);
  }
  const LiveValues::Snapshot snapshot = values_.snapshot();
  std::optional<std::vector<history::AlarmRecord>> alarms;  // taken once, by the first state bit read
  for (const MapEntry* e : touched) {
    if (e->alarmBit != AlarmBit::None) {
      bool on = false;  // an acknowledge coil reads 0
      if (e->alarmBit != AlarmBit::Acknowledge) {
        if (!alarms && alarms_.states) alarms = alarms_.states();
        if (!alarms || e->alarm >= alarms->size()) return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
        const history::AlarmState state = (*alarms)[e->alarm].state;
        on = e->alarmBit == AlarmBit::Active
                 ? state == history::AlarmState::ActiveUnacked || state == history::AlarmState::ActiveAcked
                 : state == history::AlarmState::ActiveUnacked || state == history::AlarmState::ClearedUnacked;
      }
      if (table == Table::Coil) image_->tab_bits[e->address - image_->start_bits] = on ? 1 : 0;
      else image_->tab_input_bits[e->address - image_->start_input_bits] = on ? 1 : 0;
      continue;
    }
    auto it = snapshot.values.find(e->variable->index);
    if (it == snapshot.values.end()) return MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;  // no buffer has shown it yet
    const Value& value = it->second;
    // Only the requested addresses of an entry are filled; a read may cover part of a value.
    const uint32_t from = std::max<uint32_t>(address, e->address);
    const uint32_t to = std::min<uint32_t>(uint32_t(address) + count, uint32_t(e->address) + e->width);
    switch (table) {
      case Table::Coil: image_->tab_bits[from - image_->start_bits] = value.bytes[0] ? 1 : 0; break;
      case Table::DiscreteInput: image_->tab_input_bits[from - image_->start_input_bits] = value.bytes[0] ? 1 : 0; break;
      case Table::HoldingRegister:
      case Table::InputRegister: {
        uint16_t words[4];
        toRegisters(e->variable->type, value, words);
        uint16_t* tab = table == Table::HoldingRegister ? image_->tab_registers : image_->tab_input_registers;
        const unsigned start = table == Table::HoldingRegister ? image_->start_registers : image_->start_input_registers;
        for (uint32_t a = from; a < to; ++a) tab[a - start] = words[a - e->address];
        break;
      }
    }
  }
  return 0;
}

namespace {
// Why a write at an address is refused: nothing there, an entry the client may only read, or
// a value the write would cut (it starts or ends inside the entry).
std::string_view addressRefusal(const MapEntry* e) {
  if (!e) return "nothing mapped at this address";
  if (e->access != Access::ReadWrite) return "read-only";
  return "the write starts or ends inside the value";
}
}  // namespace

int RequestHandler::refuse(int exception, Table table, uint32_t address, const MapEntry* entry,
                           std::string_view value, std::string_view reason) {
  if (!refuse_) return exception;
  refuse_(entry ? entryName(*entry) : std::string(tableName(table)) + " " + std::to_string(address), value, reason);
  return exception;
}

int RequestHandler::writeBits(const uint8_t* pdu, uint16_t address, uint16_t count, bool single) {
  if (uint32_t(address) + count > 65536u) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
  std::vector<std::pair<const MapEntry*, Value>> values;
  std::vector<const MapEntry*> acknowledged;  // the acknowledge coils written 1 (0 does nothing)
  bool acknowledging = false;
  for (uint16_t i = 0; i < count; ++i) {
    const MapEntry* e = map_.find(Table::Coil, static_cast<uint16_t>(address + i));
    const bool on = single ? pdu[3] == 0xFF : (pdu[6 + i / 8] >> (i % 8) & 1) != 0;
    if (!e || e->access != Access::ReadWrite)
      return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, Table::Coil, address + i, e, on ? "TRUE" : "FALSE",
                    addressRefusal(e));
    if (e->alarmBit == AlarmBit::Acknowledge) {
      acknowledging = true;
      if (on) acknowledged.push_back(e);
    } else {
      values.emplace_back(e, boolValue(on));
    }
  }
  // Without alarms a write to an acknowledge coil is refused whole, before anything is forced.
  if (acknowledging && !alarms_.acknowledge) return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
  if (!values.empty()) forceAndAwait(values);
  // Each acknowledgement as the console's `ack`: audited with the client, and told when refused.
  bool refused = false;
  for (const MapEntry* e : acknowledged) refused = !alarms_.acknowledge(acknowledgedName(*e)) || refused;
  return refused ? MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE : 0;
}

int RequestHandler::writeRegisters(const uint8_t* pdu, uint16_t address, uint16_t count, bool single) {
  if (uint32_t(address) + count > 65536u) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
  const uint8_t* data = pdu + (single ? 3 : 6);
  std::vector<std::pair<const MapEntry*, Value>> writes;
  for (uint32_t a = address; a < uint32_t(address) + count;) {
    const MapEntry* e = map_.find(Table::HoldingRegister, static_cast<uint16_t>(a));
    // A value is written whole or not at all: a write may not start or end inside it.
    if (!e || e->access != Access::ReadWrite || e->address != a || a + e->width > uint32_t(address) + count)
      return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, Table::HoldingRegister, a, e, "", addressRefusal(e));
    uint16_t words[4];
    for (uint16_t i = 0; i < e->width; ++i) {
      const uint32_t at = (a - address + i) * 2;
      words[i] = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    }
    std::optional<Value> value = fromRegisters(e->variable->type, words);
    if (!value)
      return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, Table::HoldingRegister, a, e, "",
                    "a value out of the variable's range");
    writes.emplace_back(e, *value);
    a += e->width;
  }
  forceAndAwait(writes);
  return 0;
}

}  // namespace host::modbus
