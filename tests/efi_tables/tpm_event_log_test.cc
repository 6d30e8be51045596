#include "efi/tpm_event_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "efi/system_table.h"
#include "efi/uefi/guids.h"
#include "tests/efi_tables/tcg_log.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_rng_tcg2.h"

namespace efi {
namespace {

using fake::FakeFirmware;
using fake::FakeTcg2;
using fake::Service;
using tcg::Bytes;
using tcg::Log;

const std::vector<tcg::Algorithm> banks = {tcg::sha1, tcg::sha256};

// A crypto-agile log: Spec ID event, then events of both banks.
Log agile_log(size_t lead = 0) {
  Log log(lead);
  log.add(tcg::spec_id_event(banks));
  log.add(tcg::agile_event(0, 8, banks, Bytes(5, 0x77)));
  log.add(tcg::agile_event(7, 0x80000001, banks, Bytes(3, 0x66)));
  return log;
}

size_t agile_size(const std::vector<tcg::Algorithm>& algorithms, size_t data) {
  size_t size = 12 + 4 + data;
  for (const auto& a : algorithms) size += 2 + a.digest_size;
  return size;
}

// One firmware with a TCG2 protocol; a fresh one per case.
struct Bench {
  Bench() {
    system_table = fw.table();
    tcg2.install();
  }
  ~Bench() { system_table = nullptr; }

  void answer(uint32_t format, const Log& log) {
    answer(format, log.address(), log.last_address());
  }
  void answer(uint32_t format, uint64_t location, uint64_t last_entry) {
    (format == 2 ? tcg2.crypto_agile : tcg2.tcg_1_2) =
        FakeTcg2::Answer{EFI_SUCCESS, location, last_entry};
  }
  void add_final_events(const Bytes& table) {
    fw.install_table(guid::EFI_TCG2_FINAL_EVENTS_TABLE, const_cast<uint8_t*>(table.data()));
  }

  const TpmEventLogRecord* record() {
    return static_cast<const TpmEventLogRecord*>(fw.find_table(guid::TPM_EVENT_LOG_TABLE_GUID));
  }

  // The installed record holds the log's first log_size bytes and the
  // fields given, in an allocation of exactly 12 + log_size bytes.
  void expect_record(const Log& log, size_t log_size, uint32_t final_size, uint8_t format) {
    const TpmEventLogRecord* r = record();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->log_size, log_size);
    EXPECT_EQ(r->final_events_size, final_size);
    EXPECT_EQ(r->format, format);
    ASSERT_LE(log_size, log.size());
    EXPECT_EQ(0, std::memcmp(r->log, log.data(), log_size));
    EXPECT_EQ(Bytes(r->log + log_size, r->log + log_size + 3), Bytes(3, 0));
    ASSERT_EQ(fw.pools().size(), 1u);
    EXPECT_EQ(fw.pools()[0].pointer, r);
    EXPECT_EQ(fw.pools()[0].size, 12 + log_size);
    EXPECT_EQ(fw.pools()[0].type, EfiLoaderData);
    EXPECT_EQ(fw.console_text(), "");
  }

  void expect_nothing() {
    EXPECT_EQ(record(), nullptr);
    EXPECT_EQ(fw.count(Service::AllocatePool), 0u);
    EXPECT_TRUE(fw.pools().empty());
    EXPECT_EQ(fw.console_text(), "");
  }

