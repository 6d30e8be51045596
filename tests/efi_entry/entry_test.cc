// uefi_boot_entry against the fake firmware and processor, with every stub
// module linked and the start code's entry replaced by a recorder: the
// signature check, each fatal step's releases in order, the Secure Boot
// refusal of "dtb=", the properties tables, the memory reservation table,
// and the initrd limit.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/cpu_check.h"
#include "efi/initrd.h"
#include "efi/options_state.h"
#include "efi/runtime_map.h"
#include "efi/system_table.h"
#include "efi/uefi/guids.h"
#include "efi/uefi/memory.h"
#include "efi/uefi/properties_tables.h"
#include "efi/uefi/status.h"
#include "efi/uefi_boot_entry.h"
#include "tests/efi_cpu/fake_cpu.h"
#include "tests/efi_memory/packed_kernel.h"
#include "tests/efi_options/option_defaults.h"
#include "tests/fake_firmware/fake_files.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_graphics.h"

namespace {

using namespace efi;
using fake::Service;

// 8192 pages, 32 MiB. releases() knows the kernel region by this page count; the request that
// is_kernel_allocation matches is 2 MiB larger.
constexpr uint32_t kernel_region_pages = 0x2000000 / 4096;
constexpr uint32_t initrd_bytes = 9000;  // 3 pages
// releases() tells regions apart by page count alone, so this must stay different from the single
// page of a dtb file and from kernel_region_pages.
constexpr uint32_t initrd_pages = 3;

// What the recorder below saw at the moment of the call. The tree is kept by pointer and not
// copied, so tests read it while their EntryBoot is still alive.
struct Handover {
  bool called;
  bool boot_services_exited;
  uint32_t kernel_address;
  const void* fdt;
  uint32_t fdt_size;
};
// Global because the start code's entry takes no context argument. EntryBoot clears it before and
// after each boot, so called never carries over from an earlier case.
Handover handover;

}  // namespace

// Has C linkage and stands outside the unnamed namespace so that the stub's call links to it. It
// returns, which lets uefi_boot_entry come back to the test with a status.
extern "C" void start_from_efi_stub(uint32_t kernel_address, const void* fdt, uint32_t fdt_size) {
  handover = Handover{true, fake::firmware().exited_boot_services(), kernel_address, fdt, fdt_size};
}

namespace {

// The low five bits are 0x13, SVC mode, so a boot that read HSCTLR with this value would fail the
// test.
constexpr uint32_t svc_mmu_on_cpsr = 0x600001d3;
constexpr uint32_t sctlr_mmu_on = 0x10c5387d;
// The low four bits are 5, which passes the processor check. The "processor check" case below
// stores the same value with a 4 there and the boot is refused.
constexpr uint32_t id_mmfr0_lpae = 0x10201105;

// Built in 256 bytes and then sized by the header's own total, so the vector's length and the
// tree's size agree. As a file it fits in one page, the size by which releases() recognises a dtb
// file.
std::vector<uint8_t> empty_tree() {
  std::vector<uint8_t> tree(256);
  EXPECT_EQ(fdt_create_empty_tree(tree.data(), int(tree.size())), 0);
  tree.resize(fdt_totalsize(tree.data()));
  return tree;
}

// What a fatal step gives back, named from what the firmware held when
// the step failed.
enum class Release { initrd, dtb_file, kernel_region, framebuffer_table, framebuffer, cmdline };

// A snapshot taken at the first injected failure. It is copied because the stub changes the
// firmware's own lists as it cleans up, and releases() needs to know what was held before that.
struct Held {
  std::vector<fake::FakeFirmware::Pool> pools;
  std::vector<fake::Region> pages;
  // Stays null when no pool held the option text at the failure; releases() then names no cmdline
  // release.
  void* cmdline = nullptr;
};

// One start of the image.  The fake processor has LPAE and runs in SVC
// mode with the MMU on; the image lies at the arena's start.
struct EntryBoot {
  explicit EntryBoot(std::u16string options = u"") : options_text(options) {
    fake_cpu::registers = {svc_mmu_on_cpsr, sctlr_mmu_on, 0, id_mmfr0_lpae};
    fw.set_load_options(options);
    fw.loaded_image()->ImageBase = reinterpret_cast<void*>(uintptr_t(fw.arena_start()));
    handover = {};
    memory_test::reset_packed_kernel();
  }
  ~EntryBoot() {
    system_table = nullptr;
    cpu_entry_state = nullptr;
    runtime_map_flat = 0;
    efi_options_test::reset_options();
    fake_cpu::registers = {};
    handover = {};
  }

