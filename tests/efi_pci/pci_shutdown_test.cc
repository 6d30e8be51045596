// disable_pci_bus_mastering against fake PCI I/O devices: which devices
// lose their drivers, which bridges lose bus mastering and how, the
// messages, and that the handle buffer never outlives the call.
#include "efi/pci_shutdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi/system_table.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_pci_io.h"

namespace {

using namespace efi;
using fake::Service;

const std::string locate_error = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
const std::string alloc_error = "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n";
const std::string write_error = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

constexpr uint16_t network = 0x0200;
constexpr uint16_t vga = 0x0300;
constexpr uint16_t other_display = 0x0380;
constexpr uint16_t pci_bridge = 0x0604;
constexpr uint16_t host_bridge = 0x0600;

// One device of a set, and what must become of it.
struct Device {
  UINTN bus;
  uint16_t class_word;
  uint16_t command;
  bool disconnected;          // expected: DisconnectController on its handle
  uint16_t final_command;     // expected COMMAND afterwards
  uint32_t failing_read = 0;  // see FakePciIo
  EFI_STATUS write_status = EFI_SUCCESS;
  EFI_STATUS location_status = EFI_SUCCESS;
};

struct DeviceSet {
  const char* name;
  std::vector<Device> devices;
  std::string console;  // expected console text
};

// A firmware with the devices installed in order; the handle array that
// LocateHandle answers follows that order.
struct Machine {
  explicit Machine(const std::vector<Device>& spec) {
    system_table = fw.table();
    for (const Device& d : spec) {
      auto pci = std::make_unique<fake::FakePciIo>(d.bus, d.class_word, d.command);
      pci->failing_read = d.failing_read;
      pci->write_status = d.write_status;
      pci->location_status = d.location_status;
      pci->install();
      devices.push_back(std::move(pci));
    }
  }

  size_t disconnects(EFI_HANDLE handle) const {
    size_t n = 0;
    for (const fake::Call& c : fw.calls(Service::DisconnectController)) {
      if (c.arg<EFI_HANDLE>(0) != handle) continue;
      EXPECT_EQ(c.arg<EFI_HANDLE>(1), nullptr) << "every driver goes";
      EXPECT_EQ(c.arg<EFI_HANDLE>(2), nullptr);
      ++n;
    }
    return n;
  }

  size_t writes(const fake::FakePciIo& pci) const {
    size_t n = 0;
    for (const fake::Call& c : fw.calls(Service::PciIo_PciWrite)) {
      if (c.arg<const void*>(0) == &pci.protocol) ++n;
    }
    return n;
  }

  fake::FakeFirmware fw;
  std::vector<std::unique_ptr<fake::FakePciIo>> devices;
};

// What every completed run must leave: the handle buffer of exactly the
// handles' size freed, the console as expected, and each device with its
// drivers and COMMAND as the set says, and no other configuration byte
// changed.
void expect_outcome(const Machine& m, const std::vector<Device>& spec, const std::string& console) {
  EXPECT_EQ(m.fw.console_text(), console);
  EXPECT_TRUE(m.fw.pools().empty()) << "pci_handle not freed";
  const auto allocations = m.fw.calls(Service::AllocatePool);
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].arg<EFI_MEMORY_TYPE>(0), EfiLoaderData);
  EXPECT_EQ(allocations[0].arg<UINTN>(1), spec.size() * sizeof(EFI_HANDLE));

  for (size_t i = 0; i < spec.size(); ++i) {
    SCOPED_TRACE("device " + std::to_string(i));
    const fake::FakePciIo& pci = *m.devices[i];
    const Device& d = spec[i];
    EXPECT_EQ(m.disconnects(pci.handle), d.disconnected ? 1u : 0u);
    EXPECT_EQ(pci.command(), d.final_command);
    fake::FakePciIo untouched(d.bus, d.class_word, d.final_command);
    EXPECT_EQ(std::memcmp(pci.config, untouched.config, sizeof pci.config), 0)
        << "a configuration byte other than COMMAND changed";
    // One write where the bit was cleared or the write failed; none else.
    const bool written = d.final_command != d.command || d.write_status != EFI_SUCCESS;
    EXPECT_EQ(m.writes(pci), written ? 1u : 0u);
  }
}

