/*
 * Simulates UEFI firmware inside a test process, with service tables whose functions work on the
 * one live FakeFirmware object. Each modelled service first goes through enter(), which records
 * the call and may return an injected or hooked status. Otherwise it checks its arguments and
 * works on plain containers: memory regions, pool blocks, events, handles, tables and variables.
 * Time is a counter that moves only in Stall and WaitForEvent, so nothing really sleeps. Changes
 * to memory raise a map key, which ExitBootServices compares with the caller's. Misuse is reported
 * as a GoogleTest failure, mostly without stopping the run.
 */
#include "tests/fake_firmware/fake_firmware.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace fake {
namespace {

// UEFI service functions carry no context argument, so the static functions in Model find their
// object through this pointer. The constructor sets it and the destructor clears it.
FakeFirmware* current_firmware = nullptr;

// Both constants must stay powers of two, since they are used as masks of the form ~(x - 1). They
// are 64-bit so that such a mask keeps the upper half of an address.
constexpr uint64_t page_size = EFI_PAGE_SIZE;
constexpr uint64_t arena_alignment = 2u << 20;
// Fill patterns: fresh allocations and freed memory are never zero, so
// code that relies on either shows up.
constexpr uint8_t fresh_fill = 0xcc;
constexpr uint8_t freed_fill = 0xdd;

bool guid_matches(const EFI_GUID& a, const EFI_GUID& b) { return guid_equal(a, b); }

}  // namespace

FakeFirmware& firmware() {
  // A reference must be returned and there is no object to refer to, so the failure is recorded
  // and the process ends.
  if (current_firmware == nullptr) {
    ADD_FAILURE() << "firmware service called with no FakeFirmware alive";
    std::abort();
  }
  return *current_firmware;
}

// The cases are generated from the same service lists as the enumerators, so a service added to a
// list gets its name here without an edit. Service::count is a size, not a service, and gives "?".
const char* service_name(Service service) {
  switch (service) {
#define FAKE_FIRMWARE_NAME(name) \
  case Service::name:            \
    return #name;
    FAKE_FIRMWARE_BOOT_SERVICES(FAKE_FIRMWARE_NAME)
    FAKE_FIRMWARE_RUNTIME_SERVICES(FAKE_FIRMWARE_NAME)
    FAKE_FIRMWARE_PROTOCOL_MEMBERS(FAKE_FIRMWARE_NAME)
#undef FAKE_FIRMWARE_NAME
    case Service::count:
      break;
  }
  return "?";
}

// Separates the services that remain callable after ExitBootServices from the rest. Console and
// other protocol members fall into the default and count as boot-time only.
bool is_runtime_service(Service service) {
  switch (service) {
#define FAKE_FIRMWARE_RUNTIME(name) case Service::name:
    FAKE_FIRMWARE_RUNTIME_SERVICES(FAKE_FIRMWARE_RUNTIME)
#undef FAKE_FIRMWARE_RUNTIME
      return true;
    default:
      return false;
  }
}