  EFI_STATUS run() { return uefi_boot_entry(fw.image_handle(), fw.table()); }

  void add_graphics() { gop.install(true); }
  // The initrd is installed under a byte copy of the stub's own initrd_device_path, so that the
  // stub's search by device path finds it. Without this call a boot has no initrd to load.
  void add_initrd() {
    initrd.contents.assign(initrd_bytes, 0x5a);
    std::vector<uint8_t> path(sizeof(InitrdDevicePath));
    memcpy(path.data(), &initrd_device_path, sizeof(InitrdDevicePath));
    initrd.install(path);
  }
  // The file must be in place before the file system is installed here, and path must equal the
  // text after "dtb=" in the options for the stub to open it.
  void add_dtb_file(const std::u16string& path) {
    files.add_file(path, empty_tree());
    files.install();
  }

  // Fails every call of service for which fails(call) holds, answering
  // status (none: the call runs), and notes what the firmware held at the
  // first.
  void fail_when(Service service, std::optional<EFI_STATUS> status,
                 std::function<bool(const fake::Call&)> fails) {
    fw.hook(service, [this, status, fails](const fake::Call& c) -> std::optional<EFI_STATUS> {
      if (!fails(c)) return std::nullopt;
      if (failed_at) return status;
      failed_at = fw.calls().size();
      held.pools = fw.pools();
      held.pages = fw.allocated_pages();
      const std::string text(options_text.begin(), options_text.end());
      for (const auto& p : held.pools)
        if (p.size > text.size() && memcmp(p.pointer, text.c_str(), text.size() + 1) == 0)
          held.cmdline = p.pointer;
      return status;
    });
  }
  void fail_nth(Service service, EFI_STATUS status, uint32_t nth) {
    auto seen = std::make_shared<uint32_t>(0);
    fail_when(service, status, [seen, nth](const fake::Call&) { return ++*seen == nth; });
  }

  // The releases after the injected failure, each matched to what was
  // held; calls that release nothing held then (a module's own cleanup of
  // its temporaries) are left out.
  std::vector<Release> releases() const {
    std::vector<Release> out;
    const auto& calls = fw.calls();
    // With no injected failure the scan covers the whole log, but held is empty then, so only a
    // removed frame-buffer table could be named.
    for (size_t i = failed_at ? *failed_at : 0; i < calls.size(); ++i) {
      const fake::Call& c = calls[i];
      if (c.service == Service::FreePages) {
        for (const auto& r : held.pages) {
          // Start and length must both match, so giving back only part of a region does not count
          // as its release.
          if (r.start != c.args[0] || r.pages != c.args[1]) continue;
          if (r.pages == kernel_region_pages) out.push_back(Release::kernel_region);
          if (r.pages == initrd_pages) out.push_back(Release::initrd);
          if (r.pages == 1) out.push_back(Release::dtb_file);
        }
      } else if (c.service == Service::FreePool) {
        for (const auto& p : held.pools) {
          if (p.pointer != c.arg<void*>(0)) continue;
          if (p.pointer == held.cmdline) out.push_back(Release::cmdline);
          // The frame-buffer record has no pointer noted in held, so its memory type and size
          // identify it. The processor-state and reservation records are 16 bytes and cannot be
          // mistaken for it.
          if (p.type == EfiRuntimeServicesData && p.size == 64) out.push_back(Release::framebuffer);
        }
      } else if (c.service == Service::InstallConfigurationTable && c.args[1] == 0 &&
                 guid_equal(*c.arg<const EFI_GUID*>(0), guid::FRAMEBUFFER_INFO_TABLE_GUID)) {
        // Installing a null table under a GUID removes that table, which is why only calls with a
        // zero second argument reach this.
        out.push_back(Release::framebuffer_table);
      }
    }
    return out;
  }

