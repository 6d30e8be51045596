// libFuzzer target for the event-log size rules: arbitrary log bytes,
// last-entry offset and final-events table, each in a buffer of its own
// exact size so that AddressSanitizer sees any read past it, and a record
// of exactly 12 + log_size bytes so that it sees any write past that.
//
// Input: flags, u16 last-entry offset, u16 log length, log bytes, the
// rest is the final-events table.  Flag bit 0 picks the format (set:
// crypto-agile), bit 1 a last entry of 0, bit 2 a last entry below the
// log, bit 3 XORs the bytes onto a well-formed log and table so that
// the deeper rules are reached, bit 4 drops the final-events table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi/tpm_event_log.h"
#include "efi/uefi/tcg2.h"
#include "tests/efi_tables/tcg_log.h"

namespace {

using namespace efi;
using tcg::Bytes;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// template_bytes with input XORed onto it, longer input appended.
Bytes onto(const Bytes& template_bytes, const uint8_t* input, size_t size) {
  Bytes out = template_bytes;
  if (out.size() < size) out.resize(size);
  for (size_t i = 0; i < size; ++i) out[i] ^= input[i];
  return out;
}

const Bytes& good_log() {
  static const Bytes log = [] {
    const std::vector<tcg::Algorithm> banks = {tcg::sha1, tcg::sha256};
    tcg::Log l;
    l.add(tcg::spec_id_event(banks));
    l.add(tcg::agile_event(0, 8, banks, Bytes(3, 1)));
    l.add(tcg::agile_event(1, 0, banks, Bytes(1, 2)));
    return l.bytes;
  }();
  return log;
}

const Bytes& good_table() {
  static const Bytes table = [] {
    const std::vector<tcg::Algorithm> banks = {tcg::sha1, tcg::sha256};
    return tcg::final_events_table(
        2, {tcg::agile_event(0, 1, banks, {}), tcg::agile_event(2, 0, banks, Bytes(2, 1))});
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  const uint32_t last_offset = uint32_t(data[1]) | uint32_t(data[2]) << 8;
  size_t log_length = uint32_t(data[3]) | uint32_t(data[4]) << 8;
  data += 5;
  size -= 5;
  if (log_length > size) log_length = size;

  const bool templated = flags & 8;
  Bytes log_bytes = templated ? onto(good_log(), data, log_length) : Bytes(data, data + log_length);
  Bytes table_bytes = templated ? onto(good_table(), data + log_length, size - log_length)
                                : Bytes(data + log_length, data + size);

  // Exact-size copies: a vector's capacity may exceed its size.
  auto* log = static_cast<uint8_t*>(std::malloc(log_bytes.size()));
  auto* table = static_cast<uint8_t*>(std::malloc(table_bytes.size()));
  if (!log_bytes.empty()) std::memcpy(log, log_bytes.data(), log_bytes.size());
  if (!table_bytes.empty()) std::memcpy(table, table_bytes.data(), table_bytes.size());

  const uint32_t format =
      flags & 1 ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
  const uint64_t start = reinterpret_cast<uintptr_t>(log);
  uint64_t last_entry = start + last_offset;
  if (flags & 2) last_entry = 0;
  if (flags & 4) last_entry = start - 1 - last_offset;
  const internal::Readable log_memory = {log, log_bytes.size()};
  const internal::Readable table_memory = {table, flags & 16 ? 0 : table_bytes.size()};

  uint32_t log_size = 0;
  if (internal::event_log_size(format, log_memory, last_entry, &log_size)) {
    check(log_size <= log_bytes.size());
    uint32_t final_size = 0;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
      final_size = internal::final_events_size(log_memory, table_memory);
      check(final_size == 0 || final_size + 16 <= table_memory.size);
    }
    auto* record =
        static_cast<TpmEventLogRecord*>(std::malloc(TPM_EVENT_LOG_RECORD_EXTRA + log_size));
    internal::fill_record(record, log_size, final_size, uint8_t(format), log);
    check(record->log_size == log_size && record->final_events_size == final_size);
    check(std::memcmp(record->log, log, log_size) == 0);
    for (int i = 0; i < 3; ++i) check(record->log[log_size + i] == 0);
    std::free(record);
  } else {
    check(last_entry != 0);
  }
  std::free(log);
  std::free(table);
  return 0;
}
