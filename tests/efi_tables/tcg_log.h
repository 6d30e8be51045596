// Builders of TCG event logs for the event-log tests: well-formed TCG 1.2
// and crypto-agile events, Spec ID events with a chosen algorithm list and
// final-events tables, so that a damaged log is a small edit of a good one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tcg {

using Bytes = std::vector<uint8_t>;

struct Algorithm {
  uint16_t id;
  uint16_t digest_size;
};
inline constexpr Algorithm sha1{0x0004, 20};
inline constexpr Algorithm sha256{0x000b, 32};
inline constexpr Algorithm sha384{0x000c, 48};

inline constexpr uint32_t EV_NO_ACTION = 3;
inline constexpr uint32_t EV_SEPARATOR = 4;

inline void put16(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
inline void put32(Bytes& out, uint32_t v) {
  put16(out, v);
  put16(out, v >> 16);
}
inline void put64(Bytes& out, uint64_t v) {
  put32(out, uint32_t(v));
  put32(out, uint32_t(v >> 32));
}
inline void set32(Bytes& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.at(at + i) = uint8_t(v >> (8 * i));
}
inline uint32_t get32(const Bytes& in, size_t at) {
  return uint32_t(in.at(at)) | uint32_t(in.at(at + 1)) << 8 | uint32_t(in.at(at + 2)) << 16 |
         uint32_t(in.at(at + 3)) << 24;
}

// TCG 1.2 event: PCR, type, SHA-1 digest (20 bytes of digest_fill), data.
inline Bytes sha1_event(uint32_t pcr, uint32_t type, const Bytes& data,
                        uint8_t digest_fill = 0x5a) {
  Bytes out;
  put32(out, pcr);
  put32(out, type);
  out.insert(out.end(), 20, digest_fill);
  put32(out, uint32_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Offsets into a Spec ID event.
inline constexpr size_t spec_id_data_size_at = 28;
inline constexpr size_t spec_id_signature_at = 32;
inline constexpr size_t spec_id_count_at = 56;

// A Spec ID event, which starts a crypto-agile log, in TCG 1.2 form.
inline Bytes spec_id_event(const std::vector<Algorithm>& algorithms, const Bytes& vendor = {}) {
  Bytes data;
  const char signature[] = "Spec ID Event03";
  data.insert(data.end(), signature, signature + sizeof signature);
  put32(data, 0);     // platform class
  data.push_back(0);  // spec version minor
  data.push_back(2);  // major
  data.push_back(0);  // errata
  data.push_back(1);  // uintn size: 32-bit
  put32(data, uint32_t(algorithms.size()));
  for (const Algorithm& a : algorithms) {
    put16(data, a.id);
    put16(data, a.digest_size);
  }
  data.push_back(uint8_t(vendor.size()));
  data.insert(data.end(), vendor.begin(), vendor.end());
  return sha1_event(0, EV_NO_ACTION, data, 0);
}

// Crypto-agile event with one digest per algorithm, in that order, each
// filled with its index + 1.  Its size is 12 + the digests (2 + digest
// size each) + 4 + data.
inline Bytes agile_event(uint32_t pcr, uint32_t type, const std::vector<Algorithm>& algorithms,
                         const Bytes& data) {
  Bytes out;
  put32(out, pcr);
  put32(out, type);
  put32(out, uint32_t(algorithms.size()));
  for (size_t i = 0; i < algorithms.size(); ++i) {
    put16(out, algorithms[i].id);
    out.insert(out.end(), algorithms[i].digest_size, uint8_t(i + 1));
  }
  put32(out, uint32_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A log: events appended back to back, their offsets kept.  lead bytes
// before the log let a test place it at an odd address.
struct Log {
  explicit Log(size_t lead = 0) : bytes(lead), lead(lead) {}

  Log& add(const Bytes& event) {
    starts.push_back(bytes.size() - lead);
    bytes.insert(bytes.end(), event.begin(), event.end());
    return *this;
  }
  // Offset (from the log start) of event index.
  size_t at(size_t index) const { return starts.at(index); }
  size_t size() const { return bytes.size() - lead; }
  const uint8_t* data() const { return bytes.data() + lead; }
  uint8_t* data() { return bytes.data() + lead; }
  uint64_t address() const { return reinterpret_cast<uintptr_t>(data()); }
  uint64_t last_address() const { return address() + starts.back(); }
  // Edits event index at offset within it.
  void set32(size_t index, size_t offset, uint32_t v) {
    tcg::set32(bytes, lead + at(index) + offset, v);
  }
  uint8_t& byte(size_t index, size_t offset) { return bytes.at(lead + at(index) + offset); }

  Bytes bytes;
  size_t lead;
  std::vector<size_t> starts;
};

// EFI_TCG2_FINAL_EVENTS_TABLE: version 1, number of events, the events.
inline Bytes final_events_table(uint64_t number, const std::vector<Bytes>& events) {
  Bytes out;
  put64(out, 1);
  put64(out, number);
  for (const Bytes& e : events) out.insert(out.end(), e.begin(), e.end());
  return out;
}

}  // namespace tcg
