// A model of UEFI firmware for the EFI stub's host unit tests (-m32, so
// pointers and UINTN are 32 bits as on the target).
//
// One FakeFirmware per test.  It builds a system table with boot and
// runtime services and a console, and models:
//   - memory: a map over a real host arena (page allocation hands out
//     arena addresses, which are 32-bit on -m32) plus synthetic descriptors
//     for tests; pool allocation from the host heap (so the sanitizers see
//     overruns);
//   - configuration tables, variables, handles and protocols, device paths,
//     events and timers on a simulated clock, queued key strokes;
//   - a console that records what was written.
// For every service: a call log with the arguments, failure injection
// ("fail the Nth call of X with S"), per-call hooks for odd answers, and a
// check that fails the test on any boot-time call after ExitBootServices
// has succeeded.  A slot that is not modelled fails the test when called.
//
// Adding a protocol: add its members to FAKE_FIRMWARE_PROTOCOL_MEMBERS;
// write a struct whose first member is the UEFI protocol structure, whose
// functions begin with
//   if (auto status = firmware().enter(Service::Member, args...)) return *status;
// and recover their object with protocol_owner<Struct>(self); install an
// instance on a handle with add_handle() and install().  The console below
// is the example.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "efi/uefi/boot_services.h"
#include "efi/uefi/device_path.h"
#include "efi/uefi/guids.h"
#include "efi/uefi/loaded_image.h"
#include "efi/uefi/runtime_services.h"
#include "efi/uefi/status.h"
#include "efi/uefi/system_table.h"

namespace fake {

using namespace efi;

// clang-format off
// Every boot-services slot, in table order.
#define FAKE_FIRMWARE_BOOT_SERVICES(X)   \
  X(RaiseTPL)                            \
  X(RestoreTPL)                          \
  X(AllocatePages)                       \
  X(FreePages)                           \
  X(GetMemoryMap)                        \
  X(AllocatePool)                        \
  X(FreePool)                            \
  X(CreateEvent)                         \
  X(SetTimer)                            \
  X(WaitForEvent)                        \
  X(SignalEvent)                         \
  X(CloseEvent)                          \
  X(CheckEvent)                          \
  X(InstallProtocolInterface)            \
  X(ReinstallProtocolInterface)          \
  X(UninstallProtocolInterface)          \
  X(HandleProtocol)                      \
  X(RegisterProtocolNotify)              \
  X(LocateHandle)                        \
  X(LocateDevicePath)                    \
  X(InstallConfigurationTable)           \
  X(LoadImage)                           \
  X(StartImage)                          \
  X(Exit)                                \
  X(UnloadImage)                         \
  X(ExitBootServices)                    \
  X(GetNextMonotonicCount)               \
  X(Stall)                               \
  X(SetWatchdogTimer)                    \
  X(ConnectController)                   \
  X(DisconnectController)                \
  X(OpenProtocol)                        \
  X(CloseProtocol)                       \
  X(OpenProtocolInformation)             \
  X(ProtocolsPerHandle)                  \
  X(LocateHandleBuffer)                  \
  X(LocateProtocol)                      \
  X(InstallMultipleProtocolInterfaces)   \
  X(UninstallMultipleProtocolInterfaces) \
  X(CalculateCrc32)                      \
  X(CopyMem)                             \
  X(SetMem)                              \
  X(CreateEventEx)

// Every runtime-services slot, in table order.
#define FAKE_FIRMWARE_RUNTIME_SERVICES(X) \
  X(GetTime)                              \
  X(SetTime)                              \
  X(GetWakeupTime)                        \
  X(SetWakeupTime)                        \
  X(SetVirtualAddressMap)                 \
  X(ConvertPointer)                       \
  X(GetVariable)                          \
  X(GetNextVariableName)                  \
  X(SetVariable)                          \
  X(GetNextHighMonotonicCount)            \
  X(ResetSystem)                          \
  X(UpdateCapsule)                        \
  X(QueryCapsuleCapabilities)             \
  X(QueryVariableInfo)

// Protocol members, named Protocol_Member; all are boot-time only.
#define FAKE_FIRMWARE_PROTOCOL_MEMBERS(X) \
  X(ConOut_Reset)                         \
  X(ConOut_OutputString)                  \
  X(ConOut_TestString)                    \
  X(ConOut_QueryMode)                     \
  X(ConOut_SetMode)                       \
  X(ConOut_SetAttribute)                  \
  X(ConOut_ClearScreen)                   \
  X(ConOut_SetCursorPosition)             \
  X(ConOut_EnableCursor)                  \
  X(ConIn_Reset)                          \
  X(ConIn_ReadKeyStroke)                  \
  X(Rng_GetInfo)                          \
  X(Rng_GetRNG)                           \
  X(Tcg2_GetEventLog)                     \
  X(PciIo_GetLocation)                    \
  X(PciIo_PciRead)                        \
  X(PciIo_PciWrite)                       \
  X(PciIo_Unmodelled)                     \
  X(Gop_QueryMode)                        \
  X(Gop_SetMode)                          \
  X(Gop_Blt)                              \
  X(SimpleFs_OpenVolume)                  \
  X(File_Open)                            \
  X(File_Close)                           \
  X(File_Read)                            \
  X(File_GetInfo)                         \
  X(File_Unmodelled)                      \
  X(LoadFile2_LoadFile)
// clang-format on

// clang-format off
enum class Service : uint32_t {
#define FAKE_FIRMWARE_ENUM(name) name,
  FAKE_FIRMWARE_BOOT_SERVICES(FAKE_FIRMWARE_ENUM)
  FAKE_FIRMWARE_RUNTIME_SERVICES(FAKE_FIRMWARE_ENUM)
  FAKE_FIRMWARE_PROTOCOL_MEMBERS(FAKE_FIRMWARE_ENUM)
#undef FAKE_FIRMWARE_ENUM
  count
};
// clang-format on

const char* service_name(Service service);
// Runtime services stay callable after ExitBootServices; nothing else does.
bool is_runtime_service(Service service);

// One call as the firmware saw it: each argument widened to 64 bits
// (pointers as their address).
struct Call {
  Service service;
  std::vector<uint64_t> args;

