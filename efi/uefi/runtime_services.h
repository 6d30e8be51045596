// EFI_RUNTIME_SERVICES: every slot in firmware order, with EFI_TIME and
// the variable attributes.
#pragma once

#include "efi/uefi/guid.h"
#include "efi/uefi/memory.h"
#include "efi/uefi/table_header.h"

namespace efi {

// Describes the firmware's runtime services table, whose slots remain callable after boot services
// have ended. As in the boot services table, a 24-byte header comes first and the position of a
// pointer selects the service. The slots cover the clock, firmware variables, reset and capsules;
// SetVirtualAddressMap tells the firmware where its runtime regions will be mapped, and later
// calls use those addresses.
inline constexpr uint64_t EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"

// Variable attributes.
inline constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x01;
inline constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
// Requires EFI_VARIABLE_BOOTSERVICE_ACCESS as well; a persistent variable visible at both stages
// has attributes 0x07.
inline constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x04;

// The named pad bytes fill the gaps: the year and six single bytes take 8, which aligns Nanosecond
// without hidden padding.
struct EFI_TIME {
  uint16_t Year;
  uint8_t Month;
  uint8_t Day;
  uint8_t Hour;
  uint8_t Minute;
  uint8_t Second;
  uint8_t Pad1;
  uint32_t Nanosecond;
  // Minutes of offset from UTC, signed; 0x7ff means that no zone is given and the time is local.
  int16_t TimeZone;
  uint8_t Daylight;
  uint8_t Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12);

struct EFI_TIME_CAPABILITIES {
  uint32_t Resolution;
  uint32_t Accuracy;
  // Followed by 3 bytes of padding, which bring the struct to 12.
  BOOLEAN SetsToZero;
};
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12);

enum EFI_RESET_TYPE : uint32_t {
  EfiResetCold = 0,
  EfiResetWarm = 1,
  EfiResetShutdown = 2,
  EfiResetPlatformSpecific = 3,
};
static_assert(sizeof(EFI_RESET_TYPE) == 4);

// Only passed through by pointer.
struct EFI_CAPSULE_HEADER;

// Fourteen pointers after the header give 24 + 14 * 4 = 80 bytes.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;

  // Time.
  EFI_STATUS (*GetTime)(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities);
  EFI_STATUS (*SetTime)(EFI_TIME* time);
  EFI_STATUS (*GetWakeupTime)(BOOLEAN* enabled, BOOLEAN* pending, EFI_TIME* time);
  EFI_STATUS (*SetWakeupTime)(BOOLEAN enable, EFI_TIME* time);

  // Virtual memory.
  EFI_STATUS (*SetVirtualAddressMap)
  (UINTN memory_map_size, UINTN descriptor_size, uint32_t descriptor_version,
   EFI_MEMORY_DESCRIPTOR* virtual_map);
  // Usable only while SetVirtualAddressMap is being processed; it rewrites *address in place.
  EFI_STATUS (*ConvertPointer)(UINTN debug_disposition, void** address);

  // Variables.
  EFI_STATUS (*GetVariable)
  (const CHAR16* variable_name, const EFI_GUID* vendor_guid, uint32_t* attributes, UINTN* data_size,
   void* data);
  // Start with an empty name and pass each returned name and GUID back in to get the next. The
  // size is in bytes and is updated, so restore it to the buffer's capacity before each call.
  EFI_STATUS (*GetNextVariableName)
  (UINTN* variable_name_size, CHAR16* variable_name, EFI_GUID* vendor_guid);
  // A data_size of 0 deletes the variable in an ordinary write.
  EFI_STATUS (*SetVariable)
  (const CHAR16* variable_name, const EFI_GUID* vendor_guid, uint32_t attributes, UINTN data_size,
   const void* data);

  // Miscellaneous.
  EFI_STATUS (*GetNextHighMonotonicCount)(uint32_t* high_count);
  // Does not return to the caller.
  void (*ResetSystem)(EFI_RESET_TYPE reset_type, EFI_STATUS reset_status, UINTN data_size,
                      void* reset_data);

  // Capsules and variable storage.
  EFI_STATUS (*UpdateCapsule)
  (EFI_CAPSULE_HEADER** capsule_header_array, UINTN capsule_count,
   EFI_PHYSICAL_ADDRESS scatter_gather_list);
  EFI_STATUS (*QueryCapsuleCapabilities)
  (EFI_CAPSULE_HEADER** capsule_header_array, UINTN capsule_count, uint64_t* maximum_capsule_size,
   EFI_RESET_TYPE* reset_type);
  // Reports on the storage for variables with the given attributes, so different attributes can
  // give different figures.
  EFI_STATUS (*QueryVariableInfo)
  (uint32_t attributes, uint64_t* maximum_variable_storage_size,
   uint64_t* remaining_variable_storage_size, uint64_t* maximum_variable_size);
};
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetTime) == 28);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetWakeupTime) == 32);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetWakeupTime) == 36);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 44);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName) == 52);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount) == 60);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64);
static_assert(offsetof(EFI_RUNTIME_SERVICES, UpdateCapsule) == 68);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 76);

}  // namespace efi
