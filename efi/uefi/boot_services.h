// EFI_BOOT_SERVICES: every slot in firmware order.  The firmware calls
// through these pointers, so each prototype is exact (AAPCS: the compiler
// puts 64-bit arguments in even register pairs).  GUIDs the firmware only
// reads are taken as const pointers; the ABI is the same.
#pragma once

#include "efi/uefi/device_path.h"
#include "efi/uefi/guid.h"
#include "efi/uefi/memory.h"
#include "efi/uefi/table_header.h"

namespace efi {

// Describes the firmware's boot services table as a struct of function pointers, so that a call
// through a member loads the pointer at a fixed offset and jumps to it. Position alone decides
// which service runs; the names mean nothing to the firmware, and the asserts at the end pin every
// slot. The constants and enums before the struct are argument values for its slots, such as event
// types for CreateEvent and search kinds for LocateHandle. Handles, events and buffers that one
// slot returns are passed back to others, until ExitBootServices succeeds and ends the use of the
// table.
inline constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;  // "BOOTSERV"

// CreateEvent types and timer kinds.
inline constexpr uint32_t EVT_TIMER = 0x80000000u;
// The event types are separate bits and combine with or: a timer event that runs a callback is
// EVT_TIMER | EVT_NOTIFY_SIGNAL, 0x80000200.
inline constexpr uint32_t EVT_RUNTIME = 0x40000000u;
// The notify function runs when somebody waits on or checks the event, whereas EVT_NOTIFY_SIGNAL
// runs it once the event is signalled. One event cannot have both bits.
inline constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100u;
inline constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200u;

// Levels compare as numbers: a notification at 16 can interrupt code at 8, which can interrupt
// code at 4.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;

// SetTimer counts in units of 100 ns, so a relative timer of one second has trigger_time 10000000.
// The fixed underlying type keeps the enum at 4 bytes even where the ARM compiler uses short
// enums.
enum EFI_TIMER_DELAY : uint32_t {
  TimerCancel = 0,
  TimerPeriodic = 1,
  TimerRelative = 2,
};
static_assert(sizeof(EFI_TIMER_DELAY) == 4);

// Decides which arguments of LocateHandle and LocateHandleBuffer count: AllHandles ignores both
// protocol and search_key, ByRegisterNotify takes the registration as search_key, and ByProtocol
// looks at protocol.
enum EFI_LOCATE_SEARCH_TYPE : uint32_t {
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};
static_assert(sizeof(EFI_LOCATE_SEARCH_TYPE) == 4);

enum EFI_INTERFACE_TYPE : uint32_t {
  EFI_NATIVE_INTERFACE = 0,
};
static_assert(sizeof(EFI_INTERFACE_TYPE) == 4);

// OpenProtocol attributes.
inline constexpr uint32_t EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
// An open of this kind needs no CloseProtocol, but the caller is not told when the interface is
// removed.
inline constexpr uint32_t EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
// Asks only whether the handle has the protocol; no interface pointer is returned.
inline constexpr uint32_t EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
inline constexpr uint32_t EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
inline constexpr uint32_t EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
// May be combined with EFI_OPEN_PROTOCOL_BY_DRIVER, giving 0x30. The firmware then tries to
// disconnect drivers that hold the protocol by driver, so an exclusive open can stop a running
// driver.
inline constexpr uint32_t EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

// OpenProtocolInformation returns an array of these in pool memory, which the caller releases with
// FreePool.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  uint32_t Attributes;
  uint32_t OpenCount;
};
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 16);

using EFI_EVENT_NOTIFY = void (*)(EFI_EVENT event, void* context);