  template <typename T>
  T arg(size_t index) const {
    if constexpr (std::is_pointer_v<T>) {
      return reinterpret_cast<T>(static_cast<uintptr_t>(args.at(index)));
    } else {
      return static_cast<T>(args.at(index));
    }
  }
};

// A hook sees each call of its service before the model does; answering a
// status ends the call with it (having written any outputs it wants),
// answering nullopt lets the model run.
using Hook = std::function<std::optional<EFI_STATUS>(const Call&)>;

// Simulated time, in the 100 ns units of SetTimer.
using Ticks = uint64_t;
inline constexpr Ticks ticks_per_microsecond = 10;

struct Region {
  EFI_MEMORY_TYPE type;
  uint64_t start;
  uint64_t pages;
  uint64_t attribute;
  uint64_t virtual_start = 0;
  bool allocated = false;  // taken by AllocatePages, may be freed
};

struct Options {
  uint32_t arena_bytes = 64u << 20;
  // Larger than sizeof(EFI_MEMORY_DESCRIPTOR), as real firmware reports,
  // so that code walking at its own stride fails.
  UINTN descriptor_size = 48;
  bool console_input = true;
};

struct ConsoleOut {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;
  SIMPLE_TEXT_OUTPUT_MODE mode;
  std::u16string written;              // every unit, in order
  std::vector<std::u16string> chunks;  // one per OutputString call
};

struct ConsoleIn {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;
};

class FakeFirmware {
 public:
  explicit FakeFirmware(Options options = {});
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware&) = delete;
  FakeFirmware& operator=(const FakeFirmware&) = delete;