TEST(PciShutdown, DeviceSets) {
  const DeviceSet sets[] = {
      {"bus 0 keeps its drivers whatever the class; its bridges still lose bus mastering",
       {{0, network, 0x0007, false, 0x0007},
        {0, vga, 0x0007, false, 0x0007},
        {0, pci_bridge, 0x0107, false, 0x0103},
        {0, host_bridge, 0x0006, false, 0x0006}},
       ""},
      {"off bus 0 only VGA keeps its drivers",
       {{2, vga, 0x0007, false, 0x0007},
        {2, other_display, 0x0007, true, 0x0007},
        {2, network, 0x0006, true, 0x0006},
        {3, host_bridge, 0x0006, true, 0x0006}},
       ""},
      {"a bridge off bus 0 is disconnected and cleared, other COMMAND bits kept",
       {{1, pci_bridge, 0xffff, true, 0xfffb}, {1, pci_bridge, 0x0547, true, 0x0543}},
       ""},
      {"a bridge already clear receives no write",
       {{1, pci_bridge, 0x0003, true, 0x0003}, {0, pci_bridge, 0x0000, false, 0x0000}},
       ""},
      {"a failed write gives one message and the next bridges are still handled",
       {{1, pci_bridge, 0x0007, true, 0x0007, 0, EFI_DEVICE_ERROR},
        {0, pci_bridge, 0x0007, false, 0x0003},
        {4, pci_bridge, 0x0004, true, 0x0000}},
       write_error},
      {"two failed writes give one message each",
       {{1, pci_bridge, 0x0007, true, 0x0007, 0, EFI_DEVICE_ERROR},
        {2, pci_bridge, 0x0007, true, 0x0007, 0, EFI_UNSUPPORTED}},
       write_error + write_error},
      // Reads of a bridge off bus 0: 1 class word (pass 1), 2 class word
      // (pass 2), 3 COMMAND.  On bus 0: 1 class word (pass 2), 2 COMMAND.
      {"a failed read skips that device in that pass only",
       {{1, pci_bridge, 0x0007, false, 0x0003, 1},
        {1, pci_bridge, 0x0007, true, 0x0007, 2},
        {1, pci_bridge, 0x0007, true, 0x0007, 3},
        {0, pci_bridge, 0x0007, false, 0x0007, 1},
        {0, pci_bridge, 0x0007, false, 0x0007, 2},
        {1, network, 0x0007, false, 0x0007, 1},
        {1, pci_bridge, 0x0007, true, 0x0003}},
       ""},
      {"a failed GetLocation skips pass 1 only",
       {{1, pci_bridge, 0x0007, false, 0x0003, 0, EFI_SUCCESS, EFI_DEVICE_ERROR},
        {1, network, 0x0007, false, 0x0007, 0, EFI_SUCCESS, EFI_DEVICE_ERROR},
        {1, network, 0x0007, true, 0x0007}},
       ""},
  };
  for (const DeviceSet& set : sets) {
    SCOPED_TRACE(set.name);
    Machine m(set.devices);
    disable_pci_bus_mastering();
    expect_outcome(m, set.devices, set.console);
  }
}

// Pass 2 starts once pass 1 has visited every handle, and each pass walks
// the handles in array order.
TEST(PciShutdown, PassesRunOneAfterTheOther) {
  const std::vector<Device> spec = {{1, pci_bridge, 0x0007, true, 0x0003},
                                    {2, network, 0x0007, true, 0x0007},
                                    {3, pci_bridge, 0x0007, true, 0x0003}};
  Machine m(spec);
  disable_pci_bus_mastering();
  expect_outcome(m, spec, "");

  std::vector<EFI_HANDLE> looked_up;
  size_t last_disconnect = 0, first_write = SIZE_MAX;
  const auto& calls = m.fw.calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].service == Service::HandleProtocol) {
      looked_up.push_back(calls[i].arg<EFI_HANDLE>(0));
    }
    if (calls[i].service == Service::DisconnectController) last_disconnect = i;
    if (calls[i].service == Service::PciIo_PciWrite) first_write = std::min(first_write, i);
  }
  const std::vector<EFI_HANDLE> order = {m.devices[0]->handle, m.devices[1]->handle,
                                         m.devices[2]->handle};
  std::vector<EFI_HANDLE> twice = order;
  twice.insert(twice.end(), order.begin(), order.end());
  EXPECT_EQ(looked_up, twice);
  EXPECT_LT(last_disconnect, first_write);
}

// Pass 2 uses the interface the handle carries then, not the one pass 1
// saw.
TEST(PciShutdown, Pass2LooksTheInterfaceUpAgain) {
  Machine m({{1, pci_bridge, 0x0007, true, 0x0007}});
  fake::FakePciIo replacement(1, pci_bridge, 0x0007);
  EFI_HANDLE handle = m.devices[0]->handle;
  int lookups = 0;
  m.fw.hook(Service::HandleProtocol, [&](const fake::Call& c) -> std::optional<EFI_STATUS> {
    if (c.arg<EFI_HANDLE>(0) != handle || ++lookups < 2) return std::nullopt;
    *c.arg<void**>(2) = &replacement.protocol;
    return EFI_SUCCESS;
  });
  disable_pci_bus_mastering();
  EXPECT_EQ(m.disconnects(handle), 1u);
  EXPECT_EQ(m.devices[0]->command(), 0x0007);
  EXPECT_EQ(replacement.command(), 0x0003);
}