// Converts UTF-16 to UTF-8 one code point at a time. A surrogate without its partner becomes
// U+FFFD, so the result is well-formed UTF-8 for any input.
std::string to_utf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // The bound i + 1 < size keeps a high surrogate at the very end from reading past the text; it
    // then falls to the lone surrogate case below.
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
        text[i + 1] <= 0xdfff) {
      // Each half carries ten bits. For d83d de00 this is 0x10000 + (0x3d << 10) + 0x200 =
      // 0x1f600, and the extra ++i skips the second half.
      c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00);
      ++i;
    } else if (c >= 0xd800 && c <= 0xdfff) {
      c = 0xfffd;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // The shift binds tighter than the or, so this is 0xc0 | (c >> 6). U+00E9 gives c3 a9.
      out += char(0xc0 | c >> 6);
      out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: U+20AC gives e2 82 ac.
      out += char(0xe0 | c >> 12);
      out += char(0x80 | (c >> 6 & 0x3f));
      out += char(0x80 | (c & 0x3f));
    } else {
      // Four bytes are reached only through a surrogate pair: U+1F600 gives f0 9f 98 80.
      out += char(0xf0 | c >> 18);
      out += char(0x80 | (c >> 12 & 0x3f));
      out += char(0x80 | (c >> 6 & 0x3f));
      out += char(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// The service functions.  Each records its call through enter(), which
// also applies injected failures and hooks, then runs the model.
struct FakeFirmware::Model {
  static FakeFirmware& fw() { return firmware(); }

  // --- Memory.

  static EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                  EFI_PHYSICAL_ADDRESS* memory) {
    FakeFirmware& f = fw();
    // The pattern used by every service here: the call is recorded before its arguments are
    // checked, so refused calls appear in the log too. An engaged optional ends the call at once,
    // even when it holds EFI_SUCCESS, and the model's state stays untouched.
    if (auto status = f.enter(Service::AllocatePages, type, memory_type, pages, memory)) {
      return *status;
    }
    // Memory types between EfiMaxMemoryType and 0x7fffffff are refused. Those from 0x80000000 up,
    // which UEFI leaves to OS loaders, are accepted.
    if (memory == nullptr || pages == 0 || type >= MaxAllocateType ||
        (memory_type >= EfiMaxMemoryType && memory_type < 0x80000000u)) {
      return EFI_INVALID_PARAMETER;
    }
    const uint64_t bytes = uint64_t(pages) * page_size;
    // A fixed address succeeds only if the whole range lies inside a single free region.
    if (type == AllocateAddress) {
      const uint64_t start = *memory;
      if (start % page_size != 0) return EFI_NOT_FOUND;
      for (size_t i = 0; i < f.regions_.size(); ++i) {
        const Region& r = f.regions_[i];
        if (r.type == EfiConventionalMemory && r.start <= start &&
            start + bytes <= r.start + r.pages * page_size) {
          // carve replaces entries of regions_, so r must not be used after this call. The same
          // holds for the other two callers of carve.
          f.carve(i, start, pages, memory_type, true);
          return EFI_SUCCESS;
        }
      }
      return EFI_NOT_FOUND;
    }
    // Any pages or below a limit: the highest fit, as firmware does.
    const uint64_t limit = type == AllocateMaxAddress ? *memory : ~uint64_t(0);
    // regions_ is sorted by start address, so walking it backwards and cutting from the end of a
    // region gives the highest fit. The i-- > 0 form lets an unsigned index stop after entry 0.
    for (size_t i = f.regions_.size(); i-- > 0;) {
      const Region& r = f.regions_[i];
      if (r.type != EfiConventionalMemory || r.pages < pages) continue;
      uint64_t end = r.start + r.pages * page_size;
      // Rounds down to a page boundary below the limit. With limit 0x12345 and a free region
      // 0x10000 to 0x20000, end becomes 0x12000, and one page is placed at 0x11000. With no limit
      // the condition is never true, so limit + 1 cannot wrap to zero.
      if (end - 1 > limit) end = (limit + 1) & ~(page_size - 1);
      // Also skips a region lying wholly above the limit, where end has been pulled down below
      // r.start.
      if (end < r.start + bytes) continue;
      const uint64_t start = end - bytes;
      f.carve(i, start, pages, memory_type, true);
      *memory = start;
      return EFI_SUCCESS;
    }
    return EFI_OUT_OF_RESOURCES;
  }

  static EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::FreePages, memory, pages)) return *status;
    const uint64_t bytes = uint64_t(pages) * page_size;
    if (memory % page_size != 0 || pages == 0) return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < f.regions_.size(); ++i) {
      const Region& r = f.regions_[i];
      // Part of an allocation may be freed, but the range must lie within one allocated region.
      // Neighbouring allocations are kept as separate regions, so one call cannot free across
      // both.
      if (r.allocated && r.start <= memory && memory + bytes <= r.start + r.pages * page_size) {
        f.carve(i, memory, pages, EfiConventionalMemory, false);
        // Without merging, freed pages would stay split, and a later request larger than each
        // piece would fail although the space is contiguous.
        f.merge_free_regions();
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS GetMemoryMap(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key,
                                 UINTN* descriptor_size, uint32_t* descriptor_version) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::GetMemoryMap, map_size, map, map_key, descriptor_size,
                              descriptor_version)) {
      return *status;
    }
    if (map_size == nullptr) return EFI_INVALID_PARAMETER;
    // The stride comes from the options and may exceed sizeof(EFI_MEMORY_DESCRIPTOR), as UEFI
    // permits. Callers that step through the map by sizeof instead of the reported size then read
    // wrong entries. It must not be smaller than the structure, because a whole descriptor is
    // copied into each slot.
    const UINTN stride = f.options_.descriptor_size;
    const UINTN need = UINTN(f.regions_.size()) * stride;
    if (descriptor_size != nullptr) *descriptor_size = stride;
    if (descriptor_version != nullptr) *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    // The size is checked before the pointers, so the usual first query with a size of 0 and no
    // buffer gets the needed size and EFI_BUFFER_TOO_SMALL rather than an invalid parameter.
    if (*map_size < need) {
      *map_size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (map == nullptr || map_key == nullptr) return EFI_INVALID_PARAMETER;
    uint8_t* out = reinterpret_cast<uint8_t*>(map);
    for (const Region& r : f.regions_) {
      // Clears the whole slot, including the padding beyond the structure when the stride is
      // larger.
      std::memset(out, 0, stride);
      EFI_MEMORY_DESCRIPTOR d{};
      d.Type = r.type;
      d.PhysicalStart = r.start;
      d.VirtualStart = r.virtual_start;
      d.NumberOfPages = r.pages;
      d.Attribute = r.attribute;
      std::memcpy(out, &d, sizeof d);
      out += stride;
    }
    *map_size = need;
    *map_key = f.map_key_;
    // Remembers the position of this call in the log and the key it handed out, for
    // check_exit_window. Only a successful read gets here, so a size query does not count as
    // reading the map.
    f.last_map_read_ = f.calls_.size() - 1;
    f.last_map_key_ = f.map_key_;
    return EFI_SUCCESS;
  }

  static EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::AllocatePool, type, size, buffer)) return *status;
    if (buffer == nullptr || (type >= EfiMaxMemoryType && type < 0x80000000u)) {
      return EFI_INVALID_PARAMETER;
    }
    *buffer = f.new_pool(size, type);
    return EFI_SUCCESS;
  }

  static EFI_STATUS FreePool(void* buffer) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::FreePool, buffer)) return *status;
    // Looks the block up by address before touching it, so a double free or a foreign pointer
    // becomes a test failure instead of heap corruption. The pointer must be the exact start of a
    // block.
    auto it = std::find_if(f.pools_.begin(), f.pools_.end(),
                           [buffer](const Pool& p) { return p.pointer == buffer; });
    if (it == f.pools_.end()) {
      ADD_FAILURE() << "FreePool of " << buffer << ", which is no live pool allocation";
      return EFI_INVALID_PARAMETER;
    }
    std::memset(it->pointer, freed_fill, it->size);
    std::free(it->pointer);
    f.pools_.erase(it);
    // Pool blocks are not listed in regions_, yet allocating or freeing one still makes an earlier
    // map key stale, as it may on real firmware.
    ++f.map_key_;
    return EFI_SUCCESS;
  }

  // --- Events, timers, keys.

  static EFI_STATUS CreateEvent(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify,
                                void* context, EFI_EVENT* event) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::CreateEvent, type, notify_tpl, notify, context, event)) {
      return *status;
    }
    if (event == nullptr) return EFI_INVALID_PARAMETER;
    // Both notify kinds need a function, as UEFI demands. The function is checked and logged with
    // the call, but the stored event keeps only its type.
    if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0 && notify == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Events are held by pointer, so the address given out as the EFI_EVENT stays valid when the
    // vector grows.
    f.events_.push_back(std::make_unique<Event>(Event{type}));
    *event = f.events_.back().get();
    return EFI_SUCCESS;
  }

  static EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_time) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::SetTimer, event, type, trigger_time)) return *status;
    // The key event is not in the event list, so a timer cannot be set on it. Closed events are
    // not found either.
    Event* e = f.find_event(event);
    if (e == nullptr || (e->type & EVT_TIMER) == 0 || type > TimerRelative) {
      return EFI_INVALID_PARAMETER;
    }
    e->armed = type != TimerCancel;
    // The trigger is an absolute time on the simulated clock. Setting a timer again replaces the
    // earlier setting, and the period is zero for a one-shot timer.
    e->trigger = f.now_ + trigger_time;
    e->period = type == TimerPeriodic ? trigger_time : 0;
    return EFI_SUCCESS;
  }

  // Advances the simulated clock to the first event that fires.
  static EFI_STATUS WaitForEvent(UINTN number, EFI_EVENT* events, UINTN* index) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::WaitForEvent, number, events, index)) return *status;
    if (number == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
    // All handles are checked before any waiting, which is why the loop below can use the result
    // of find_event without a null check.
    for (UINTN i = 0; i < number; ++i) {
      if (events[i] != f.wait_for_key_ && f.find_event(events[i]) == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
    }
    // Each pass either returns an event that is due or moves the clock to the earliest one
    // pending. After such a move the next pass finds at least one event due, so there are at most
    // two passes.
    for (;;) {
      std::optional<Ticks> next;
      for (UINTN i = 0; i < number; ++i) {
        Ticks at;
        if (events[i] == f.wait_for_key_) {
          if (f.keys_.empty()) continue;
          // Only the front key counts. A key queued later with a shorter delay waits behind it.
          at = f.keys_.front().at;
        } else {
          Event* e = f.find_event(events[i]);
          if (!e->armed) continue;
          at = e->trigger;
        }
        // Events are tried in array order, so when several are due the lowest index wins, even if
        // a later entry came due first.
        if (at <= f.now_) {
          if (events[i] != f.wait_for_key_) {
            Event* e = f.find_event(events[i]);
            // A one-shot timer disarms when it fires; a periodic one moves on from its old
            // trigger, not from now_. With period 10, trigger 10 and a clock at 25, it fires at
            // once for 10 and again for 20, then waits for 30. A key stays queued until
            // ReadKeyStroke takes it.
            e->armed = e->period != 0;
            e->trigger += e->period;
          }
          *index = i;
          return EFI_SUCCESS;
        }
        if (!next || at < *next) next = at;
      }
      // Nothing pending could ever end the wait, so the test fails here rather than hanging.
      if (!next) {
        ADD_FAILURE() << "WaitForEvent would wait for ever: no key queued, no timer armed";
        return EFI_INVALID_PARAMETER;
      }
      f.now_ = *next;
    }
  }

  static EFI_STATUS CloseEvent(EFI_EVENT event) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::CloseEvent, event)) return *status;
    Event* e = f.find_event(event);
    if (e == nullptr) return EFI_INVALID_PARAMETER;
    // The entry is marked, not erased. Its address is therefore not reused for a new event, and
    // later use of the closed handle is recognised as invalid.
    e->closed = true;
    return EFI_SUCCESS;
  }

  static EFI_STATUS Stall(UINTN microseconds) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::Stall, microseconds)) return *status;
    f.now_ += Ticks(microseconds) * ticks_per_microsecond;
    return EFI_SUCCESS;
  }

  static EFI_STATUS ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::ConIn_ReadKeyStroke, self, key)) return *status;
    if (key == nullptr) return EFI_INVALID_PARAMETER;
    // A key becomes visible only when the simulated clock reaches its time, so a caller that polls
    // must let time pass through Stall or WaitForEvent.
    if (f.keys_.empty() || f.keys_.front().at > f.now_) return EFI_NOT_READY;
    *key = f.keys_.front().key;
    f.keys_.erase(f.keys_.begin());
    return EFI_SUCCESS;
  }

  // --- Handles and protocols.

  static EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                             EFI_INTERFACE_TYPE type, void* interface) {
    FakeFirmware& f = fw();
    if (auto status =
            f.enter(Service::InstallProtocolInterface, handle, protocol, type, interface)) {
      return *status;
    }
    if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) {
      return EFI_INVALID_PARAMETER;
    }
    // A null handle asks for a new one, which is written back to the caller before the protocol is
    // added.
    if (*handle == nullptr) *handle = f.add_handle();
    Handle* h = f.find_handle(*handle);
    // A handle takes each protocol GUID once through this service; a second installation is
    // refused.
    if (h == nullptr || f.has_protocol(h, *protocol)) return EFI_INVALID_PARAMETER;
    h->protocols.emplace_back(*protocol, interface);
    return EFI_SUCCESS;
  }

  static EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::HandleProtocol, handle, protocol, interface)) {
      return *status;
    }
    Handle* h = f.find_handle(handle);
    if (h == nullptr || protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
    return f.has_protocol(h, *protocol, interface) ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }

  static EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface,
                                 EFI_HANDLE agent, EFI_HANDLE controller, uint32_t attributes) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::OpenProtocol, handle, protocol, interface, agent, controller,
                              attributes)) {
      return *status;
    }
    Handle* h = f.find_handle(handle);
    // A test-only open asks just whether the protocol is there, so interface may be null and is
    // left unwritten even when it is given.
    const bool test_only = attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
    if (h == nullptr || protocol == nullptr || (interface == nullptr && !test_only)) {
      return EFI_INVALID_PARAMETER;
    }
    return f.has_protocol(h, *protocol, test_only ? nullptr : interface) ? EFI_SUCCESS
                                                                         : EFI_UNSUPPORTED;
  }

  // Shared by both handle searches and yields handles in creation order. The protocol is
  // dereferenced unless all handles are wanted, so callers must rule out null for ByProtocol
  // first.
  static void matching_handles(FakeFirmware& f, EFI_LOCATE_SEARCH_TYPE type,
                               const EFI_GUID* protocol, std::vector<EFI_HANDLE>& out) {
    for (const auto& h : f.handles_) {
      if (type == AllHandles || f.has_protocol(h.get(), *protocol)) {
        out.push_back(h.get());
      }
    }
  }

  static EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key,
                                 UINTN* size, EFI_HANDLE* buffer) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::LocateHandle, type, protocol, key, size, buffer)) {
      return *status;
    }
    if (size == nullptr || (type == ByProtocol && protocol == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    if (type != AllHandles && type != ByProtocol) return EFI_UNSUPPORTED;
    std::vector<EFI_HANDLE> found;
    matching_handles(f, type, protocol, found);
    if (found.empty()) return EFI_NOT_FOUND;
    const UINTN need = UINTN(found.size() * sizeof(EFI_HANDLE));
    // With a short buffer only the needed byte count is written; the caller allocates and asks
    // again. No match at all is reported earlier as EFI_NOT_FOUND, with size unchanged.
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    std::copy(found.begin(), found.end(), buffer);
    *size = need;
    return EFI_SUCCESS;
  }

  static EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol,
                                       void* key, UINTN* count, EFI_HANDLE** buffer) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::LocateHandleBuffer, type, protocol, key, count, buffer)) {
      return *status;
    }
    if (count == nullptr || buffer == nullptr || (type == ByProtocol && protocol == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    if (type != AllHandles && type != ByProtocol) return EFI_UNSUPPORTED;
    std::vector<EFI_HANDLE> found;
    matching_handles(f, type, protocol, found);
    if (found.empty()) return EFI_NOT_FOUND;
    // Pool memory the caller frees with FreePool.
    auto* out = static_cast<EFI_HANDLE*>(
        f.new_pool(UINTN(found.size() * sizeof(EFI_HANDLE)), EfiBootServicesData));
    // The array came from new_pool, so this call also changes the map key. Used between reading
    // the memory map and leaving boot services, it makes that key stale.
    std::copy(found.begin(), found.end(), out);
    *count = UINTN(found.size());
    *buffer = out;
    return EFI_SUCCESS;
  }

  static EFI_STATUS LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::LocateProtocol, protocol, registration, interface)) {
      return *status;
    }
    if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
    // Returns the interface of the earliest created handle that carries the protocol.
    for (const auto& h : f.handles_) {
      if (f.has_protocol(h.get(), *protocol, interface)) return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }

  // The handle with the protocol whose device path is the longest
  // node-wise prefix of *path; *path is moved past that prefix.
  static EFI_STATUS LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                                     EFI_HANDLE* device) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::LocateDevicePath, protocol, path, device)) return *status;
    if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Both paths are read as byte sequences, since device path nodes vary in length and each one
    // states its own.
    const uint8_t* wanted = reinterpret_cast<const uint8_t*>(*path);
    Handle* best = nullptr;
    size_t best_length = 0;
    for (const auto& h : f.handles_) {
      if (h->device_path.empty() || !f.has_protocol(h.get(), *protocol)) continue;
      // The handle's path without its end node must match whole nodes.
      size_t length = 0;
      bool match = true;
      while (match) {
        auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(&h->device_path[length]);
        // Reaching the handle's end node with every earlier node equal means its path is a prefix.
        // The stored path must therefore finish with an end node, which stops this loop.
        if (is_device_path_end(node)) break;
        const uint32_t node_length = device_path_node_length(node);
        auto* want = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(wanted + length);
        // The wanted path may end first, which is a mismatch. Lengths are compared before memcmp,
        // so the comparison stays within the wanted node.
        match = !is_device_path_end(want) && device_path_node_length(want) == node_length &&
                std::memcmp(want, node, node_length) == 0;
        length += node_length;
      }
      // On equal lengths the earlier handle stays. The test for null lets a path made only of an
      // end node match with length 0.
      if (match && (best == nullptr || length > best_length)) {
        best = h.get();
        best_length = length;
      }
    }
    if (best == nullptr) return EFI_NOT_FOUND;
    *device = best;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*path) +
                                                        best_length);
    return EFI_SUCCESS;
  }

  static EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver,
                                         EFI_HANDLE child) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::DisconnectController, controller, driver, child)) {
      return *status;
    }
    // Only the controller handle is checked; its protocols stay installed.
    return f.find_handle(controller) == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }

  // --- Configuration tables and the exit.

  static EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, void* table) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::InstallConfigurationTable, guid, table)) return *status;
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    auto it = std::find_if(f.tables_.begin(), f.tables_.end(), [guid](const auto& entry) {
      return guid_matches(entry.VendorGuid, *guid);
    });
    // A null table removes the entry, a known GUID has its pointer replaced, and a new GUID is
    // appended.
    if (table == nullptr) {
      if (it == f.tables_.end()) return EFI_NOT_FOUND;
      f.tables_.erase(it);
    } else if (it != f.tables_.end()) {
      it->VendorTable = table;
    } else {
      f.tables_.push_back({*guid, table});
    }
    // push_back may move the array and erase changes its length, so the copies in the system table
    // must be refreshed after either.
    f.sync_tables();
    return EFI_SUCCESS;
  }

  static EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN map_key) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::ExitBootServices, image, map_key)) return *status;
    // A key is good only while no region or pool block has changed since the map was read. On a
    // mismatch exited_ stays false, and the caller can read the map again and retry.
    if (image != f.image_handle_ || map_key != f.map_key_) return EFI_INVALID_PARAMETER;
    f.exited_ = true;
    return EFI_SUCCESS;
  }

  // --- Runtime services.

  static EFI_STATUS SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size,
                                         uint32_t descriptor_version,
                                         EFI_MEMORY_DESCRIPTOR* virtual_map) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::SetVirtualAddressMap, map_size, descriptor_size,
                              descriptor_version, virtual_map)) {
      return *status;
    }
    // Allowed only after a successful exit, and refused once a non-empty map has been stored.
    if (!f.exited_ || !f.virtual_map_.empty()) return EFI_UNSUPPORTED;
    if (virtual_map == nullptr && map_size != 0) return EFI_INVALID_PARAMETER;
    const auto* bytes = reinterpret_cast<const uint8_t*>(virtual_map);
    // Keeps a byte copy, so the stored map outlives the caller's buffer and any descriptor stride
    // is preserved.
    f.virtual_map_.assign(bytes, bytes + map_size);
    return EFI_SUCCESS;
  }

  static EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* vendor, uint32_t* attributes,
                                UINTN* data_size, void* data) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::GetVariable, name, vendor, attributes, data_size, data)) {
      return *status;
    }
    if (name == nullptr || vendor == nullptr || data_size == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (const Variable& v : f.variables_) {
      if (v.name != name || !guid_matches(v.vendor, *vendor)) continue;
      // Size comes before the null check here too, so a query with size 0 and no buffer returns
      // the needed size. Attributes are written only on success.
      if (*data_size < v.data.size()) {
        *data_size = UINTN(v.data.size());
        return EFI_BUFFER_TOO_SMALL;
      }
      if (data == nullptr) return EFI_INVALID_PARAMETER;
      std::copy(v.data.begin(), v.data.end(), static_cast<uint8_t*>(data));
      *data_size = UINTN(v.data.size());
      if (attributes != nullptr) *attributes = v.attributes;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }

  // --- Console output.

  static EFI_STATUS OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text) {
    FakeFirmware& f = fw();
    if (auto status = f.enter(Service::ConOut_OutputString, self, text)) return *status;
    if (text == nullptr) return EFI_INVALID_PARAMETER;
    // The protocol structure is embedded in a ConsoleOut, so the self pointer leads back to the
    // object that collects the text.
    ConsoleOut& console = protocol_owner<ConsoleOut>(self);
    std::u16string chunk(text);
    console.written += chunk;
    // The joined text serves checks on content, while the chunks keep the boundaries between
    // single calls. The move comes last because chunk is still needed for the append above.
    console.chunks.push_back(std::move(chunk));
    return EFI_SUCCESS;
  }
};

