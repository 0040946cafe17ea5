// What the server answers to one Modbus request (one MBAP frame, see mbap_frame.h): which
// mapped variables a read or a write touches, the exception when it may not (unknown function,
// bad quantity, unknown or read-only address, a value out of the type's range, no trace buffer
// yet, no alarms), the forces and acknowledgements of a write, and the requests that end the connection instead (a PDU whose
// length disagrees with its function, a function code of 0x80 and above, a request hidden in
// the data of an unknown function). libmodbus frames the answer (modbus_reply,
// modbus_reply_exception).
//
// Threads: one RequestHandler per client connection, used only by that connection's thread.
// It holds the connection's own register image; the values come from LiveValues::snapshot().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <modbus/modbus.h>

#include "host/history/history_records.h"
#include "host/modbus/modbus_map.h"
#include "host/trace/live_values.h"

namespace host::modbus {

class RequestHandler {
 public:
  using Force = std::function<void(const Variable& variable, const Value& value)>;
  // The alarms behind the map's alarm entries. Either empty: there are none (the host runs
  // without a history), and a request that needs them is answered SERVER DEVICE FAILURE.
  struct Alarms {
    std::function<std::vector<history::AlarmRecord>()> states;  // every alarm, in the order of kAlarms
    std::function<bool(std::string_view alarm)> acknowledge;     // an alarm or "all"; false: refused
  };
  // A write this handler refused, for the audit: what it aimed at (the variable, or the table
  // and address when nothing writable is mapped there), the value when it could be read, why.
  using Refuse = std::function<void(std::string_view target, std::string_view value, std::string_view reason)>;

  RequestHandler(const ModbusMap& map, const LiveValues& values, const Force& force, Alarms alarms = {},
                 Refuse refuse = {});
  ~RequestHandler();
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  struct Outcome {
    enum class Kind : uint8_t {
      Answered,    // a normal answer, or the exception in `exception`
      SendFailed,  // the answer could not be sent (errno tells why)
      Close,       // nothing answered: the connection ends, for `reason`
    };
    Kind kind = Kind::Answered;
    int exception = 0;
    std::string reason;  // Close
    int error = 0;       // SendFailed: the errno of the send
  };

  // Answers one complete request (`length` bytes: the MBAP header and its PDU) on `context`.
  Outcome answer(modbus_t* context, const uint8_t* request, int length);

 private:
  int readTable(Table table, uint16_t address, uint16_t count);
  int writeBits(const uint8_t* pdu, uint16_t address, uint16_t count, bool single);
  int writeRegisters(const uint8_t* pdu, uint16_t address, uint16_t count, bool single);
  // Tells the audit of a refused write (once per request) and returns `exception`.
  int refuse(int exception, Table table, uint32_t address, const MapEntry* entry, std::string_view value,
             std::string_view reason);

  // Forces the values and waits until a buffer shows them (bounded), so that the answer
  // comes after the write took effect.
  void forceAndAwait(const std::vector<std::pair<const MapEntry*, Value>>& writes);

  const ModbusMap& map_;
  const LiveValues& values_;
  const Force& force_;
  Alarms alarms_;
  Refuse refuse_;
  modbus_mapping_t* image_ = nullptr;  // spans each table's mapped addresses
};

}  // namespace host::modbus