// A handle that yields no interface, or whose lookup fails, is skipped in
// that pass; the others are handled.
TEST(PciShutdown, HandleWithoutInterface) {
  struct Case {
    const char* name;
    uint32_t failing_lookup;  // nth HandleProtocol call of the run; 0: none
    bool null_interface;
    bool disconnected;
    uint16_t final_command;
  };
  const Case cases[] = {
      {"null interface", 0, true, false, 0x0007},
      {"lookup fails in pass 1", 1, false, false, 0x0003},
      {"lookup fails in pass 2", 3, false, true, 0x0007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeFirmware fw;
    system_table = fw.table();
    fake::FakePciIo first(1, pci_bridge, 0x0007);
    fake::FakePciIo second(1, pci_bridge, 0x0007);
    if (c.null_interface) {
      first.handle = fw.add_handle();
      fw.install(first.handle, guid::EFI_PCI_IO_PROTOCOL, nullptr);
    } else {
      first.install();
    }
    second.install();
    if (c.failing_lookup != 0) fw.fail(Service::HandleProtocol, EFI_UNSUPPORTED, c.failing_lookup);

    disable_pci_bus_mastering();

    const auto disconnects = fw.calls(Service::DisconnectController);
    std::vector<EFI_HANDLE> expected;
    if (c.disconnected) expected.push_back(first.handle);
    expected.push_back(second.handle);
    std::vector<EFI_HANDLE> seen;
    for (const fake::Call& call : disconnects) seen.push_back(call.arg<EFI_HANDLE>(0));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(first.command(), c.final_command);
    EXPECT_EQ(second.command(), 0x0003);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(fw.pools().empty());
  }
}

// DisconnectController's answer changes nothing.
TEST(PciShutdown, DisconnectFailureIgnored) {
  const std::vector<Device> spec = {{1, pci_bridge, 0x0007, true, 0x0003},
                                    {2, network, 0x0007, true, 0x0007}};
  Machine m(spec);
  m.fw.fail(Service::DisconnectController, EFI_DEVICE_ERROR, 1, 0);
  disable_pci_bus_mastering();
  expect_outcome(m, spec, "");
}

// The handle query: what each answer leads to, and that nothing stays
// allocated.
TEST(PciShutdown, HandleQueryFailures) {
  struct Case {
    const char* name;
    Service service;
    uint32_t nth;
    EFI_STATUS status;
    bool has_devices;
    std::string console;
    size_t allocations;  // AllocatePool calls, answered or failed
    size_t frees;
    size_t lookups;
  };
  const Case cases[] = {
      {"no PCI I/O handles", Service::LocateHandle, 0, EFI_SUCCESS, false, "", 0, 0, 1},
      {"size query answers success", Service::LocateHandle, 1, EFI_SUCCESS, true, "", 0, 0, 1},
      {"size query answers not found", Service::LocateHandle, 1, EFI_NOT_FOUND, true, "", 0, 0, 1},
      {"size query fails", Service::LocateHandle, 1, EFI_DEVICE_ERROR, true, locate_error, 0, 0, 1},
      {"pool allocation fails", Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, true, alloc_error,
       1, 0, 1},
      {"second query fails", Service::LocateHandle, 2, EFI_DEVICE_ERROR, true, locate_error, 1, 1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeFirmware fw;
    system_table = fw.table();
    fake::FakePciIo bridge(1, pci_bridge, 0x0007);
    if (c.has_devices) bridge.install();
    if (c.nth != 0) fw.fail(c.service, c.status, c.nth);

    disable_pci_bus_mastering();

    EXPECT_EQ(fw.console_text(), c.console);
    EXPECT_EQ(fw.count(Service::AllocatePool), c.allocations);
    EXPECT_EQ(fw.count(Service::FreePool), c.frees);
    EXPECT_TRUE(fw.pools().empty());
    EXPECT_EQ(fw.count(Service::LocateHandle), c.lookups);
    EXPECT_EQ(fw.count(Service::HandleProtocol), 0u);
    EXPECT_EQ(bridge.command(), 0x0007);

    const auto first = fw.calls(Service::LocateHandle).at(0);
    EXPECT_EQ(first.arg<EFI_LOCATE_SEARCH_TYPE>(0), ByProtocol);
    EXPECT_TRUE(guid_equal(*first.arg<const EFI_GUID*>(1), guid::EFI_PCI_IO_PROTOCOL));
    EXPECT_EQ(first.arg<void*>(2), nullptr);
    EXPECT_EQ(first.arg<void*>(4), nullptr);
  }
}

// A second LocateHandle that claims more than the buffer holds must not
// make the walk run past it (the sanitizer sees any overrun).
TEST(PciShutdown, OversizedSecondAnswerStaysInBuffer) {
  Machine m({{1, pci_bridge, 0x0007, true, 0x0003}, {2, pci_bridge, 0x0007, true, 0x0003}});
  int calls = 0;
  m.fw.hook(Service::LocateHandle, [&](const fake::Call& c) -> std::optional<EFI_STATUS> {
    if (++calls < 2) return std::nullopt;
    auto* buffer = c.arg<EFI_HANDLE*>(4);
    buffer[0] = m.devices[0]->handle;
    buffer[1] = m.devices[1]->handle;
    *c.arg<UINTN*>(3) = 64 * sizeof(EFI_HANDLE);
    return EFI_SUCCESS;
  });
  disable_pci_bus_mastering();
  EXPECT_EQ(m.fw.count(Service::HandleProtocol), 4u);
  EXPECT_EQ(m.devices[0]->command(), 0x0003);
  EXPECT_EQ(m.devices[1]->command(), 0x0003);
  EXPECT_TRUE(m.fw.pools().empty());
}

}  // namespace