FakeFirmware::FakeFirmware(Options options) : options_(options) {
  // The failure does not stop construction: the newer object takes over as the target of all
  // service calls.
  if (current_firmware != nullptr) ADD_FAILURE() << "two FakeFirmware instances alive";
  current_firmware = this;
  // One counter per service, indexed by the enumerator; fail() and after_record() rely on this
  // size.
  call_counts_.assign(size_t(Service::count), 0);

// Every table entry is first pointed at a stub for its service, typed by the member itself so that
// the signature fits. The assignments further down replace the modelled ones, so they must come
// after this step; otherwise the stubs would overwrite them.
#define FAKE_FIRMWARE_UNMODELLED_BOOT(name) \
  boot_.name = &Unmodelled<Service::name, decltype(boot_.name)>::call;
#define FAKE_FIRMWARE_UNMODELLED_RUNTIME(name) \
  runtime_.name = &Unmodelled<Service::name, decltype(runtime_.name)>::call;
  FAKE_FIRMWARE_BOOT_SERVICES(FAKE_FIRMWARE_UNMODELLED_BOOT)
  FAKE_FIRMWARE_RUNTIME_SERVICES(FAKE_FIRMWARE_UNMODELLED_RUNTIME)
#undef FAKE_FIRMWARE_UNMODELLED_BOOT
#undef FAKE_FIRMWARE_UNMODELLED_RUNTIME

  boot_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, (2u << 16) | 70, sizeof boot_, 0, 0};
  boot_.AllocatePages = &Model::AllocatePages;
  boot_.FreePages = &Model::FreePages;
  boot_.GetMemoryMap = &Model::GetMemoryMap;
  boot_.AllocatePool = &Model::AllocatePool;
  boot_.FreePool = &Model::FreePool;
  boot_.CreateEvent = &Model::CreateEvent;
  boot_.SetTimer = &Model::SetTimer;
  boot_.WaitForEvent = &Model::WaitForEvent;
  boot_.CloseEvent = &Model::CloseEvent;
  boot_.InstallProtocolInterface = &Model::InstallProtocolInterface;
  boot_.HandleProtocol = &Model::HandleProtocol;
  boot_.LocateHandle = &Model::LocateHandle;
  boot_.LocateDevicePath = &Model::LocateDevicePath;
  boot_.InstallConfigurationTable = &Model::InstallConfigurationTable;
  boot_.ExitBootServices = &Model::ExitBootServices;
  boot_.Stall = &Model::Stall;
  boot_.DisconnectController = &Model::DisconnectController;
  boot_.OpenProtocol = &Model::OpenProtocol;
  boot_.LocateHandleBuffer = &Model::LocateHandleBuffer;
  boot_.LocateProtocol = &Model::LocateProtocol;

  runtime_.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, (2u << 16) | 70, sizeof runtime_, 0, 0};
  runtime_.SetVirtualAddressMap = &Model::SetVirtualAddressMap;
  runtime_.GetVariable = &Model::GetVariable;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL& out = console_out_.protocol;
  out.Reset = &Unmodelled<Service::ConOut_Reset, decltype(out.Reset)>::call;
  out.OutputString = &Model::OutputString;
  out.TestString = &Unmodelled<Service::ConOut_TestString, decltype(out.TestString)>::call;
  out.QueryMode = &Unmodelled<Service::ConOut_QueryMode, decltype(out.QueryMode)>::call;
  out.SetMode = &Unmodelled<Service::ConOut_SetMode, decltype(out.SetMode)>::call;
  out.SetAttribute = &Unmodelled<Service::ConOut_SetAttribute, decltype(out.SetAttribute)>::call;
  out.ClearScreen = &Unmodelled<Service::ConOut_ClearScreen, decltype(out.ClearScreen)>::call;
  out.SetCursorPosition =
      &Unmodelled<Service::ConOut_SetCursorPosition, decltype(out.SetCursorPosition)>::call;
  out.EnableCursor = &Unmodelled<Service::ConOut_EnableCursor, decltype(out.EnableCursor)>::call;
  out.Mode = &console_out_.mode;

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL& in = console_in_.protocol;
  in.Reset = &Unmodelled<Service::ConIn_Reset, decltype(in.Reset)>::call;
  in.ReadKeyStroke = &Model::ReadKeyStroke;
  // Not an event of the event list: CloseEvent on it is a fault.
  wait_for_key_ = &console_in_;
  in.WaitForKey = wait_for_key_;

  system_table_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, (2u << 16) | 70, sizeof system_table_, 0, 0};
  system_table_.FirmwareVendor = u"Fake firmware";
  system_table_.ConsoleOutHandle = add_handle();
  install(system_table_.ConsoleOutHandle, guid::EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
  system_table_.ConOut = &console_out_.protocol;
  system_table_.StandardErrorHandle = system_table_.ConsoleOutHandle;
  system_table_.StdErr = &console_out_.protocol;
  // Without console input neither the handle nor ConIn is set, which lets tests cover machines
  // with no keyboard console.
  if (options_.console_input) {
    system_table_.ConsoleInHandle = add_handle();
    system_table_.ConIn = &console_in_.protocol;
  }
  system_table_.RuntimeServices = &runtime_;
  system_table_.BootServices = &boot_;
  sync_tables();

  // ExitBootServices accepts only this handle as its image argument.
  image_handle_ = add_handle();
  loaded_image_.Revision = 0x1000;
  loaded_image_.SystemTable = &system_table_;
  loaded_image_.ImageCodeType = EfiLoaderCode;
  loaded_image_.ImageDataType = EfiLoaderData;
  install(image_handle_, guid::LOADED_IMAGE_PROTOCOL, &loaded_image_);

  // The arena: 2 MiB aligned, so that placement arithmetic sees realistic
  // boundaries.
  arena_bytes_ = options_.arena_bytes;
  // The mapping is one alignment unit larger than the arena, so a full arena still fits after the
  // start has been rounded up.
  arena_mapping_bytes_ = size_t(arena_bytes_) + arena_alignment;
  // Simulated physical addresses are real pointers into this mapping, so code under test can read
  // and write what it allocates. MAP_NORESERVE keeps a large arena cheap, as pages take up memory
  // only once touched.
  arena_mapping_ = mmap(nullptr, arena_mapping_bytes_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (arena_mapping_ == MAP_FAILED) {
    ADD_FAILURE() << "cannot map the fake firmware's memory arena";
    std::abort();
  }
  // Rounds up to the next 2 MiB boundary: a mapping at 0x7f0000123000 gives an arena start of
  // 0x7f0000200000.
  arena_start_ =
      (reinterpret_cast<uintptr_t>(arena_mapping_) + arena_alignment - 1) & ~(arena_alignment - 1);
  regions_.push_back({EfiConventionalMemory, arena_start_, arena_bytes_ / page_size, 0});
}

FakeFirmware::~FakeFirmware() {
  // Releases blocks that the code under test never freed. Leaks are not reported here.
  for (const Pool& p : pools_) std::free(p.pointer);
  munmap(arena_mapping_, arena_mapping_bytes_);
  current_firmware = nullptr;
}

void FakeFirmware::set_load_options(std::u16string text, std::optional<uint32_t> size_bytes) {
  load_options_ = std::move(text);
  // The pointer leads into load_options_, so it is set again after every change of the string.
  loaded_image_.LoadOptions = load_options_.c_str();
  // The default counts the bytes without the terminator: three characters give 6. A caller may
  // pass another size, for instance to include the terminator.
  loaded_image_.LoadOptionsSize = size_bytes.value_or(uint32_t(load_options_.size() * 2));
}

std::vector<Call> FakeFirmware::calls(Service service) const {
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.service == service) out.push_back(c);
  }
  return out;
}

