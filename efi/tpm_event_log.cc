#include "efi/tpm_event_log.h"

#include <string.h>

#include "efi/config_tables.h"
#include "efi/console.h"
#include "efi/system_table.h"
#include "efi/uefi/guids.h"
#include "efi/uefi/tcg2.h"

namespace efi {
namespace internal {
namespace {

constexpr uint64_t address_space = 1ull << 32;

// TCG 1.2 event, also the form of a crypto-agile log's first event.
constexpr uint32_t event_pcr_offset = 0;
constexpr uint32_t event_type_offset = 4;
constexpr uint32_t sha1_digest_offset = 8;
constexpr uint32_t sha1_digest_size = 20;
constexpr uint32_t sha1_data_size_offset = 28;
constexpr uint32_t sha1_event_header = 32;

// Spec ID event: the event data of that first event.
constexpr uint32_t spec_id_type = 3;  // EV_NO_ACTION
constexpr uint32_t spec_id_signature_offset = 32;
constexpr char spec_id_signature[] = "Spec ID Event03";
static_assert(sizeof(spec_id_signature) == 16);
constexpr uint32_t spec_id_count_offset = 56;
constexpr uint32_t spec_id_list_offset = 60;
constexpr uint32_t algorithm_entry_size = 4;  // u16 id, u16 digest size

// Crypto-agile event.
constexpr uint32_t digest_count_offset = 8;
constexpr uint32_t digests_offset = 12;

// EFI_TCG2_FINAL_EVENTS_TABLE.
constexpr uint32_t final_count_offset = 8;
constexpr uint32_t final_events_offset = 16;

// Firmware structures pack their fields without alignment: read them
// byte by byte.
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// Whether length bytes at offset lie inside memory.
bool fits(Readable memory, uint64_t offset, uint64_t length) {
  return offset <= memory.size && length <= memory.size - offset;
}

Readable from(Readable memory, uint64_t offset) {
  if (offset > memory.size) return {memory.data, 0};
  return {memory.data + offset, memory.size - offset};
}

// The list entry of the algorithm id, or null.
const uint8_t* find_algorithm(const SpecIdAlgorithms& algorithms, uint32_t id) {
  for (uint32_t i = 0; i < algorithms.count; ++i) {
    const uint8_t* entry = algorithms.list + i * algorithm_entry_size;
    if (le16(entry) == id) return entry;
  }
  return nullptr;
}

}  // namespace

SpecIdAlgorithms read_spec_id_event(Readable header) {
  constexpr SpecIdAlgorithms none = {nullptr, 0};
  if (!fits(header, 0, spec_id_list_offset)) return none;
  const uint8_t* h = header.data;
  if (le32(h + event_pcr_offset) != 0 || le32(h + event_type_offset) != spec_id_type) return none;
  for (uint32_t i = 0; i < sha1_digest_size; ++i) {
    if (h[sha1_digest_offset + i] != 0) return none;
  }
  for (uint32_t i = 0; i < sizeof(spec_id_signature); ++i) {
    if (h[spec_id_signature_offset + i] != uint8_t(spec_id_signature[i])) return none;
  }
  // The list is read only as far as the event's own data reaches; a count
  // that does not fit there makes the event unusable.
  const uint32_t count = le32(h + spec_id_count_offset);
  const uint64_t list_end = spec_id_list_offset + uint64_t(count) * algorithm_entry_size;
  const uint64_t event_end = sha1_event_header + uint64_t(le32(h + sha1_data_size_offset));
  if (list_end > event_end || !fits(header, 0, list_end)) return none;
  return {h + spec_id_list_offset, count};
}

uint64_t crypto_agile_event_size(Readable event, const SpecIdAlgorithms& algorithms) {
  if (algorithms.count == 0 || !fits(event, 0, digests_offset)) return 0;
  const uint8_t* e = event.data;
  if (le32(e + digest_count_offset) != algorithms.count) return 0;
  uint64_t at = digests_offset;
  for (uint32_t i = 0; i < algorithms.count; ++i) {
    if (!fits(event, at, 2)) return 0;
    const uint8_t* entry = find_algorithm(algorithms, le16(e + at));
    if (entry == nullptr) return 0;
    at += 2 + le16(entry + 2);
  }
  if (!fits(event, at, 4)) return 0;
  const uint32_t data_size = le32(e + at);
  if (le32(e + event_type_offset) == 0 && data_size == 0) return 0;
  return at + 4 + data_size;
}

bool event_log_size(uint32_t format, Readable log, uint64_t last_entry, uint32_t* log_size) {
  if (last_entry == 0) {
    *log_size = 0;
    return true;
  }
  const uint64_t start = reinterpret_cast<uintptr_t>(log.data);
  if (last_entry >= address_space || last_entry < start) return false;
  const uint64_t offset = last_entry - start;
  uint64_t size;
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
    if (!fits(log, offset, sha1_event_header)) return false;
    size = offset + sha1_event_header + le32(log.data + offset + sha1_data_size_offset);
  } else {
    // A last entry the rule rejects is left out.
    size = offset + crypto_agile_event_size(from(log, offset), read_spec_id_event(log));
  }
  // In 64 bits: a damaged last entry could make 12 + size wrap, or reach
  // past the end of memory.
  if (size > TPM_EVENT_LOG_MAX_SIZE || size > log.size) return false;
  *log_size = uint32_t(size);
  return true;
}

uint32_t final_events_size(Readable log, Readable table) {
  if (!fits(table, 0, final_events_offset)) return 0;
  const uint64_t number = le64(table.data + final_count_offset);
  if (number == 0) return 0;
  const auto count = int32_t(uint32_t(number));
  const SpecIdAlgorithms algorithms = read_spec_id_event(log);
  uint64_t at = final_events_offset;
  for (int32_t i = 0; i < count; ++i) {
    const Readable event = from(table, at);
    const uint64_t size = crypto_agile_event_size(event, algorithms);
    // A rejected event ends the sum, as does one that would end past the
    // end of memory.
    if (size == 0 || size > event.size) break;
    at += size;
  }
  return uint32_t(at - final_events_offset);
}

void fill_record(TpmEventLogRecord* record, uint32_t log_size, uint32_t final_events_size,
                 uint8_t format, const uint8_t* log) {
  memset(record, 0, TPM_EVENT_LOG_RECORD_EXTRA + log_size);
  record->log_size = log_size;
  record->final_events_size = final_events_size;
  record->format = format;
  memcpy(record->log, log, log_size);
}

}  // namespace internal

