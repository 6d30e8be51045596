// query_secure_boot_mode against the fake firmware's variable store: the
// whole decision, the messages and their levels, and what is read how.
#include "efi/secure_boot.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "efi/options_state.h"
#include "efi/system_table.h"
#include "tests/efi_options/option_defaults.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace {

using namespace efi;

constexpr uint32_t volatile_attrs = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t stored_attrs = volatile_attrs | EFI_VARIABLE_NON_VOLATILE;

const std::string error_text = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
const std::string enabled_text = "EFI stub: UEFI Secure Boot is enabled.\r\n";

// One variable of a case: absent, or stored with these bytes, or stored
// but failing every read with a status.
struct Var {
  std::optional<std::vector<uint8_t>> data;
  uint32_t attributes = volatile_attrs;
  EFI_STATUS fails_with = EFI_SUCCESS;
};
const Var absent{};
Var bytes(std::vector<uint8_t> data, uint32_t attributes = volatile_attrs) {
  return {std::move(data), attributes};
}
Var unreadable(EFI_STATUS status) { return {std::vector<uint8_t>{1}, volatile_attrs, status}; }

// A GetVariable call as the stub made it, with the size it passed in.
struct Read {
  std::u16string name;
  EFI_GUID vendor;
  bool asked_attributes;
  UINTN size_in;
};

// A fresh firmware holding the three variables; records every read.
struct Firmware {
  Firmware(const Var& secure_boot, const Var& setup_mode, const Var& mok) {
    system_table = fw.table();
    std::map<std::u16string, EFI_STATUS> failing;
    auto put = [&](const char16_t* name, const EFI_GUID& vendor, const Var& v) {
      if (v.data) fw.set_variable(name, vendor, v.attributes, *v.data);
      if (v.fails_with != EFI_SUCCESS) failing[name] = v.fails_with;
    };
    put(u"SecureBoot", guid::EFI_GLOBAL_VARIABLE, secure_boot);
    put(u"SetupMode", guid::EFI_GLOBAL_VARIABLE, setup_mode);
    put(u"MokSBStateRT", guid::MOK_SB_STATE_VENDOR, mok);
    fw.hook(fake::Service::GetVariable,
            [this, failing](const fake::Call& c) -> std::optional<EFI_STATUS> {
              std::u16string name(c.arg<const CHAR16*>(0));
              reads.push_back({name, *c.arg<const EFI_GUID*>(1), c.arg<uint32_t*>(2) != nullptr,
                               *c.arg<UINTN*>(3)});
              auto it = failing.find(name);
              if (it != failing.end()) return it->second;
              return std::nullopt;
            });
  }
  ~Firmware() {
    system_table = nullptr;
    efi_options_test::reset_options();
  }

  fake::FakeFirmware fw;
  std::vector<Read> reads;
};