size_t FakeFirmware::count(Service service) const {
  return size_t(std::count_if(calls_.begin(), calls_.end(),
                              [service](const Call& c) { return c.service == service; }));
}

void FakeFirmware::fail(Service service, EFI_STATUS status, uint32_t nth, uint32_t times) {
  // Counted from the next call on.
  injections_.push_back({service, status, call_counts_[size_t(service)] + nth, times});
}

void FakeFirmware::hook(Service service, Hook hook) {
  hooks_.emplace_back(service, std::move(hook));
}

// Runs once the call is in the log, which the window check and the hooks depend on. An empty
// result lets the model go ahead.
std::optional<EFI_STATUS> FakeFirmware::after_record(Service service) {
  if (check_exit_window_) check_exit_window(service);
  // Also catches GetMemoryMap and ExitBootServices after a successful exit, which the window check
  // lets through.
  if (exited_ && check_after_exit_ && !is_runtime_service(service)) {
    ADD_FAILURE() << service_name(service) << " called after ExitBootServices";
  }
  const uint32_t n = ++call_counts_[size_t(service)];
  for (const Injection& i : injections_) {
    // The first matching injection wins and ends the call before any hook runs.
    if (i.service == service && n >= i.first && (i.times == 0 || n < i.first + i.times)) {
      return i.status;
    }
  }
  for (const auto& [hooked, hook] : hooks_) {
    if (hooked != service) continue;
    // Hooks run in the order they were added. The first to return a status replaces the model and
    // keeps later hooks from running; one that returns nothing only observes.
    if (auto status = hook(calls_.back())) return status;
  }
  return std::nullopt;
}

