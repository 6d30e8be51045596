// Fixture for the memory-map, page and placement tests: the fake firmware
// with scripted memory maps and page services.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "efi/options_state.h"
#include "efi/system_table.h"
#include "tests/efi_options/option_defaults.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace memory_test {

using namespace efi;

struct Desc {
  uint32_t type;
  uint64_t start;
  uint64_t pages;
};

// One scripted GetMemoryMap answer: the status and the sizes reported.  On
// success the reported bytes are written, so an answer larger than the
// buffer shows up as an overrun.
struct MapAnswer {
  EFI_STATUS status;
  UINTN map_size;
  UINTN desc_size;
};

inline constexpr UINTN scripted_key = 0x4b4559;
inline constexpr uint32_t scripted_version = 1;

class MemoryTest : public ::testing::Test {
 protected:
  MemoryTest() { fresh_firmware(); }
  ~MemoryTest() override {
    system_table = nullptr;
    efi_options_test::reset_options();
  }

  // A new firmware with no hooks or calls, for the next case of a table;
  // only one may be alive at a time.
  void fresh_firmware() {
    fw.reset();
    requested.clear();
    fw = std::make_unique<fake::FakeFirmware>();
    system_table = fw->table();
  }

  // GetMemoryMap answers as firmware would with these descriptors at the
  // given stride: too small with the needed size, else the whole map.
  void script_map(std::vector<Desc> descs, UINTN desc_size = 48) {
    fw->hook(fake::Service::GetMemoryMap, [descs, desc_size](const fake::Call& call) {
      UINTN* size = call.arg<UINTN*>(0);
      auto* buffer = call.arg<uint8_t*>(1);
      const UINTN needed = UINTN(descs.size()) * desc_size;
      *call.arg<UINTN*>(3) = desc_size;
      if (*size < needed) {
        *size = needed;
        return std::optional<EFI_STATUS>(EFI_BUFFER_TOO_SMALL);
      }
      std::memset(buffer, 0xa5, needed);
      for (size_t i = 0; i < descs.size(); ++i) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = descs[i].type;
        d.PhysicalStart = descs[i].start;
        d.NumberOfPages = descs[i].pages;
        std::memcpy(buffer + i * desc_size, &d, sizeof d);
      }
      *size = needed;
      *call.arg<UINTN*>(2) = scripted_key;
      *call.arg<uint32_t*>(4) = scripted_version;
      return std::optional<EFI_STATUS>(EFI_SUCCESS);
    });
  }

  // GetMemoryMap gives these answers, one per call, in order.
  void script_answers(std::vector<MapAnswer> answers) {
    auto queue = std::make_shared<std::deque<MapAnswer>>(answers.begin(), answers.end());
    fw->hook(fake::Service::GetMemoryMap, [queue](const fake::Call& call) {
      if (queue->empty()) {
        ADD_FAILURE() << "more GetMemoryMap calls than scripted answers";
        return std::optional<EFI_STATUS>(EFI_DEVICE_ERROR);
      }
      const MapAnswer answer = queue->front();
      queue->pop_front();
      *call.arg<UINTN*>(0) = answer.map_size;
      *call.arg<UINTN*>(3) = answer.desc_size;
      if (answer.status == EFI_SUCCESS) {
        std::memset(call.arg<uint8_t*>(1), 0, answer.map_size);
        *call.arg<UINTN*>(2) = scripted_key;
        *call.arg<uint32_t*>(4) = scripted_version;
      }
      return std::optional<EFI_STATUS>(answer.status);
    });
  }

  // AllocatePages succeeds at the address it is given (AllocateAddress) or
  // at fixed_address (the other types), without touching the model; the
  // limit or address it was given is kept in requested.
  void accept_page_requests(uint64_t fixed_address = 0) {
    fw->hook(fake::Service::AllocatePages, [this, fixed_address](const fake::Call& call) {
      auto* memory = call.arg<EFI_PHYSICAL_ADDRESS*>(3);
      requested.push_back(*memory);
      if (call.arg<uint32_t>(0) != AllocateAddress) *memory = fixed_address;
      return std::optional<EFI_STATUS>(EFI_SUCCESS);
    });
    fw->hook(fake::Service::FreePages,
            [](const fake::Call&) { return std::optional<EFI_STATUS>(EFI_SUCCESS); });
  }

  // (address, pages) of every FreePages call, in order.
  std::vector<std::pair<uint64_t, uint64_t>> freed() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const fake::Call& call : fw->calls(fake::Service::FreePages)) {
      out.emplace_back(call.arg<uint64_t>(0), call.arg<uint64_t>(1));
    }
    return out;
  }

  // Byte sizes of every AllocatePool call, in order.
  std::vector<UINTN> pool_requests() const {
    std::vector<UINTN> out;
    for (const fake::Call& call : fw->calls(fake::Service::AllocatePool)) {
      out.push_back(call.arg<UINTN>(1));
    }
    return out;
  }

  std::unique_ptr<fake::FakeFirmware> fw;
  std::vector<uint64_t> requested;
};

}  // namespace memory_test