  EFI_SYSTEM_TABLE* table() { return &system_table_; }
  EFI_BOOT_SERVICES* boot_services() { return &boot_; }
  EFI_RUNTIME_SERVICES* runtime_services() { return &runtime_; }
  EFI_HANDLE image_handle() const { return image_handle_; }
  EFI_LOADED_IMAGE_PROTOCOL* loaded_image() { return &loaded_image_; }
  // The load options the image sees; size_bytes defaults to the text's
  // units (no terminator counted).
  void set_load_options(std::u16string text, std::optional<uint32_t> size_bytes = {});

  // --- Calls, failures, hooks.
  const std::vector<Call>& calls() const { return calls_; }
  std::vector<Call> calls(Service service) const;
  size_t count(Service service) const;
  void clear_calls() { calls_.clear(); }
  // Fails the nth call of the service from now on (1: the next one), and
  // times - 1 calls after it (times 0: every call from there on), with
  // status, without running the model.
  void fail(Service service, EFI_STATUS status, uint32_t nth = 1, uint32_t times = 1);
  void hook(Service service, Hook hook);
  // On by default: a boot-time call after a successful ExitBootServices
  // fails the test.
  void set_check_after_exit(bool on) { check_after_exit_ = on; }
  bool exited_boot_services() const { return exited_; }

  // Records the call, checks it against ExitBootServices, and answers an
  // injected or hooked status, or nullopt to let the model run.
  template <typename... A>
  std::optional<EFI_STATUS> enter(Service service, A... args) {
    calls_.push_back(Call{service, {word(args)...}});
    return after_record(service);
  }
  // Records a call of a slot the fake does not model, failing the test.
  void unexpected(Service service);

  // --- Memory.
  uint64_t arena_start() const { return arena_start_; }
  uint32_t arena_bytes() const { return arena_bytes_; }
  // A descriptor that is not backed by host memory (runtime regions, MMIO,
  // memory above the arena).  Must not overlap another region.
  void add_region(const Region& region);
  const std::vector<Region>& regions() const { return regions_; }
  UINTN map_key() const { return map_key_; }
  // Live pool allocations (pointer, size) and page allocations.
  struct Pool {
    void* pointer;
    UINTN size;
    EFI_MEMORY_TYPE type;
  };
  const std::vector<Pool>& pools() const { return pools_; }
  std::vector<Region> allocated_pages() const;
  // Pool memory that a fake protocol hands to the stub, which frees it
  // with FreePool (no call is logged).
  void* firmware_pool(UINTN size, EFI_MEMORY_TYPE type) { return new_pool(size, type); }

  // --- Configuration tables (changed without a log entry).
  void install_table(const EFI_GUID& guid, void* table);
  void* find_table(const EFI_GUID& guid) const;

  // --- Variables.
  void set_variable(std::u16string name, const EFI_GUID& vendor, uint32_t attributes,
                    std::vector<uint8_t> data);

  // --- Handles and protocols (installed without a log entry).
  EFI_HANDLE add_handle();
  void install(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface);
  // Gives the handle a device path (copied, end node included).
  void set_device_path(EFI_HANDLE handle, std::vector<uint8_t> path);

  // --- Time, events, keys.
  Ticks now() const { return now_; }
  // The key becomes readable delay ticks from now.
  void queue_key(EFI_INPUT_KEY key, Ticks delay = 0);
  // Events created through CreateEvent and not closed.
  size_t open_events() const;

  // --- Console.
  ConsoleOut& console_out() { return console_out_; }
  std::string console_text() const;  // UTF-8
  void clear_console();

  // --- After ExitBootServices.
  // The descriptors SetVirtualAddressMap was given (copied), and its count.
  const std::vector<uint8_t>& virtual_map() const { return virtual_map_; }

  // --- The exit window (off by default).  When on, every ExitBootServices
  // call must come straight after the last successful GetMemoryMap, with no
  // call between them and the map unchanged since; and from the first
  // ExitBootServices call on, whatever it answered, any boot-time call but
  // GetMemoryMap and ExitBootServices fails the test.
  void set_check_exit_window(bool on) { check_exit_window_ = on; }