// --- The exit window.
void FakeFirmware::check_exit_window(Service service) {
  // From the first attempt on, even a failed one, the only boot services accepted are those needed
  // to retry: a fresh memory map and another exit.
  if (exit_called_ && !is_runtime_service(service) && service != Service::GetMemoryMap &&
      service != Service::ExitBootServices) {
    ADD_FAILURE() << service_name(service) << " called after the first ExitBootServices";
  }
  if (service != Service::ExitBootServices) return;
  exit_called_ = true;
  if (!last_map_read_) {
    ADD_FAILURE() << "ExitBootServices without a memory map read before it";
    return;
  }
  // The exit is already logged, so adjacent calls differ by two from the log size: a map read at
  // index 5 and an exit at index 6 leave size 7. A retry without a new map read also fails here,
  // naming the earlier ExitBootServices.
  if (*last_map_read_ + 2 != calls_.size()) {
    ADD_FAILURE() << service_name(calls_[*last_map_read_ + 1].service)
                  << " called between the final GetMemoryMap and ExitBootServices";
  }
  // Catches changes that leave no call between the two in the log, such as a test adding a region.
  if (map_key_ != last_map_key_) {
    ADD_FAILURE() << "the memory map changed between the final GetMemoryMap and ExitBootServices";
  }
}

