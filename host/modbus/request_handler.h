// What the server answers to one Modbus request: which mapped variables a read or a write
// touches, the exception when it may not (unknown function, bad quantity, unknown or read-only
// address, a value out of the type's range, no trace buffer yet), and the forces of a write.
// libmodbus frames the answer (modbus_reply, modbus_reply_exception).
//
// Threads: one RequestHandler per client connection, used only by that connection's thread.
// It holds the connection's own register image; the values come from LiveValues::snapshot().
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <modbus/modbus.h>

#include "host/modbus/modbus_map.h"
#include "host/trace/live_values.h"

namespace host::modbus {

class RequestHandler {
 public:
  using Force = std::function<void(const Variable& variable, const Value& value)>;

  RequestHandler(const ModbusMap& map, const LiveValues& values, const Force& force);
  ~RequestHandler();
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // Answers the request that modbus_receive() put into `request` on `context`. Returns the
  // exception code sent (0 for a normal answer); -1 when the answer could not be sent.
  int answer(modbus_t* context, const uint8_t* request, int length);

 private:
  int readTable(Table table, uint16_t address, uint16_t count);
  int writeBits(const uint8_t* pdu, uint16_t address, uint16_t count, bool single);
  int writeRegisters(const uint8_t* pdu, uint16_t address, uint16_t count, bool single);

  // Forces the values and waits until a buffer shows them (bounded), so that the answer
  // comes after the write took effect.
  void forceAndAwait(const std::vector<std::pair<const MapEntry*, Value>>& writes);

  const ModbusMap& map_;
  const LiveValues& values_;
  const Force& force_;
  modbus_mapping_t* image_ = nullptr;  // spans each table's mapped addresses
};

}  // namespace host::modbus