  // Declared first, so it is constructed before the fake protocols below and destroyed after them.
  fake::FakeFirmware fw;
  std::u16string options_text;
  fake::FakeGraphicsOutput gop{{fake::gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor)},
                               0};
  fake::FakeLoadFile2 initrd;
  fake::FakeFileSystem files;
  // Empty until an injected failure has happened.
  std::optional<size_t> failed_at;
  Held held;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(UefiBootEntry, HandsOverTheWrittenTree) {
  EntryBoot boot(u"console=ttyAMA0");
  boot.add_graphics();
  boot.add_initrd();
  EXPECT_EQ(boot.run(), EFI_SUCCESS);

  ASSERT_TRUE(handover.called);
  EXPECT_TRUE(handover.boot_services_exited);
  // The kernel lies 32 KiB above a 2 MiB boundary: 0x40008000, for example, leaves 0x8000.
  EXPECT_EQ(handover.kernel_address % 0x200000, 0x8000u);
  // Fatal to the test, since the lines below walk the tree and need a valid header.
  ASSERT_EQ(fdt_check_header(handover.fdt), 0);
  EXPECT_EQ(handover.fdt_size, fdt_totalsize(handover.fdt));
  // The stub asks for 2 MiB for the tree, so a size under 64 KiB shows that the tree's own length
  // is handed over and not that of its buffer.
  EXPECT_LT(handover.fdt_size, 0x10000u);
  const int chosen = fdt_path_offset(handover.fdt, "/chosen");
  EXPECT_STREQ(static_cast<const char*>(fdt_getprop(handover.fdt, chosen, "bootargs", nullptr)),
               "console=ttyAMA0");
  EXPECT_NE(fdt_getprop(handover.fdt, chosen, "quelm,initrd-start", nullptr), nullptr);

  const auto* record =
      static_cast<const MemReserveRecord*>(boot.fw.find_table(guid::MEMRESERVE_TABLE_GUID));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->size, 0u);
  EXPECT_EQ(record->count, 0u);
  EXPECT_EQ(record->next, 0u);
  EXPECT_NE(boot.fw.find_table(guid::FRAMEBUFFER_INFO_TABLE_GUID), nullptr);

  const std::string console = boot.fw.console_text();
  EXPECT_TRUE(contains(console, "EFI stub: Booting Quelm Kernel...\r\n")) << console;
  EXPECT_TRUE(contains(console, "EFI stub: Generating empty DTB\r\n")) << console;
  EXPECT_FALSE(contains(console, "ERROR")) << console;
}

// A wrong signature means that no pointer in the table can be relied on, so the entry must return
// before it calls through any of them.
TEST(UefiBootEntry, SignatureOffInAnyByteCallsNothing) {
  for (int byte = 0; byte < 8; ++byte) {
    SCOPED_TRACE(byte);
    EntryBoot boot;
    EFI_SYSTEM_TABLE* table = boot.fw.table();
    // Flips the lowest bit of one byte: for byte 2 the mask is 0x10000. The 64-bit operand is
    // needed because the shift goes up to 56.
    table->Hdr.Signature ^= uint64_t{0x01} << (8 * byte);
    EXPECT_EQ(uefi_boot_entry(boot.fw.image_handle(), table), EFI_INVALID_PARAMETER);
    // The global is assigned even on refusal; EntryBoot's destructor clears it.
    EXPECT_EQ(system_table, table);
    // No call at all also means no error message, so the status is the only report.
    EXPECT_TRUE(boot.fw.calls().empty());
    EXPECT_FALSE(handover.called);
  }
}

// 8704 pages at a fixed address. Matching both the allocation type and the page count keeps the
// injected failure away from the stub's other AllocatePages calls.
bool is_kernel_allocation(const fake::Call& c) {
  return c.args[0] == AllocateAddress && c.args[2] == 0x2200000 / 4096;
}
// 512 pages, 2 MiB, below a maximum address: the buffer for the updated tree. The initrd is also
// asked for below a maximum, so the page count is what separates the two.
bool is_tree_allocation(const fake::Call& c) {
  return c.args[0] == AllocateMaxAddress && c.args[2] == 0x200000 / 4096;
}