void FakeFirmware::unexpected(Service service) {
  // Logged with empty arguments, so the call still shows up in calls() and count().
  calls_.push_back(Call{service, {}});
  ADD_FAILURE() << "the fake firmware does not model " << service_name(service);
}

void FakeFirmware::add_region(const Region& region) {
  const uint64_t end = region.start + region.pages * page_size;
  for (const Region& r : regions_) {
    // Ranges are half-open, so regions that merely touch do not overlap.
    if (region.start < r.start + r.pages * page_size && r.start < end) {
      ADD_FAILURE() << "add_region: overlaps an existing region";
      return;
    }
  }
  // Inserts before the first region with a higher start. This keeps regions_ sorted, which the
  // highest-fit search and merge_free_regions need.
  auto at = std::find_if(regions_.begin(), regions_.end(),
                         [&](const Region& r) { return r.start > region.start; });
  regions_.insert(at, region);
  ++map_key_;
}

std::vector<Region> FakeFirmware::allocated_pages() const {
  std::vector<Region> out;
  for (const Region& r : regions_) {
    if (r.allocated) out.push_back(r);
  }
  return out;
}

// Tells whether a range is real memory in the arena. Regions added elsewhere exist only as entries
// in the map, and their addresses must not be touched.
bool FakeFirmware::backed(uint64_t start, uint64_t pages) const {
  return start >= arena_start_ && start + pages * page_size <= arena_start_ + arena_bytes_;
}

