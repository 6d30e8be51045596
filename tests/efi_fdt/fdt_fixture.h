// Fixture for the device-tree and exit tests: the fake firmware with the
// exit window checked, the stub's flags restored, and readers for the tree
// and the maps the stub leaves behind.
#pragma once

#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/fdt_update.h"
#include "efi/options_state.h"
#include "efi/runtime_map.h"
#include "efi/system_table.h"
#include "tests/efi_options/option_defaults.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace fdt_test {

using namespace efi;
using Bytes = std::vector<uint8_t>;

inline Bytes be(uint64_t value, int bytes) {
  Bytes out(bytes);
  for (int i = bytes; i-- > 0; value >>= 8) out[i] = uint8_t(value);
  return out;
}

inline Bytes load_tree(const std::string& name) {
  std::ifstream in(std::string(EFI_FDT_TREES) + "/" + name + ".dtb", std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A property's bytes, or nullopt when the node or property is missing.
inline std::optional<Bytes> property(const void* fdt, const char* path, const char* name) {
  const int node = fdt_path_offset(fdt, path);
  if (node < 0) return std::nullopt;
  int length = 0;
  const auto* value = static_cast<const uint8_t*>(fdt_getprop(fdt, node, name, &length));
  if (value == nullptr) return std::nullopt;
  return Bytes(value, value + length);
}

inline EFI_MEMORY_DESCRIPTOR descriptor_at(const void* map, UINTN desc_size, size_t index) {
  EFI_MEMORY_DESCRIPTOR d;
  std::memcpy(&d, static_cast<const uint8_t*>(map) + index * desc_size, sizeof d);
  return d;
}

// What the caller's tree variable holds before the call: kept on failure.
inline void* const untouched = reinterpret_cast<void*>(uintptr_t(0x5a5a5000));
inline constexpr UINTN desc_size = 48;  // the fake firmware's stride

class FdtTest : public ::testing::Test {
 protected:
  FdtTest() { fresh_firmware(); }
  ~FdtTest() override {
    fw.reset();
    system_table = nullptr;
    efi_options_test::reset_options();
    runtime_map_flat = 0;
  }

  // A new firmware for the next case of a table; only one may be alive.
  void fresh_firmware() {
    fw.reset();
    fw = std::make_unique<fake::FakeFirmware>();
    fw->set_check_exit_window(true);
    system_table = fw->table();
    new_fdt = untouched;
    exit_called = false;
  }

  EFI_STATUS update(const void* fdt, uint32_t fdt_size, const char* cmdline = "console=ttyAMA0",
                    uint64_t initrd_addr = 0, uint64_t initrd_size = 0) {
    return update_fdt_and_exit_boot_services(fw->image_handle(), &new_fdt, initrd_addr, initrd_size,
                                             cmdline, fdt, fdt_size, &exit_called);
  }

  // A runtime region above the arena (above 4 GiB on this 32-bit host, so
  // it never overlaps host memory).
  void add_runtime(uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type = EfiRuntimeServicesData) {
    fw->add_region({type, start, pages, EFI_MEMORY_RUNTIME | 0xf});
  }

  // The buffer of the last GetMemoryMap call: the final map.
  EFI_MEMORY_DESCRIPTOR* final_map() const {
    return fw->calls(fake::Service::GetMemoryMap).back().arg<EFI_MEMORY_DESCRIPTOR*>(1);
  }

  std::optional<Bytes> chosen(const char* name) const { return property(new_fdt, "/chosen", name); }

  std::unique_ptr<fake::FakeFirmware> fw;
  void* new_fdt = untouched;
  bool exit_called = false;
};

}  // namespace fdt_test