// Every row of the decision, and the variants around each boundary.
TEST(QuerySecureBootMode, DecisionTable) {
  enum Message { none, error, enabled };
  struct Case {
    const char* what;
    Var secure_boot, setup_mode, mok;
    SecureBootMode answer;
    Message message;
    size_t reads;  // how many of the three, in order
  };
  const Case cases[] = {
      {"no SecureBoot", absent, bytes({1}), bytes({0}), SECURE_BOOT_DISABLED, none, 1},
      {"SecureBoot unreadable", unreadable(EFI_DEVICE_ERROR), bytes({0}), absent,
       SECURE_BOOT_UNKNOWN, error, 1},
      {"SecureBoot two bytes", bytes({1, 0}), bytes({0}), absent, SECURE_BOOT_UNKNOWN, error, 1},
      {"SecureBoot empty", bytes({}), bytes({0}), absent, SECURE_BOOT_UNKNOWN, error, 1},
      {"SecureBoot 0", bytes({0}), bytes({0}), bytes({1}), SECURE_BOOT_DISABLED, none, 2},
      {"SecureBoot 0, setup mode, MokSBStateRT stored", bytes({0}), bytes({1}),
       bytes({0}, stored_attrs), SECURE_BOOT_DISABLED, none, 2},
      {"setup mode", bytes({1}), bytes({1}), bytes({0}), SECURE_BOOT_DISABLED, none, 2},
      {"SecureBoot 2, setup mode", bytes({2}), bytes({1}), absent, SECURE_BOOT_DISABLED, none, 2},
      {"SecureBoot 2, no MokSBStateRT", bytes({2}), bytes({0}), absent, SECURE_BOOT_ENABLED,
       enabled, 3},
      {"SetupMode unreadable", bytes({1}), unreadable(EFI_DEVICE_ERROR), absent,
       SECURE_BOOT_ENABLED, enabled, 3},
      {"SetupMode two bytes", bytes({1}), bytes({1, 1}), absent, SECURE_BOOT_ENABLED, enabled, 3},
      {"no SetupMode", bytes({1}), absent, absent, SECURE_BOOT_ENABLED, enabled, 3},
      {"SetupMode 2", bytes({1}), bytes({2}), absent, SECURE_BOOT_ENABLED, enabled, 3},
      {"MokSBStateRT volatile 1", bytes({1}), bytes({0}), bytes({1}), SECURE_BOOT_DISABLED, none,
       3},
      {"MokSBStateRT volatile 1, SetupMode unreadable", bytes({1}), unreadable(EFI_NOT_FOUND),
       bytes({1}), SECURE_BOOT_DISABLED, none, 3},
      {"MokSBStateRT non-volatile 1", bytes({1}), bytes({0}), bytes({1}, stored_attrs),
       SECURE_BOOT_ENABLED, enabled, 3},
      {"MokSBStateRT only the non-volatile bit", bytes({1}), bytes({0}),
       bytes({1}, EFI_VARIABLE_NON_VOLATILE), SECURE_BOOT_ENABLED, enabled, 3},
      {"MokSBStateRT 0", bytes({1}), bytes({0}), bytes({0}), SECURE_BOOT_ENABLED, enabled, 3},
      {"MokSBStateRT 2", bytes({1}), bytes({0}), bytes({2}), SECURE_BOOT_ENABLED, enabled, 3},
      {"MokSBStateRT two bytes", bytes({1}), bytes({0}), bytes({1, 0}), SECURE_BOOT_ENABLED,
       enabled, 3},
      {"MokSBStateRT empty", bytes({1}), bytes({0}), bytes({}), SECURE_BOOT_ENABLED, enabled, 3},
      {"MokSBStateRT unreadable", bytes({1}), bytes({0}), unreadable(EFI_DEVICE_ERROR),
       SECURE_BOOT_ENABLED, enabled, 3},
      {"no MokSBStateRT", bytes({1}), bytes({0}), absent, SECURE_BOOT_ENABLED, enabled, 3},
  };
  const std::u16string names[] = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};
  const EFI_GUID vendors[] = {guid::EFI_GLOBAL_VARIABLE, guid::EFI_GLOBAL_VARIABLE,
                              guid::MOK_SB_STATE_VENDOR};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Firmware f(c.secure_boot, c.setup_mode, c.mok);
    EXPECT_EQ(query_secure_boot_mode(), c.answer);
    const std::string shown[] = {"", error_text, enabled_text};
    EXPECT_EQ(f.fw.console_text(), shown[c.message]);
    ASSERT_EQ(f.reads.size(), c.reads);
    for (size_t i = 0; i < c.reads; ++i) {
      EXPECT_EQ(f.reads[i].name, names[i]) << i;
      EXPECT_TRUE(guid_equal(f.reads[i].vendor, vendors[i])) << i;
      EXPECT_EQ(f.reads[i].size_in, 1u) << i;
      EXPECT_EQ(f.reads[i].asked_attributes, i == 2) << i;
    }
    EXPECT_EQ(f.fw.calls().size() - f.fw.count(fake::Service::ConOut_OutputString), c.reads)
        << "nothing but GetVariable and the console";
  }
}

// A variable stored under another vendor GUID is not the one read.
TEST(QuerySecureBootMode, VendorGuidsMatter) {
  {
    Firmware f(absent, bytes({0}), absent);
    f.fw.set_variable(u"SecureBoot", guid::MOK_SB_STATE_VENDOR, volatile_attrs, {1});
    EXPECT_EQ(query_secure_boot_mode(), SECURE_BOOT_DISABLED);
  }
  {
    Firmware f(bytes({1}), bytes({0}), absent);
    f.fw.set_variable(u"MokSBStateRT", guid::EFI_GLOBAL_VARIABLE, volatile_attrs, {1});
    EXPECT_EQ(query_secure_boot_mode(), SECURE_BOOT_ENABLED);
  }
}

// The error is a level 3 message, the notice a level 6 one: each shown
// just when its level is below the threshold.
TEST(QuerySecureBootMode, MessageLevels) {
  struct Case {
    int32_t threshold;
    bool error_shown;
    bool enabled_shown;
  };
  const Case cases[] = {{3, false, false}, {4, true, false}, {6, true, false}, {7, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    {
      Firmware f(unreadable(EFI_DEVICE_ERROR), absent, absent);
      message_threshold = c.threshold;
      EXPECT_EQ(query_secure_boot_mode(), SECURE_BOOT_UNKNOWN);
      EXPECT_EQ(f.fw.console_text(), c.error_shown ? error_text : "");
    }
    {
      Firmware f(bytes({1}), bytes({0}), absent);
      message_threshold = c.threshold;
      EXPECT_EQ(query_secure_boot_mode(), SECURE_BOOT_ENABLED);
      EXPECT_EQ(f.fw.console_text(), c.enabled_shown ? enabled_text : "");
    }
  }
}

}  // namespace