// Splits region index so that [start, start + pages) becomes one region of
// the given type.
void FakeFirmware::carve(size_t index, uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type,
                         bool allocated) {
  // Copied because the erase below destroys the entry. The caller must ensure that the range lies
  // inside this region.
  const Region old = regions_[index];
  const uint64_t end = start + pages * page_size;
  const uint64_t old_end = old.start + old.pages * page_size;
  // One to three parts result. Carving 4 pages at 0x104000 out of 16 pages at 0x100000 leaves 4
  // pages before, the 4 carved ones, and 8 pages from 0x108000. The outer parts keep the old type
  // and state, and empty ones are left out.
  std::vector<Region> parts;
  if (old.start < start)
    parts.push_back(
        {old.type, old.start, (start - old.start) / page_size, old.attribute, 0, old.allocated});
  parts.push_back({type, start, pages, old.attribute, 0, allocated});
  if (end < old_end)
    parts.push_back({old.type, end, (old_end - end) / page_size, old.attribute, 0, old.allocated});
  regions_.erase(regions_.begin() + long(index));
  regions_.insert(regions_.begin() + long(index), parts.begin(), parts.end());
  // Only arena pages can be filled; writing to any other region's address would crash the test.
  if (backed(start, pages)) {
    std::memset(reinterpret_cast<void*>(uintptr_t(start)), allocated ? fresh_fill : freed_fill,
                size_t(pages * page_size));
  }
  ++map_key_;
}

