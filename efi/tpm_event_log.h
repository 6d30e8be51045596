// The TPM event log table for the kernel: a copy of the firmware's TCG2
// event log, with the length of the final events logged so far.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace efi {

// Installed under TPM_EVENT_LOG_TABLE_GUID; one pool allocation of
// EfiLoaderData of 12 + log_size bytes: these 9, the log, 3 zero bytes.
// Little-endian, no padding between the fields.
struct [[gnu::packed]] TpmEventLogRecord {
  uint32_t log_size;           // bytes of log
  uint32_t final_events_size;  // bytes of the final events when copied
  uint8_t format;              // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
  uint8_t log[];               // log_size bytes, then 3 zero bytes
};
static_assert(sizeof(TpmEventLogRecord) == 9);
static_assert(offsetof(TpmEventLogRecord, log_size) == 0);
static_assert(offsetof(TpmEventLogRecord, final_events_size) == 4);
static_assert(offsetof(TpmEventLogRecord, format) == 8);
static_assert(offsetof(TpmEventLogRecord, log) == 9);

inline constexpr uint32_t TPM_EVENT_LOG_RECORD_EXTRA = 12;
// The largest log_size: 12 + log_size must fit in 32 bits.
inline constexpr uint32_t TPM_EVENT_LOG_MAX_SIZE = 0xfffff000u;

// Copies the firmware's event log (crypto-agile format, else TCG 1.2) into
// a new record and installs it.  Best effort: nothing is answered; without
// TCG2, without a usable log, or when the install fails, no table is left
// behind.  The one message is the allocation failure's.
void install_tpm_event_log();

// The size rules, shown for the tests and the fuzz target.
namespace internal {

// Bytes the rules may read: size bytes from data.  The stub passes the
// rest of the 32-bit address space.
struct Readable {
  const uint8_t* data;
  uint64_t size;
};

// The algorithm list of a valid Spec ID event (count entries of u16 id,
// u16 digest size at list), or count 0 when header is not one.
struct SpecIdAlgorithms {
  const uint8_t* list;
  uint32_t count;
};

SpecIdAlgorithms read_spec_id_event(Readable header);

// The byte length of the crypto-agile event at event.data, or 0 when the
// rule rejects it (also when a field it reads lies outside event).  The
// length may pass event.size: the data is stepped over, not read.
uint64_t crypto_agile_event_size(Readable event, const SpecIdAlgorithms& algorithms);

// log_size of the record for a log of format that starts at log.data and
// whose last entry lies at last_entry (a firmware address, 0 for none).
// false: no record is to be made (last entry below the log or at or above
// 4 GiB, or a size that passes TPM_EVENT_LOG_MAX_SIZE or log.size).
[[nodiscard]] bool event_log_size(uint32_t format, Readable log, uint64_t last_entry,
                                  uint32_t* log_size);

// The summed length of the final events in table (an
// EFI_TCG2_FINAL_EVENTS_TABLE), each judged against the first event of log.
uint32_t final_events_size(Readable log, Readable table);

// Clears the record's 12 + log_size bytes and fills it.
void fill_record(TpmEventLogRecord* record, uint32_t log_size, uint32_t final_events_size,
                 uint8_t format, const uint8_t* log);

}  // namespace internal
}  // namespace efi
