// The Sparkplug B payloads (see payload.h), built and read with the code protoc generates from
// sparkplug_b.proto. Any thread.
#include "host/sparkplug/payload.h"

#include <cstring>

#include "host/sparkplug/sparkplug_b.pb.h"

namespace host::sparkplug {
namespace {

using ::orvante::sparkplug::wire::Payload;
using WireMetric = ::orvante::sparkplug::wire::Payload::Metric;

// Whatever is finer than a millisecond is cut off. Both parts carry the sign: -1 s and -500000000
// ns give -1500.
int64_t millisecondsOf(const Value& value) {
  const TimeValue t = timeOf(value);
  return int64_t{t.seconds} * 1000 + t.nanoseconds / 1'000'000;
}

// Fills just the value field that fits the type. The caller sets the datatype, which must come
// from the same dataTypeOf() for the receiver to read the right field.
void setValue(WireMetric* out, IecType type, const Value& value) {
  switch (dataTypeOf(type)) {
    case DataType::Boolean: out->set_boolean_value(value.bytes[0] != 0); break;
    case DataType::Int8:
    case DataType::Int16:
    case DataType::Int32:
      // Small signed types are widened to 32 bits with their sign before the cast, so an INT of -5
      // travels as 4294967291. valueFor() turns it back through int32_t.
      out->set_int_value(static_cast<uint32_t>(static_cast<int32_t>(integerOf(type, value))));
      break;
    case DataType::UInt8:
    case DataType::UInt16: out->set_int_value(static_cast<uint32_t>(integerOf(type, value))); break;
    // UInt32 goes in long_value, as the reference host applications encode and decode it
    // (commands are read from either field).
    case DataType::UInt32:
    case DataType::UInt64: out->set_long_value(static_cast<uint64_t>(integerOf(type, value))); break;
    case DataType::Int64:
      // LINT passes its integer on, while TIME and TOD are first converted to milliseconds.
      out->set_long_value(static_cast<uint64_t>(isTimeLike(type) ? millisecondsOf(value) : integerOf(type, value)));
      break;
    case DataType::DateTime: out->set_long_value(static_cast<uint64_t>(millisecondsOf(value))); break;
    case DataType::Float: {
      float f;
      std::memcpy(&f, value.bytes.data(), sizeof f);
      out->set_float_value(f);
      break;
    }
    case DataType::Double: {
      double d;
      std::memcpy(&d, value.bytes.data(), sizeof d);
      out->set_double_value(d);
      break;
    }
    case DataType::String:
      // Byte 0 holds the length and the text starts at byte 1. The length is capped at
      // kStringCapacity so that a larger one cannot read past the text.
      out->set_string_value(std::string(reinterpret_cast<const char*>(value.bytes.data() + 1),
                                        std::min<std::size_t>(value.bytes[0], kStringCapacity)));
      break;
  }
}

// The value a command's metric carries for a variable of `type`, or why not.
std::optional<Value> valueFor(const WireMetric& in, IecType type, std::string* why) {
  const DataType dt = dataTypeOf(type);
  auto fromText = [&](const std::string& text) -> std::optional<Value> {
    // Text goes through the same parser for strings and integers, and the parser's own error
    // becomes the reason for the refusal.
    ParsedValue p = parseValue(type, text);
    if (!p.value) *why = p.error;
    return p.value;
  };
  if (dt == DataType::Boolean) {
    if (in.has_boolean_value()) return valueOfInteger(IecType::BOOL, in.boolean_value() ? 1 : 0);
    *why = "a Boolean value expected";
    return std::nullopt;
  }
  if (dt == DataType::String) {
    if (in.has_string_value()) return fromText("'" + in.string_value() + "'");
    *why = "a String value expected";
    return std::nullopt;
  }
  if (dt == DataType::Float || dt == DataType::Double) {
    // Either floating-point field serves for REAL and LREAL. The value passes through a double,
    // which holds each float exactly, and is narrowed only for a REAL.
    double d = 0;
    if (in.has_float_value()) d = in.float_value();
    else if (in.has_double_value()) d = in.double_value();
    else {
      *why = "a Float or Double value expected";
      return std::nullopt;
    }
    Value v;
    if (dt == DataType::Float) {
      const float f = static_cast<float>(d);
      std::memcpy(v.bytes.data(), &f, sizeof f);
    } else {
      std::memcpy(v.bytes.data(), &d, sizeof d);
    }
    return v;
  }
  // Integers, times and dates: a signed type reads the field's bits as two's complement.
  const bool isSigned = dt == DataType::Int8 || dt == DataType::Int16 || dt == DataType::Int32 || dt == DataType::Int64 ||
                        dt == DataType::DateTime;
  std::string number;
  // The field that is present sets the width, and the command's own datatype is not consulted. An
  // int_value of 4294967291 becomes -5 for an INT and stays 4294967291 for a UINT.
  if (in.has_int_value()) number = isSigned ? std::to_string(static_cast<int32_t>(in.int_value())) : std::to_string(in.int_value());
  else if (in.has_long_value()) number = isSigned ? std::to_string(static_cast<int64_t>(in.long_value())) : std::to_string(in.long_value());
  else {
    *why = "an integer value expected";
    return std::nullopt;
  }
  if (isTimeLike(type)) {
    const int64_t ms = std::stoll(number);
    // The seconds must fit in 32 bits, so the largest accepted value is 2147483647000 ms. Without
    // this test the cast below would cut off the high bits.
    if (ms < int64_t{INT32_MIN} * 1000 || ms > int64_t{INT32_MAX} * 1000) {
      *why = "out of range";
      return std::nullopt;
    }
    // Division and remainder both round toward zero, so the two parts share a sign: -1500 ms
    // becomes -1 s and -500000000 ns, the form millisecondsOf() reads back.
    return valueOfTime(TimeValue{static_cast<int32_t>(ms / 1000), static_cast<int32_t>(ms % 1000 * 1'000'000)});
  }
  return fromText(number);
}

std::string serialized(const Payload& p) {
  std::string bytes;
  p.SerializeToString(&bytes);
  return bytes;
}

Payload stamped(int64_t nowMs) {
  Payload p;
  p.set_timestamp(static_cast<uint64_t>(nowMs));
  return p;
}

// Shared by the birth and the death, because a host matches the two by this number. It has no
// alias and is known by name only.
void addBdSeq(Payload* p, uint64_t bdSeq, int64_t nowMs) {
  WireMetric* m = p->add_metrics();
  m->set_name(std::string(kBdSeqMetric));
  m->set_timestamp(static_cast<uint64_t>(nowMs));
  m->set_datatype(static_cast<uint32_t>(DataType::Int64));
  m->set_long_value(bdSeq);
}

}  // namespace

// The caller must pass the bdSeq of the birth this death belongs to, or a host cannot tell which
// session ended.
std::string nodeDeath(uint64_t bdSeq, int64_t nowMs) {
  Payload p = stamped(nowMs);
  addBdSeq(&p, bdSeq, nowMs);
  return serialized(p);
}

std::string nodeBirth(uint64_t bdSeq, int64_t nowMs) {
  Payload p = stamped(nowMs);
  // A node birth restarts the sequence at 0, and the caller passes the numbers for the messages
  // that follow.
  p.set_seq(0);
  addBdSeq(&p, bdSeq, nowMs);
  WireMetric* rebirth = p.add_metrics();
  rebirth->set_name(std::string(kRebirthMetric));
  rebirth->set_alias(kRebirthAlias);
  rebirth->set_timestamp(static_cast<uint64_t>(nowMs));
  rebirth->set_datatype(static_cast<uint32_t>(DataType::Boolean));
  rebirth->set_boolean_value(false);
  return serialized(p);
}

std::string deviceBirth(const MetricMap& map, const std::vector<std::optional<MetricSample>>& values, uint64_t seq,
                        int64_t nowMs) {
  Payload p = stamped(nowMs);
  p.set_seq(seq);
  // Walks the map rather than the values, so each metric is announced with its alias even before
  // it has a value. Later data messages depend on that, as they carry no names.
  for (std::size_t i = 0; i < map.metrics().size(); ++i) {
    const Metric& metric = map.metrics()[i];
    WireMetric* m = p.add_metrics();
    m->set_name(metric.variable->name);
    m->set_alias(metric.alias);
    m->set_datatype(static_cast<uint32_t>(metric.type));
    // A list shorter than the map counts as values not seen yet. A seen value keeps the time of
    // its cycle, and one not seen gets the time of the birth.
    if (i < values.size() && values[i]) {
      m->set_timestamp(static_cast<uint64_t>(values[i]->utcMs));
      setValue(m, metric.variable->type, values[i]->value);
    } else {
      m->set_timestamp(static_cast<uint64_t>(nowMs));
      m->set_is_null(true);
    }
  }
  return serialized(p);
}

// The same metric may occur several times, once for each change, and the samples go out in the
// order given.
std::string deviceData(const std::vector<MetricSample>& samples, bool historical, uint64_t seq, int64_t nowMs) {
  Payload p = stamped(nowMs);
  p.set_seq(seq);
  for (const MetricSample& s : samples) {
    WireMetric* m = p.add_metrics();
    m->set_alias(s.metric->alias);
    m->set_timestamp(static_cast<uint64_t>(s.utcMs));
    m->set_datatype(static_cast<uint32_t>(s.metric->type));
    // Set only when true, so live data leaves the field out.
    if (historical) m->set_is_historical(true);
    setValue(m, s.metric->variable->type, s.value);
  }
  return serialized(p);
}

std::string deviceDeath(uint64_t seq, int64_t nowMs) {
  Payload p = stamped(nowMs);
  p.set_seq(seq);
  return serialized(p);
}

std::optional<bool> rebirthRequested(std::string_view bytes) {
  Payload p;
  if (!p.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  for (const WireMetric& m : p.metrics()) {
    // A name takes precedence over an alias: a metric named otherwise is no rebirth request even
    // with alias 1. The alias counts only when there is no name.
    const bool named = m.has_name() ? m.name() == kRebirthMetric : m.has_alias() && m.alias() == kRebirthAlias;
    if (named && m.has_boolean_value() && m.boolean_value()) return true;
  }
  return false;
}

// Gives one entry for each metric of the command, in payload order. A refused entry does not hold
// back the others, so the caller has to look at each one.
std::optional<std::vector<MetricWrite>> deviceWrites(std::string_view bytes, const MetricMap& map) {
  Payload p;
  if (!p.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  std::vector<MetricWrite> writes;
  for (const WireMetric& m : p.metrics()) {
    MetricWrite w;
    // An unknown name is not rescued by a valid alias beside it, since the alias is tried only
    // when the name is absent.
    w.metric = m.has_name() ? map.byName(m.name()) : m.has_alias() ? map.byAlias(m.alias()) : nullptr;
    w.label = w.metric ? w.metric->variable->name
              : m.has_name() ? m.name()
              : m.has_alias() ? "alias " + std::to_string(m.alias())
                              : "a metric without name or alias";
    if (!w.metric) {
      w.refusal = "no such metric";
    } else if (w.metric->access != MetricAccess::Writable) {
      w.refusal = "the metric is read-only";
    } else {
      std::string why;
      // Decoded only after the metric is known and writable, because the variable's type decides
      // which fields are accepted.
      w.value = valueFor(m, w.metric->variable->type, &why);
      if (!w.value) w.refusal = "bad value: " + why;
    }
    writes.push_back(std::move(w));
  }
  return writes;
}

}  // namespace host::sparkplug