  // The model itself, called by the service functions in fake_firmware.cc.
  struct Model;
  friend struct Model;

 private:
  struct Handle {
    std::vector<std::pair<EFI_GUID, void*>> protocols;
    std::vector<uint8_t> device_path;
  };
  struct Event {
    uint32_t type;
    bool closed = false;
    bool armed = false;
    Ticks trigger = 0;
    Ticks period = 0;
  };
  struct Key {
    EFI_INPUT_KEY key;
    Ticks at;
  };
  struct Injection {
    Service service;
    EFI_STATUS status;
    uint32_t first;
    uint32_t times;
  };
  struct Variable {
    std::u16string name;
    EFI_GUID vendor;
    uint32_t attributes;
    std::vector<uint8_t> data;
  };

  template <typename T>
  static uint64_t word(T value) {
    if constexpr (std::is_pointer_v<T>) {
      return reinterpret_cast<uintptr_t>(value);
    } else {
      return static_cast<uint64_t>(value);
    }
  }
  std::optional<EFI_STATUS> after_record(Service service);

  Handle* find_handle(EFI_HANDLE handle);
  Event* find_event(EFI_EVENT event);
  bool has_protocol(Handle* handle, const EFI_GUID& protocol, void** interface = nullptr);
  bool backed(uint64_t start, uint64_t pages) const;
  void carve(size_t index, uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type, bool allocated);
  void merge_free_regions();
  void* new_pool(UINTN size, EFI_MEMORY_TYPE type);
  void sync_tables();

  Options options_;
  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_{};
  EFI_RUNTIME_SERVICES runtime_{};
  EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
  std::u16string load_options_;
  ConsoleOut console_out_{};
  ConsoleIn console_in_{};
  EFI_HANDLE image_handle_ = nullptr;

  std::vector<Call> calls_;
  std::vector<uint32_t> call_counts_;
  std::vector<Injection> injections_;
  std::vector<std::pair<Service, Hook>> hooks_;
  bool check_after_exit_ = true;
  bool exited_ = false;

  void* arena_mapping_ = nullptr;
  size_t arena_mapping_bytes_ = 0;
  uint64_t arena_start_ = 0;
  uint32_t arena_bytes_ = 0;
  std::vector<Region> regions_;
  UINTN map_key_ = 1;
  std::vector<Pool> pools_;

  std::vector<EFI_CONFIGURATION_TABLE> tables_;
  std::vector<Variable> variables_;
  std::vector<std::unique_ptr<Handle>> handles_;
  std::vector<std::unique_ptr<Event>> events_;
  EFI_EVENT wait_for_key_ = nullptr;
  std::vector<Key> keys_;
  Ticks now_ = 0;
  std::vector<uint8_t> virtual_map_;

  // The exit window.
  void check_exit_window(Service service);
  bool check_exit_window_ = false;
  bool exit_called_ = false;
  std::optional<size_t> last_map_read_;  // index in calls_
  UINTN last_map_key_ = 0;
};

// The instance the service functions act on: the one alive now.
FakeFirmware& firmware();

// A slot the fake does not model: calling it fails the test.
template <Service S, typename F>
struct Unmodelled;
template <Service S, typename R, typename... A>
struct Unmodelled<S, R (*)(A...)> {
  static R call(A...) {
    firmware().unexpected(S);
    if constexpr (!std::is_void_v<R>) return R(EFI_UNSUPPORTED);
  }
};
template <Service S, typename R, typename... A>
struct Unmodelled<S, R (*)(A..., ...)> {
  static R call(A..., ...) {
    firmware().unexpected(S);
    return R(EFI_UNSUPPORTED);
  }
};

// The fake object whose first member is the protocol structure at self.
template <typename Owner, typename Protocol>
Owner& protocol_owner(Protocol* self) {
  return *reinterpret_cast<Owner*>(self);
}

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string to_utf8(std::u16string_view text);

}  // namespace fake