namespace {

// Firmware memory from address to the end of the 32-bit address space.
internal::Readable readable_at(uint32_t address) {
  return {reinterpret_cast<const uint8_t*>(uintptr_t(address)), internal::address_space - address};
}

}  // namespace

void install_tpm_event_log() {
  EFI_BOOT_SERVICES* bs = system_table->BootServices;

  EFI_TCG2_PROTOCOL* tcg2 = nullptr;
  if (bs->LocateProtocol(&guid::EFI_TCG2_PROTOCOL, nullptr, reinterpret_cast<void**>(&tcg2)) !=
      EFI_SUCCESS) {
    return;
  }

  // The truncation flag is not looked at: a truncated log is copied as far
  // as its last entry.
  EFI_PHYSICAL_ADDRESS log_start = 0;
  EFI_PHYSICAL_ADDRESS last_entry = 0;
  BOOLEAN truncated = 0;
  EFI_TCG2_EVENT_LOG_FORMAT format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &log_start, &last_entry, &truncated);
  if (status != EFI_SUCCESS || log_start == 0) {
    format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    log_start = 0;
    last_entry = 0;
    status = tcg2->GetEventLog(tcg2, format, &log_start, &last_entry, &truncated);
    if (status != EFI_SUCCESS || log_start == 0) return;
  }
  if (log_start >= internal::address_space) return;
  const internal::Readable log = readable_at(uint32_t(log_start));
  uint32_t log_size;
  if (!internal::event_log_size(format, log, last_entry, &log_size)) return;

  TpmEventLogRecord* record = nullptr;
  if (bs->AllocatePool(EfiLoaderData, TPM_EVENT_LOG_RECORD_EXTRA + log_size,
                       reinterpret_cast<void**>(&record)) != EFI_SUCCESS) {
    stub_print(LEVEL_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }

  uint32_t final_size = 0;
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
    const void* table = find_configuration_table(guid::EFI_TCG2_FINAL_EVENTS_TABLE);
    if (table != nullptr) {
      final_size = internal::final_events_size(log, readable_at(uint32_t(uintptr_t(table))));
    }
  }
  internal::fill_record(record, log_size, final_size, uint8_t(format), log.data);

  if (bs->InstallConfigurationTable(&guid::TPM_EVENT_LOG_TABLE_GUID, record) != EFI_SUCCESS) {
    (void)bs->FreePool(record);
  }
}

}  // namespace efi