void FakeFirmware::merge_free_regions() {
  for (size_t i = 1; i < regions_.size();) {
    Region& a = regions_[i - 1];
    const Region& b = regions_[i];
    // Attributes must agree as well, since a merged region can report only one set of them.
    if (a.type == EfiConventionalMemory && b.type == EfiConventionalMemory && !a.allocated &&
        !b.allocated && a.attribute == b.attribute && a.start + a.pages * page_size == b.start) {
      a.pages += b.pages;
      // The index stays put after a merge, so the grown region is compared with its next
      // neighbour. Freeing the middle of three regions thus joins all of them in one pass.
      regions_.erase(regions_.begin() + long(i));
    } else {
      ++i;
    }
  }
}

void* FakeFirmware::new_pool(UINTN size, EFI_MEMORY_TYPE type) {
  // malloc(0) may return null, so an empty request still takes one byte. That gives each live
  // block its own address for FreePool to find.
  void* p = std::malloc(size == 0 ? 1 : size);
  std::memset(p, fresh_fill, size);
  pools_.push_back({p, size, type});
  ++map_key_;
  return p;
}

// The system table holds a raw pointer and a count into tables_, so this must follow every change
// to that vector. An empty list is shown as a null pointer.
void FakeFirmware::sync_tables() {
  system_table_.NumberOfTableEntries = UINTN(tables_.size());
  system_table_.ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
}

// Test-side setup: unlike the service, it leaves no call in the log and passes through no
// injections or hooks.
void FakeFirmware::install_table(const EFI_GUID& guid, void* table) {
  tables_.push_back({guid, table});
  sync_tables();
}

void* FakeFirmware::find_table(const EFI_GUID& guid) const {
  for (const auto& entry : tables_) {
    if (guid_matches(entry.VendorGuid, guid)) return entry.VendorTable;
  }
  return nullptr;
}

void FakeFirmware::set_variable(std::u16string name, const EFI_GUID& vendor, uint32_t attributes,
                                std::vector<uint8_t> data) {
  variables_.push_back({std::move(name), vendor, attributes, std::move(data)});
}

EFI_HANDLE FakeFirmware::add_handle() {
  // Held by pointer, so an EFI_HANDLE stays valid as more handles are added.
  handles_.push_back(std::make_unique<Handle>());
  return handles_.back().get();
}

// Unlike InstallProtocolInterface it is not logged and accepts a null interface as it stands,
// which the constructor uses for the console device marker.
void FakeFirmware::install(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface) {
  Handle* h = find_handle(handle);
  if (h == nullptr) {
    ADD_FAILURE() << "install on an unknown handle";
    return;
  }
  h->protocols.emplace_back(protocol, interface);
}

void FakeFirmware::set_device_path(EFI_HANDLE handle, std::vector<uint8_t> path) {
  Handle* h = find_handle(handle);
  if (h == nullptr) {
    ADD_FAILURE() << "set_device_path on an unknown handle";
    return;
  }
  // The bytes are stored first, so that the installed interface points at the handle's own copy,
  // the same bytes that LocateDevicePath walks.
  h->device_path = std::move(path);
  install(handle, guid::EFI_DEVICE_PATH_PROTOCOL, h->device_path.data());
}

void FakeFirmware::queue_key(EFI_INPUT_KEY key, Ticks delay) {
  // The delay counts from the current simulated time, not from the previous key.
  keys_.push_back({key, now_ + delay});
}

size_t FakeFirmware::open_events() const {
  // Lets a test check that each created event was closed again; the key event is not counted.
  return size_t(
      std::count_if(events_.begin(), events_.end(), [](const auto& e) { return !e->closed; }));
}

std::string FakeFirmware::console_text() const { return to_utf8(console_out_.written); }

void FakeFirmware::clear_console() {
  console_out_.written.clear();
  console_out_.chunks.clear();
}

FakeFirmware::Handle* FakeFirmware::find_handle(EFI_HANDLE handle) {
  for (const auto& h : handles_) {
    // Only addresses are compared, so a stale or made-up handle is never dereferenced and simply
    // yields null.
    if (h.get() == handle) return h.get();
  }
  return nullptr;
}

FakeFirmware::Event* FakeFirmware::find_event(EFI_EVENT event) {
  for (const auto& e : events_) {
    if (e.get() == event && !e->closed) return e.get();
  }
  return nullptr;
}

bool FakeFirmware::has_protocol(Handle* handle, const EFI_GUID& protocol, void** interface) {
  for (const auto& [guid, found] : handle->protocols) {
    if (!guid_matches(guid, protocol)) continue;
    // Written only when the protocol is found, so a failed lookup leaves the caller's variable as
    // it was. A null interface turns the call into a pure test.
    if (interface != nullptr) *interface = found;
    return true;
  }
  return false;
}

}  // namespace fake
