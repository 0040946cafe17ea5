// Trace buffer decoding (see trace_layout.h). Owned by the thread that collects buffers.
#include "host/trace/trace_layout.h"

#include <algorithm>
#include <cstring>

namespace host {

// Turns a set of debug indices into a table of records and uses it to cut buffers apart. The
// constructor fills parallel vectors that share one position per variable; slotOf finds that
// position, split walks a buffer in the same order, and valueOfRecord copies a single record out.
TraceLayout::TraceLayout(const VariableCatalog& catalog, std::vector<uint32_t> indices) {
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  for (uint32_t i : indices) {
    // An index beyond the catalog is dropped, so there can be fewer slots than indices given.
    if (i >= catalog.size()) continue;
    variables_.push_back(&catalog.at(i));
    sizes_.push_back(static_cast<uint32_t>(storedSize(catalog.at(i).type)));
    isString_.push_back(catalog.at(i).type == IecType::STRING);
    hasStrings_ = hasStrings_ || isString_.back();
    // Stored before the size is added: sizes 1, 4, 2 give offsets 0, 1, 5 and a total of 7.
    fixedOffsets_.push_back(static_cast<uint32_t>(fixedSize_));
    fixedSize_ += sizes_.back();
  }
}

int TraceLayout::slotOf(uint32_t index) const {
  auto it = std::lower_bound(variables_.begin(), variables_.end(), index,
                             [](const Variable* v, uint32_t i) { return v->index < i; });
  return it != variables_.end() && (*it)->index == index ? static_cast<int>(it - variables_.begin()) : -1;
}

bool TraceLayout::split(const uint8_t* data, std::size_t size, std::vector<uint32_t>& offsets,
                        std::vector<uint32_t>& lengths, std::string* error) const {
  offsets.resize(variables_.size());
  lengths.resize(variables_.size());
  std::size_t at = 0;
  auto mismatch = [&] {
    if (error) *error = "buffer of " + std::to_string(size) + " bytes does not match the " +
                        std::to_string(variables_.size()) + " traced variables";
    return false;
  };
  for (std::size_t i = 0; i < variables_.size(); ++i) {
    std::size_t length = sizes_[i];
    if (isString_[i]) {
      // The length byte itself must lie inside the buffer before it is read.
      if (at >= size) return mismatch();
      if (data[at] > kStringCapacity) {
        if (error) *error = "STRING record of " + variables_[i]->name + " has length " + std::to_string(data[at]);
        return false;
      }
      // A text of 5 characters takes 6 bytes, so later records move with it.
      length = 1u + data[at];
    }
    if (at + length > size) return mismatch();
    offsets[i] = static_cast<uint32_t>(at);
    lengths[i] = static_cast<uint32_t>(length);
    at += length;
  }
  // Leftover bytes are a mismatch too: with sizes 1 and 4, 6 bytes fail here and 4 fail in the
  // loop.
  if (at != size) return mismatch();
  return true;
}

Value TraceLayout::valueOfRecord(const uint8_t* record, uint32_t length) {
  Value v;
  std::memcpy(v.bytes.data(), record, std::min<std::size_t>(length, kMaxValueSize));
  return v;
}

}  // namespace host