// After the 24-byte header come 44 pointers of 4 bytes, 24 + 44 * 4 = 200, with no padding between
// them. Adding, dropping or moving a member shifts every later slot, and calls would then reach
// the wrong service.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;

  // Task priority.
  EFI_TPL (*RaiseTPL)(EFI_TPL new_tpl);
  // Takes the value that RaiseTPL returned, so nested raises must be undone in reverse order.
  void (*RestoreTPL)(EFI_TPL old_tpl);

  // Memory.
  EFI_STATUS (*AllocatePages)
  (EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages, EFI_PHYSICAL_ADDRESS* memory);
  // The 64-bit address fills r0 and r1 and pages goes in r2; declaring memory as a 32-bit type
  // would shift the page count into the wrong register.
  EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // With too small a buffer the call fails and stores the needed size in *memory_map_size.
  // Allocating that buffer can itself add descriptors, so leave room for a few more. The key
  // stored in *map_key names this state of the map and is what ExitBootServices expects.
  EFI_STATUS (*GetMemoryMap)
  (UINTN* memory_map_size, EFI_MEMORY_DESCRIPTOR* memory_map, UINTN* map_key,
   UINTN* descriptor_size, uint32_t* descriptor_version);
  EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void** buffer);
  EFI_STATUS (*FreePool)(void* buffer);

  // Events and timers.
  EFI_STATUS (*CreateEvent)
  (uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function, void* notify_context,
   EFI_EVENT* event);
  // The event is in r0, the type in r1 and trigger_time in the even pair r2 and r3.
  EFI_STATUS (*SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_time);
  EFI_STATUS (*WaitForEvent)(UINTN number_of_events, EFI_EVENT* event, UINTN* index);
  EFI_STATUS (*SignalEvent)(EFI_EVENT event);
  EFI_STATUS (*CloseEvent)(EFI_EVENT event);
  // Does not block, and a signalled event is reset by the check, so a second check can find it not
  // ready.
  EFI_STATUS (*CheckEvent)(EFI_EVENT event);

  // Protocol handlers.
  EFI_STATUS (*InstallProtocolInterface)
  (EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE interface_type,
   void* interface);
  EFI_STATUS (*ReinstallProtocolInterface)
  (EFI_HANDLE handle, const EFI_GUID* protocol, void* old_interface, void* new_interface);
  EFI_STATUS (*UninstallProtocolInterface)
  (EFI_HANDLE handle, const EFI_GUID* protocol, void* interface);
  EFI_STATUS (*HandleProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
  // Holds its place in the table: without it RegisterProtocolNotify would move from 96 to 92, and
  // every later slot with it.
  void* Reserved;
  EFI_STATUS (*RegisterProtocolNotify)
  (const EFI_GUID* protocol, EFI_EVENT event, void** registration);
  // The size goes in and out in bytes, not handles: three handles need 12. LocateHandleBuffer
  // reports a count instead and allocates the array, which the caller frees.
  EFI_STATUS (*LocateHandle)
  (EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol, void* search_key,
   UINTN* buffer_size, EFI_HANDLE* buffer);
  // On success *device_path is moved on to the part of the path that did not match, so pass a copy
  // of the pointer if the start is still needed.
  EFI_STATUS (*LocateDevicePath)
  (const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** device_path, EFI_HANDLE* device);
  // A null table removes the entry for that GUID.
  EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID* guid, void* table);

  // Images.
  EFI_STATUS (*LoadImage)
  (BOOLEAN boot_policy, EFI_HANDLE parent_image_handle, EFI_DEVICE_PATH_PROTOCOL* device_path,
   void* source_buffer, UINTN source_size, EFI_HANDLE* image_handle);
  EFI_STATUS (*StartImage)(EFI_HANDLE image_handle, UINTN* exit_data_size, CHAR16** exit_data);
  EFI_STATUS (*Exit)
  (EFI_HANDLE image_handle, EFI_STATUS exit_status, UINTN exit_data_size, CHAR16* exit_data);
  EFI_STATUS (*UnloadImage)(EFI_HANDLE image_handle);
  // The key must come from the latest GetMemoryMap. An allocation in between changes the map and
  // makes the call fail, after which the map has to be fetched again before a retry.
  EFI_STATUS (*ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);

  // Miscellaneous.
  EFI_STATUS (*GetNextMonotonicCount)(uint64_t* count);
  EFI_STATUS (*Stall)(UINTN microseconds);
  // The timeout is in seconds and 0 turns the timer off. Since watchdog_code needs an even
  // register pair, r1 stays unused and the last two arguments go on the stack.
  EFI_STATUS (*SetWatchdogTimer)
  (UINTN timeout, uint64_t watchdog_code, UINTN data_size, CHAR16* watchdog_data);

  // Driver support.
  EFI_STATUS (*ConnectController)
  (EFI_HANDLE controller_handle, EFI_HANDLE* driver_image_handle,
   EFI_DEVICE_PATH_PROTOCOL* remaining_device_path, BOOLEAN recursive);
  EFI_STATUS (*DisconnectController)
  (EFI_HANDLE controller_handle, EFI_HANDLE driver_image_handle, EFI_HANDLE child_handle);

  // Open and close protocol.
  EFI_STATUS (*OpenProtocol)
  (EFI_HANDLE handle, const EFI_GUID* protocol, void** interface, EFI_HANDLE agent_handle,
   EFI_HANDLE controller_handle, uint32_t attributes);
  EFI_STATUS (*CloseProtocol)
  (EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent_handle,
   EFI_HANDLE controller_handle);
  EFI_STATUS (*OpenProtocolInformation)
  (EFI_HANDLE handle, const EFI_GUID* protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entry_buffer,
   UINTN* entry_count);

  // Library services.
  EFI_STATUS (*ProtocolsPerHandle)
  (EFI_HANDLE handle, EFI_GUID*** protocol_buffer, UINTN* protocol_buffer_count);
  EFI_STATUS (*LocateHandleBuffer)
  (EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol, void* search_key,
   UINTN* no_handles, EFI_HANDLE** buffer);
  EFI_STATUS (*LocateProtocol)(const EFI_GUID* protocol, void* registration, void** interface);
  // The arguments after handle are pairs of GUID pointer and interface, ended by a null pointer.
  // The compiler cannot check them, and a missing end marker makes the firmware read on past the
  // list.
  EFI_STATUS (*InstallMultipleProtocolInterfaces)(EFI_HANDLE* handle, ...);
  EFI_STATUS (*UninstallMultipleProtocolInterfaces)(EFI_HANDLE handle, ...);

  // 32-bit CRC.
  EFI_STATUS (*CalculateCrc32)(const void* data, UINTN data_size, uint32_t* crc32);

  // Miscellaneous.
  void (*CopyMem)(void* destination, const void* source, UINTN length);
  void (*SetMem)(void* buffer, UINTN size, uint8_t value);
  EFI_STATUS (*CreateEventEx)
  (uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function, const void* notify_context,
   const EFI_GUID* event_group, EFI_EVENT* event);
};
static_assert(sizeof(EFI_BOOT_SERVICES) == 200);
// Each offset is the previous one plus 4, so an inserted or missing slot fails the build at the
// first member it displaces.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(offsetof(EFI_BOOT_SERVICES, RestoreTPL) == 28);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 36);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 48);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 56);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 60);
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68);
static_assert(offsetof(EFI_BOOT_SERVICES, CheckEvent) == 72);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 76);
static_assert(offsetof(EFI_BOOT_SERVICES, ReinstallProtocolInterface) == 80);
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) == 84);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88);
static_assert(offsetof(EFI_BOOT_SERVICES, Reserved) == 92);
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 96);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 104);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 112);
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == 116);
static_assert(offsetof(EFI_BOOT_SERVICES, Exit) == 120);
static_assert(offsetof(EFI_BOOT_SERVICES, UnloadImage) == 124);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, GetNextMonotonicCount) == 132);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136);
static_assert(offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == 140);
static_assert(offsetof(EFI_BOOT_SERVICES, ConnectController) == 144);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseProtocol) == 156);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocolInformation) == 160);
static_assert(offsetof(EFI_BOOT_SERVICES, ProtocolsPerHandle) == 164);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 168);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 176);
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 180);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 184);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 188);
static_assert(offsetof(EFI_BOOT_SERVICES, SetMem) == 192);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196);

}  // namespace efi
