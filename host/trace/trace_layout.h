// The layout of one trace buffer: the traced variables in debug-index order, and the decoding
// of a published buffer into their values. Owned by the thread that collects buffers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/module/value_codec.h"
#include "host/module/variable_catalog.h"

namespace host {

class TraceLayout {
 public:
  TraceLayout() = default;
  // `indices` need not be sorted or unique; the buffer holds each traced variable once, in
  // increasing index.
  TraceLayout(const VariableCatalog& catalog, std::vector<uint32_t> indices);

  const std::vector<const Variable*>& variables() const { return variables_; }
  // Record size of each variable (a STRING's is its stored size; its record is shorter).
  const std::vector<uint32_t>& sizes() const { return sizes_; }
  // Position of a variable in the buffer's record order, or -1.
  int slotOf(uint32_t index) const;
  // Without STRINGs every record has a fixed place: fixedOffsets() and fixedSize() describe
  // every buffer of this layout, and split() only checks the size.
  bool hasStrings() const { return hasStrings_; }
  const std::vector<uint32_t>& fixedOffsets() const { return fixedOffsets_; }
  std::size_t fixedSize() const { return fixedSize_; }

  // Splits a buffer into one record per traced variable: offsets[i] and lengths[i] of the
  // record of variables()[i]. False (and *error) when the buffer does not have exactly this
  // layout: a size that differs, or a STRING length byte above 126.
  bool split(const uint8_t* data, std::size_t size, std::vector<uint32_t>& offsets,
             std::vector<uint32_t>& lengths, std::string* error) const;

  // The value of one record (a STRING record is its length byte and text).
  static Value valueOfRecord(const uint8_t* record, uint32_t length);

 private:
  std::vector<const Variable*> variables_;
  std::vector<uint32_t> sizes_;
  std::vector<uint8_t> isString_;
  bool hasStrings_ = false;
  std::vector<uint32_t> fixedOffsets_;
  std::size_t fixedSize_ = 0;
};

}  // namespace host
