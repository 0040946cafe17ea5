// The Sparkplug B payloads of the edge node, as bytes for MQTT: the births, the deaths, the
// data by exception (live or historical) and the commands it reads. The protobuf messages of
// sparkplug_b.proto stay inside payload.cpp. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/module/value_codec.h"
#include "host/sparkplug/metric_map.h"

namespace host::sparkplug {

// One value of a metric at the cycle that produced it.
struct MetricSample {
  const Metric* metric;
  Value value;
  int64_t utcMs;  // the cycle's time stamp
};

// NDEATH: the bdSeq metric, no seq.
std::string nodeDeath(uint64_t bdSeq, int64_t nowMs);
// NBIRTH: seq 0, bdSeq and Node Control/Rebirth (false).
std::string nodeBirth(uint64_t bdSeq, int64_t nowMs);
// DBIRTH: every metric of the map with name, alias, datatype and value (is_null when no buffer
// has shown it yet). `values` in map order.
std::string deviceBirth(const MetricMap& map, const std::vector<std::optional<MetricSample>>& values, uint64_t seq,
                        int64_t nowMs);
// DDATA: the samples by alias, each with its own time stamp; `historical` marks them so.
std::string deviceData(const std::vector<MetricSample>& samples, bool historical, uint64_t seq, int64_t nowMs);
// DDEATH.
std::string deviceDeath(uint64_t seq, int64_t nowMs);

// NCMD: whether it asks for Node Control/Rebirth = true; nullopt when the payload does not
// decode.
std::optional<bool> rebirthRequested(std::string_view bytes);

// One write of a DCMD: the metric it names (null when none of the map's) and the value, or why
// it is refused.
struct MetricWrite {
  std::string label;  // the metric's name, or "alias N" when it came by alias only
  const Metric* metric = nullptr;
  std::optional<Value> value;
  std::string refusal;  // empty when value holds
};
// The writes of a DCMD, checked against the map: an unknown metric, a read-only one, or a
// value of another type or out of the variable's range is refused. nullopt when the payload
// does not decode.
std::optional<std::vector<MetricWrite>> deviceWrites(std::string_view bytes, const MetricMap& map);

}  // namespace host::sparkplug