TEST(UefiBootEntry, FatalStepsReleaseWhatTheyHoldInOrder) {
  using R = Release;
  struct Case {
    const char* name;
    std::u16string options;
    std::function<void(EntryBoot&)> setup;
    EFI_STATUS status;
    const char* message;
    std::vector<Release> released;
  };
  const std::vector<Case> cases = {
      {"processor check",
       u"",
       [](EntryBoot&) { fake_cpu::registers.id_mmfr0 = 0x10201104; },
       EFI_UNSUPPORTED,
       "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n",
       {}},
      {"loaded image",
       u"",
       [](EntryBoot& b) { b.fail_nth(Service::HandleProtocol, EFI_UNSUPPORTED, 1); },
       EFI_UNSUPPORTED,
       "EFI stub: ERROR: Failed to get loaded image protocol\r\n",
       {}},
      {"command line",
       u"quiet",
       [](EntryBoot& b) { b.fail_nth(Service::AllocatePool, EFI_OUT_OF_RESOURCES, 2); },
       EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n",
       {}},
      {"options",
       u"quiet",
       [](EntryBoot& b) { b.fail_nth(Service::AllocatePool, EFI_DEVICE_ERROR, 3); },
       EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to parse options\r\n",
       {R::cmdline}},
      {"kernel region",
       u"console=ttyAMA0",
       [](EntryBoot& b) {
         b.add_graphics();
         b.fail_when(Service::AllocatePages, EFI_NOT_FOUND, is_kernel_allocation);
       },
       EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to relocate kernel\r\n",
       {R::framebuffer_table, R::framebuffer, R::cmdline}},
      {"kernel larger than its region",
       u"console=ttyAMA0",
       [](EntryBoot& b) {
         b.add_graphics();
         memory_test::set_packed_kernel(0x2000000 - 0x5000, 1);
         // The refusal is the first thing printed once the frame-buffer
         // table exists.
         b.fail_when(Service::ConOut_OutputString, std::nullopt, [&b](const fake::Call&) {
           return b.fw.find_table(guid::FRAMEBUFFER_INFO_TABLE_GUID) != nullptr;
         });
       },
       EFI_LOAD_ERROR,
       "EFI stub: ERROR: Kernel needs 0x1ffb001 bytes, more than the 0x1ffb000 its region "
       "holds\r\n",
       {R::framebuffer_table, R::framebuffer, R::cmdline}},
      {"dtb file",
       u"dtb=\\board.dtb",
       [](EntryBoot& b) {
         b.add_graphics();
         b.add_dtb_file(u"\\board.dtb");
         b.fail_when(Service::File_Open, EFI_NOT_FOUND, [](const fake::Call&) { return true; });
       },
       EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to load device tree!\r\n",
       {R::kernel_region, R::framebuffer_table, R::framebuffer, R::cmdline}},
      {"update, tree from a file",
       u"dtb=\\board.dtb",
       [](EntryBoot& b) {
         b.add_graphics();
         b.add_initrd();
         b.add_dtb_file(u"\\board.dtb");
         b.fail_when(Service::AllocatePages, EFI_OUT_OF_RESOURCES, is_tree_allocation);
       },
       EFI_LOAD_ERROR,
       "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n",
       {R::initrd, R::dtb_file, R::kernel_region, R::framebuffer_table, R::framebuffer,
        R::cmdline}},
      {"update, firmware's tree",
       u"console=ttyAMA0",
       [](EntryBoot& b) {
         static std::vector<uint8_t> tree = empty_tree();
         b.fw.install_table(guid::DEVICE_TREE_TABLE_GUID, tree.data());
         b.add_initrd();
         b.fail_when(Service::AllocatePages, EFI_OUT_OF_RESOURCES, is_tree_allocation);
       },
       EFI_LOAD_ERROR,
       "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n",
       {R::initrd, R::kernel_region, R::cmdline}},
      // The initrd's pages go back as allocated, for the size query's
      // figure, not by the size the transfer reported.
      {"update, initrd transfer reporting no bytes",
       u"console=ttyAMA0",
       [](EntryBoot& b) {
         b.add_initrd();
         b.initrd.transfer_size = 0u;
         b.fail_when(Service::AllocatePages, EFI_OUT_OF_RESOURCES, is_tree_allocation);
       },
       EFI_LOAD_ERROR,
       "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n",
       {R::initrd, R::kernel_region, R::cmdline}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryBoot boot(c.options);
    c.setup(boot);
    EXPECT_EQ(boot.run(), c.status);
    EXPECT_FALSE(handover.called);
    EXPECT_TRUE(contains(boot.fw.console_text(), c.message)) << boot.fw.console_text();
    EXPECT_EQ(boot.releases(), c.released);
    // No page may outlive a fatal step.
    for (const fake::Region& r : boot.fw.allocated_pages())
      ADD_FAILURE() << std::hex << "pages left at 0x" << r.start;
    for (const auto& p : boot.fw.pools()) {
      EXPECT_NE(p.pointer, boot.held.cmdline);
      EXPECT_FALSE(p.type == EfiRuntimeServicesData && p.size == 64) << "frame-buffer record left";
    }
    EXPECT_EQ(boot.fw.find_table(guid::FRAMEBUFFER_INFO_TABLE_GUID), nullptr);
  }
}

TEST(UefiBootEntry, NothingIsReleasedOrPrintedOnceExitBootServicesWasCalled) {
  EntryBoot boot(u"console=ttyAMA0");
  boot.add_graphics();
  boot.add_initrd();
  boot.fw.set_check_exit_window(true);
  // EFI_INVALID_PARAMETER is the answer for a stale map key, the one failure the stub retries. A
  // second exit attempt with a fresh memory map is therefore allowed, and it has to fail as well
  // for the boot to end in an error.
  boot.fw.fail(Service::ExitBootServices, EFI_INVALID_PARAMETER, 1, 0);
  EFI_STATUS status = EFI_SUCCESS;
  const std::string before_exit = [&] {
    status = boot.run();
    return boot.fw.console_text();
  }();
  EXPECT_TRUE(efi_error(status));
  EXPECT_FALSE(handover.called);
  const auto& calls = boot.fw.calls();
  size_t first_exit = 0;
  while (first_exit < calls.size() && calls[first_exit].service != Service::ExitBootServices)
    ++first_exit;
  // Without an exit call the loop below would check nothing and pass.
  ASSERT_LT(first_exit, calls.size());
  for (size_t i = first_exit; i < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].service == Service::ExitBootServices ||
                calls[i].service == Service::GetMemoryMap)
        << fake::service_name(calls[i].service);
  }
  // At this point the status alone reports the failure, because the message would need the
  // firmware's console after the exit call.
  EXPECT_FALSE(contains(before_exit, "Failed to update FDT")) << before_exit;
}