  FakeFirmware fw;
  FakeTcg2 tcg2;
};

TEST(TpmEventLog, NoTcg2Protocol) {
  Bench b;
  b.fw.fail(Service::LocateProtocol, EFI_NOT_FOUND);
  install_tpm_event_log();
  EXPECT_EQ(b.fw.count(Service::Tcg2_GetEventLog), 0u);
  b.expect_nothing();
}

TEST(TpmEventLog, CryptoAgileLogCopiedThroughItsLastEntry) {
  Bench b;
  Log log = agile_log();
  log.add(tcg::agile_event(4, 5, banks, {}));  // type non-zero, no data: kept
  // Bytes past the last entry are not copied.
  log.bytes.insert(log.bytes.end(), 8, 0xee);
  b.tcg2.crypto_agile = {EFI_SUCCESS, log.address(), log.last_address(), /*truncated=*/1};
  install_tpm_event_log();
  const auto calls = b.fw.calls(Service::Tcg2_GetEventLog);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arg<uint32_t>(1), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  b.expect_record(log, log.size() - 8, 0, 2);
  EXPECT_EQ(log.size() - 8 - log.at(3), agile_size(banks, 0));
}

// A log at an odd address whose digests have odd sizes: ids and sizes lie
// unaligned and are read byte by byte.
TEST(TpmEventLog, UnalignedLogAndDigests) {
  Bench b;
  const std::vector<tcg::Algorithm> odd = {{0x0099, 3}, tcg::sha256, {0x0013, 1}};
  Log log(1);
  log.add(tcg::spec_id_event(odd));
  log.add(tcg::agile_event(1, 2, odd, Bytes(1, 9)));
  log.add(tcg::agile_event(1, 2, odd, Bytes(2, 9)));
  b.answer(2, log);
  install_tpm_event_log();
  b.expect_record(log, log.size(), 0, 2);
}

// Format 2 missing in each way: format 1 is asked for and used, and the
// final events do not count for it.
TEST(TpmEventLog, FallsBackToTcg12) {
  Log log;
  log.add(tcg::sha1_event(0, 8, Bytes(4, 1)));
  log.add(tcg::sha1_event(2, 0x80000001, Bytes(9, 2)));
  const Bytes finals = tcg::final_events_table(1, {tcg::agile_event(0, 1, banks, {})});
  const std::optional<FakeTcg2::Answer> format2[] = {
      std::nullopt,                              // EFI_INVALID_PARAMETER
      FakeTcg2::Answer{EFI_SUCCESS, 0, 0x1000},  // no log
      FakeTcg2::Answer{EFI_DEVICE_ERROR, log.address(), log.last_address()},
  };
  for (const auto& answer : format2) {
    Bench b;
    b.add_final_events(finals);
    b.tcg2.crypto_agile = answer;
    b.answer(1, log);
    install_tpm_event_log();
    const auto calls = b.fw.calls(Service::Tcg2_GetEventLog);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arg<uint32_t>(1), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
    EXPECT_EQ(calls[1].arg<uint32_t>(1), EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
    b.expect_record(log, log.size(), 0, 1);
  }
}

TEST(TpmEventLog, NoLogInEitherFormat) {
  Log log = agile_log();
  const std::optional<FakeTcg2::Answer> format1[] = {
      std::nullopt,
      FakeTcg2::Answer{EFI_SUCCESS, 0, log.last_address()},
      FakeTcg2::Answer{EFI_DEVICE_ERROR, log.address(), log.last_address()},
  };
  for (const auto& answer : format1) {
    Bench b;
    b.tcg2.tcg_1_2 = answer;
    install_tpm_event_log();
    EXPECT_EQ(b.fw.count(Service::Tcg2_GetEventLog), 2u);
    b.expect_nothing();
  }
}

TEST(TpmEventLog, LastEntryZeroGivesHeaderOnlyRecord) {
  for (const uint8_t format : {1, 2}) {
    Bench b;
    Log log = agile_log();
    b.answer(format, log.address(), 0);
    install_tpm_event_log();
    b.expect_record(log, 0, 0, format);
  }
}

// The final events count only against a valid Spec ID event; they are
// well formed here, so a non-zero sum would show that a bad one passed.
TEST(TpmEventLog, NotASpecIdEvent) {
  struct Damage {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  const Damage damages[] = {
      {"pcr index 1", 0, 1},
      {"event type 4", 4, 4},
      {"last digest byte", 8 + 19, 1},
      {"signature", tcg::spec_id_signature_at + 14, '4'},
      {"signature NUL", tcg::spec_id_signature_at + 15, ' '},
  };
  const Bytes finals = tcg::final_events_table(1, {tcg::agile_event(0, 1, banks, {})});
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    Bench b;
    b.add_final_events(finals);
    Log log = agile_log();
    log.byte(0, d.offset) = d.value;
    b.answer(2, log);
    install_tpm_event_log();
    b.expect_record(log, log.at(2), 0, 2);
  }
}

// Damaged last entries are left out; the record is still installed.
TEST(TpmEventLog, LastEntryLeftOut) {
  struct Case {
    const char* what;
    Bytes last;
    bool kept;
  };
  const Case cases[] = {
      {"unknown algorithm", tcg::agile_event(0, 1, {tcg::sha1, tcg::sha384}, {}), false},
      {"one digest too few", tcg::agile_event(0, 1, {tcg::sha256}, {}), false},
      {"one digest too many", tcg::agile_event(0, 1, {tcg::sha1, tcg::sha256, tcg::sha1}, {}),
       false},
      {"banks in another order", tcg::agile_event(0, 1, {tcg::sha256, tcg::sha1}, {}), true},
      {"type 0, no data", tcg::agile_event(0, 0, banks, {}), false},
      {"type 0, one data byte", tcg::agile_event(0, 0, banks, {1}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    Log log = agile_log();
    log.add(c.last);
    b.answer(2, log);
    install_tpm_event_log();
    b.expect_record(log, c.kept ? log.size() : log.at(3), 0, 2);
  }
}

// A Spec ID event's algorithm list is read only inside its own event
// data; a count that reaches past it makes every event size 0.
TEST(TpmEventLog, SpecIdCountPastItsEventData) {
  const Bytes finals = tcg::final_events_table(1, {tcg::agile_event(0, 1, banks, {})});
  {
    Bench b;
    b.add_final_events(finals);
    // Without vendor data the list of 2 ends 1 byte before the event's
    // end; a count of 3 passes it.  Read anyway, the third entry would be
    // the vendor size byte and the next event's PCR index: id 0, size 0,
    // which the last event names.
    Log log = agile_log();
    log.set32(0, tcg::spec_id_count_at, 3);
    log.add(tcg::agile_event(0, 1, {tcg::sha1, tcg::sha256, {0x0000, 0}}, {}));
    b.answer(2, log);
    install_tpm_event_log();
    b.expect_record(log, log.at(3), 0, 2);
  }
  {
    // With 4 bytes of vendor data the count of 3 fits: the third entry is
    // the vendor size byte 4 and zeros, id 4 (SHA-1) with size 0, and an
    // event whose third digest is SHA-1 again takes the first SHA-1
    // entry's size: the event is whole.
    Bench b;
    Log log;
    log.add(tcg::spec_id_event(banks, Bytes(4, 0)));
    log.set32(0, tcg::spec_id_count_at, 3);
    const std::vector<tcg::Algorithm> three = {tcg::sha1, tcg::sha256, tcg::sha1};
    log.add(tcg::agile_event(0, 1, three, {}));
    log.add(tcg::agile_event(0, 1, three, {}));
    b.answer(2, log);
    install_tpm_event_log();
    b.expect_record(log, log.size(), 0, 2);
  }
}

TEST(TpmEventLog, FinalEvents) {
  const Bytes a = tcg::agile_event(1, 0x800000e0, banks, Bytes(7, 1));
  const Bytes b2 = tcg::agile_event(2, 1, banks, {});
  const Bytes c = tcg::agile_event(3, 0, banks, Bytes(2, 1));
  const Bytes empty = tcg::agile_event(0, 0, banks, {});
  struct Case {
    const char* what;
    uint64_t number;
    std::vector<Bytes> events;
    size_t expected;
  };
  const Case cases[] = {
      {"none", 0, {a, b2, c}, 0},
      {"three", 3, {a, b2, c}, a.size() + b2.size() + c.size()},
      {"two of three", 2, {a, b2, c}, a.size() + b2.size()},
      {"negative count", 0xffffffffu, {a, b2, c}, 0},
      {"high word only", 1ull << 32, {a, b2, c}, 0},
      {"high word ignored", (1ull << 32) | 1, {a, b2, c}, a.size()},
      {"stops at a size of 0", 3, {a, empty, c}, a.size()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bench b;
    const Bytes table = tcg::final_events_table(k.number, k.events);
    b.add_final_events(table);
    Log log = agile_log();
    b.answer(2, log);
    install_tpm_event_log();
    b.expect_record(log, log.size(), uint32_t(k.expected), 2);
  }
  EXPECT_EQ(a.size(), agile_size(banks, 7));
}

TEST(TpmEventLog, AllocationFailure) {
  Bench b;
  Log log = agile_log();
  b.answer(2, log);
  b.fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
  install_tpm_event_log();
  EXPECT_EQ(b.record(), nullptr);
  const auto calls = b.fw.calls(Service::AllocatePool);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arg<uint32_t>(0), EfiLoaderData);
  EXPECT_EQ(calls[0].arg<uint32_t>(1), 12 + log.size());
  EXPECT_EQ(b.fw.console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
}

TEST(TpmEventLog, FailedInstallFreesTheRecord) {
  Bench b;
  Log log = agile_log();
  b.answer(2, log);
  b.fw.fail(Service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
  install_tpm_event_log();
  EXPECT_EQ(b.record(), nullptr);
  // The one block allocated was given back (FreePool of anything else
  // fails the test in the fake).
  EXPECT_EQ(b.fw.count(Service::AllocatePool), 1u);
  EXPECT_EQ(b.fw.count(Service::FreePool), 1u);
  EXPECT_TRUE(b.fw.pools().empty());
  EXPECT_EQ(b.fw.console_text(), "");
}

// Addresses and sizes that cannot describe a log in 32-bit memory, or that
// would make 12 + log_size wrap: no record, no message.
TEST(TpmEventLog, UnusableAddressesAndSizes) {
  Log agile = agile_log();
  Log agile_huge = agile_log();
  agile_huge.set32(2, agile_size(banks, 0) - 4, 0xffffff00u);
  Log old;
  old.add(tcg::sha1_event(0, 8, {}));
  old.add(tcg::sha1_event(0, 8, {}));
  Log old_huge = old;
  // 32 + 32 + data size: the limit passed by 32.
  old_huge.set32(1, 28, TPM_EVENT_LOG_MAX_SIZE - 32);
  constexpr uint64_t four_gib = 1ull << 32;
  struct Case {
    const char* what;
    uint32_t format;
    uint64_t location;
    uint64_t last_entry;
  };
  const Case cases[] = {
      {"last entry below the log", 2, agile.address(), agile.address() - 1},
      {"last entry below the log (1.2)", 1, old.address(), old.address() - 32},
      {"last entry at 4 GiB", 2, agile.address(), four_gib},
      {"last entry past 4 GiB (1.2)", 1, old.address(), four_gib + old.last_address()},
      {"log at 4 GiB", 2, four_gib + agile.address(), agile.last_address()},
      {"log past 4 GiB (1.2)", 1, four_gib + old.address(), old.last_address()},
      {"data size passes the limit", 2, agile_huge.address(), agile_huge.last_address()},
      {"data size passes the limit (1.2)", 1, old_huge.address(), old_huge.last_address()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.answer(c.format, c.location, c.last_entry);
    install_tpm_event_log();
    b.expect_nothing();
  }
}

// The size limit itself, and the readable bound, on the size rule alone:
// no byte past the last entry's header is read.
TEST(TpmEventLog, SizeLimitBoundaries) {
  Log old;
  old.add(tcg::sha1_event(0, 8, {}));
  old.add(tcg::sha1_event(0, 8, {}));
  // Readable up to 4 GiB past the log: only the last entry's header is read.
  const internal::Readable wide = {old.data(), 1ull << 32};
  uint32_t size = 0;
  old.set32(1, 28, TPM_EVENT_LOG_MAX_SIZE - 64);
  ASSERT_TRUE(internal::event_log_size(1, wide, old.last_address(), &size));
  EXPECT_EQ(size, TPM_EVENT_LOG_MAX_SIZE);
  old.set32(1, 28, TPM_EVENT_LOG_MAX_SIZE - 63);
  EXPECT_FALSE(internal::event_log_size(1, wide, old.last_address(), &size));
  // A log that would end past the memory that may be read.
  old.set32(1, 28, 1);
  EXPECT_FALSE(internal::event_log_size(1, {old.data(), 64}, old.last_address(), &size));
  ASSERT_TRUE(internal::event_log_size(1, {old.data(), 65}, old.last_address(), &size));
  EXPECT_EQ(size, 65u);
}

// The rules read only the memory they are given: a Spec ID event's
// fixed part, the list and each event's fields must lie inside it, and a
// final event that would end past it ends the sum.
TEST(TpmEventLog, ReadsStayInsideTheMemoryGiven) {
  Log log = agile_log();
  const internal::Readable whole = {log.data(), log.size()};
  const internal::Readable header_only = {log.data(), log.at(1)};
  EXPECT_EQ(internal::read_spec_id_event(whole).count, 2u);
  EXPECT_EQ(internal::read_spec_id_event(header_only).count, 2u);
  EXPECT_EQ(internal::read_spec_id_event({log.data(), 60 + 8 - 1}).count, 0u);
  EXPECT_EQ(internal::read_spec_id_event({log.data(), 59}).count, 0u);

  const internal::SpecIdAlgorithms algorithms = internal::read_spec_id_event(whole);
  const size_t event = log.at(1);
  const size_t size = log.at(2) - event;
  EXPECT_EQ(internal::crypto_agile_event_size({log.data() + event, size}, algorithms), size);
  // The data size is the last field read; the data itself is not read.
  EXPECT_EQ(internal::crypto_agile_event_size({log.data() + event, size - 5}, algorithms), size);
  EXPECT_EQ(internal::crypto_agile_event_size({log.data() + event, size - 6}, algorithms), 0u);
  EXPECT_EQ(internal::crypto_agile_event_size({log.data() + event, 11}, algorithms), 0u);

  const Bytes a = tcg::agile_event(1, 1, banks, Bytes(2, 1));
  const Bytes table = tcg::final_events_table(2, {a, a});
  EXPECT_EQ(internal::final_events_size(whole, {table.data(), table.size()}), 2 * a.size());
  EXPECT_EQ(internal::final_events_size(whole, {table.data(), table.size() - 1}), a.size());
  EXPECT_EQ(internal::final_events_size(whole, {table.data(), 15}), 0u);
}

}  // namespace
}  // namespace efi