TEST(UefiBootEntry, DtbRefusedUnlessSecureBootReadsDisabled) {
  struct Case {
    const char* name;
    std::function<void(EntryBoot&)> setup;
  };
  const std::vector<Case> cases = {
      {"enabled",
       [](EntryBoot& b) {
         // SecureBoot 1 together with SetupMode 0 is the state that reads as enabled.
         b.fw.set_variable(u"SecureBoot", guid::EFI_GLOBAL_VARIABLE, 6, {1});
         b.fw.set_variable(u"SetupMode", guid::EFI_GLOBAL_VARIABLE, 6, {0});
       }},
      {"unknown", [](EntryBoot& b) { b.fw.fail(Service::GetVariable, EFI_DEVICE_ERROR, 1, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryBoot boot(u"dtb=\\board.dtb");
    boot.add_dtb_file(u"\\board.dtb");
    c.setup(boot);
    // The refusal is not fatal: the boot goes on with an empty tree in place of the file.
    EXPECT_EQ(boot.run(), EFI_SUCCESS);
    EXPECT_TRUE(handover.called);
    // The option is dropped before any file is touched, so the file's content is never read.
    EXPECT_TRUE(boot.files.opened_names().empty());
    const std::string console = boot.fw.console_text();
    EXPECT_TRUE(contains(console, "EFI stub: ERROR: Ignoring DTB from command line.\r\n"))
        << console;
    EXPECT_TRUE(contains(console, "EFI stub: Generating empty DTB\r\n")) << console;
  }
}

// No Secure Boot variable is set in this test, and that counts as disabled. A variable that cannot
// be read, as in the "unknown" case above, does not.
TEST(UefiBootEntry, DtbFileUsedWhenSecureBootReadsDisabled) {
  EntryBoot boot(u"dtb=\\board.dtb");
  boot.add_dtb_file(u"\\board.dtb");
  EXPECT_EQ(boot.run(), EFI_SUCCESS);
  EXPECT_TRUE(handover.called);
  const std::string console = boot.fw.console_text();
  EXPECT_TRUE(contains(console, "EFI stub: Using DTB from command line\r\n")) << console;
  EXPECT_FALSE(contains(console, "Ignoring")) << console;
}

TEST(UefiBootEntry, PropertiesTablesSetFlatMapAndNovamap) {
  struct Case {
    const char* name;
    std::u16string options;
    std::optional<uint64_t> protection;  // EFI_PROPERTIES_TABLE's attribute
    std::optional<uint32_t> supported;   // EFI_RT_PROPERTIES_TABLE's mask
    uint8_t flat;
    uint8_t novamap;
  };
  const std::vector<Case> cases = {
      {"no tables", u"", {}, {}, 0, 0},
      {"flat", u"", 0x1, {}, 1, 0},
      {"only high bits", u"", 0xfffffffeull | (1ull << 32), {}, 0, 0},
      {"mask without SetVirtualAddressMap", u"", {}, 0x3fff & ~0x80u, 0, 1},
      {"mask of 0", u"", {}, 0, 0, 1},
      {"mask with SetVirtualAddressMap", u"", {}, 0x80, 0, 0},
      {"option kept with full mask", u"efi=novamap", {}, 0x3fff, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryBoot boot(c.options);
    EFI_PROPERTIES_TABLE properties{0x10000, sizeof(EFI_PROPERTIES_TABLE),
                                    c.protection.value_or(0)};
    EFI_RT_PROPERTIES_TABLE rt_properties{1, sizeof(EFI_RT_PROPERTIES_TABLE),
                                          c.supported.value_or(0)};
    if (c.protection) boot.fw.install_table(guid::EFI_PROPERTIES_TABLE, &properties);
    if (c.supported) boot.fw.install_table(guid::EFI_RT_PROPERTIES_TABLE, &rt_properties);
    boot.fw.add_region(fake::Region{EfiRuntimeServicesData, 0xff000000, 4, EFI_MEMORY_RUNTIME, 0});
    EXPECT_EQ(boot.run(), EFI_SUCCESS);
    EXPECT_EQ(runtime_map_flat, c.flat);
    EXPECT_EQ(opt_novamap, c.novamap);
    EXPECT_EQ(boot.fw.count(Service::SetVirtualAddressMap), c.novamap ? 0u : 1u);
  }
}

TEST(UefiBootEntry, MemReserveFailuresOnlyPrint) {
  // A warning (top bit clear) is no success either: the allocation then
  // gave no pointer to write the record through.
  constexpr EFI_STATUS warn_buffer_too_small = 4;
  struct Case {
    const char* name;
    Service service;
    EFI_STATUS status;
    const char* message;
  };
  const char* allocation_failed = "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n";
  const char* installation_failed =
      "EFI stub: ERROR: Failed to install memreserve config table!\r\n";
  const std::vector<Case> cases = {
      {"allocation", Service::AllocatePool, EFI_OUT_OF_RESOURCES, allocation_failed},
      {"allocation warning", Service::AllocatePool, warn_buffer_too_small, allocation_failed},
      {"installation", Service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES,
       installation_failed},
      {"installation warning", Service::InstallConfigurationTable, warn_buffer_too_small,
       installation_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryBoot boot;
    // The reservation record is the 16-byte pool asked for once the
    // processor-state record (also 16 bytes) is installed.
    boot.fw.hook(c.service, [&boot, &c](const fake::Call& call) -> std::optional<EFI_STATUS> {
      const bool ours =
          c.service == Service::AllocatePool
              ? call.args[1] == sizeof(MemReserveRecord) &&
                    boot.fw.find_table(guid::CPU_STATE_TABLE_GUID) != nullptr
              : guid_equal(*call.arg<const EFI_GUID*>(0), guid::MEMRESERVE_TABLE_GUID);
      return ours ? std::optional<EFI_STATUS>(c.status) : std::nullopt;
    });
    EXPECT_EQ(boot.run(), EFI_SUCCESS);
    EXPECT_TRUE(handover.called);
    EXPECT_TRUE(contains(boot.fw.console_text(), c.message)) << boot.fw.console_text();
    EXPECT_EQ(boot.fw.find_table(guid::MEMRESERVE_TABLE_GUID), nullptr);
  }
}

TEST(UefiBootEntry, InitrdBelowItsLimitOrSkipped) {
  struct Case {
    const char* name;
    std::u16string options;
    bool loaded;
  };
  const std::vector<Case> cases = {{"offered", u"", true}, {"noinitrd", u"noinitrd", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryBoot boot(c.options);
    boot.add_initrd();
    std::optional<uint64_t> limit;
    boot.fw.hook(Service::AllocatePages,
                 [&limit](const fake::Call& call) -> std::optional<EFI_STATUS> {
                   // Read while the call is being made: on entry the argument points to the
                   // highest allowed address, and a successful allocation overwrites it with the
                   // region's start.
                   if (call.args[0] == AllocateMaxAddress && call.args[2] == initrd_pages)
                     limit = *call.arg<EFI_PHYSICAL_ADDRESS*>(3);
                   return std::nullopt;
                 });
    EXPECT_EQ(boot.run(), EFI_SUCCESS);
    ASSERT_TRUE(handover.called);
    const int chosen = fdt_path_offset(handover.fdt, "/chosen");
    EXPECT_EQ(fdt_getprop(handover.fdt, chosen, "quelm,initrd-start", nullptr) != nullptr,
              c.loaded);
    // With "noinitrd" the stub does not even search for the device path.
    EXPECT_EQ(boot.fw.count(Service::LocateDevicePath) != 0, c.loaded);
    if (!c.loaded) continue;
    // The limit never wraps below the kernel, also when the host arena
    // (and so the kernel) lies at or above 0xE0000000.
    ASSERT_TRUE(limit.has_value());
    const uint32_t expected = initrd_hard_limit(handover.kernel_address);
    // The limit is cut down to the last byte of a whole page: 0x60000800 becomes 0x5fffffff, while
    // 0x5fffffff stays as it is. The sum is 64 bits wide so that 0xffffffff plus 1 does not wrap
    // to 0.
    EXPECT_EQ(*limit, ((uint64_t(expected) + 1) & ~0xfffull) - 1);
    EXPECT_GT(*limit, handover.kernel_address);
    EXPECT_FALSE(contains(boot.fw.console_text(), "Failed to load initrd"));
  }
}

TEST(UefiBootEntry, InitrdFailureOnlyPrints) {
  EntryBoot boot;
  boot.add_initrd();
  // The protocol is still found and only the transfer fails, so this covers an initrd that is
  // offered but cannot be read.
  boot.initrd.transfer_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(boot.run(), EFI_SUCCESS);
  ASSERT_TRUE(handover.called);
  EXPECT_TRUE(contains(boot.fw.console_text(), "EFI stub: ERROR: Failed to load initrd!\r\n"));
  const int chosen = fdt_path_offset(handover.fdt, "/chosen");
  // The tree must not name an initrd that was not loaded, or the kernel would be pointed at memory
  // without one.
  EXPECT_EQ(fdt_getprop(handover.fdt, chosen, "quelm,initrd-start", nullptr), nullptr);
}

}  // namespace
