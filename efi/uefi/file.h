// EFI_FILE_PROTOCOL (revision 1 members) and EFI_FILE_INFO.
#pragma once

#include "efi/uefi/guid.h"
#include "efi/uefi/runtime_services.h"

namespace efi {

// Gives the layout of the firmware's file handle and of the record that describes a file. Open on
// a directory handle yields a further handle, whose position Read and Write advance and
// SetPosition moves, until Close ends its use. GetInfo fills an EFI_FILE_INFO, whose length
// depends on the file name.
inline constexpr uint64_t EFI_FILE_MODE_READ = 0x0000000000000001ull;
inline constexpr uint64_t EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
// Valid only together with read and write, so creating a file takes open_mode 0x8000000000000003.
inline constexpr uint64_t EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

inline constexpr uint64_t EFI_FILE_READ_ONLY = 0x01;
inline constexpr uint64_t EFI_FILE_DIRECTORY = 0x10;

// The 8-byte revision and ten pointers of 4 bytes make 48.
struct EFI_FILE_PROTOCOL {
  alignas(8) uint64_t Revision;
  EFI_STATUS (*Open)
  (EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle, const CHAR16* file_name,
   uint64_t open_mode, uint64_t attributes);
  EFI_STATUS (*Close)(EFI_FILE_PROTOCOL* self);
  // Closes the handle even when the file could not be deleted, so self must not be used
  // afterwards.
  EFI_STATUS (*Delete)(EFI_FILE_PROTOCOL* self);
  // *buffer_size holds the capacity on entry and the bytes read on return; 0 means end of file.
  EFI_STATUS (*Read)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, void* buffer);
  EFI_STATUS (*Write)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, const void* buffer);
  EFI_STATUS (*GetPosition)(EFI_FILE_PROTOCOL* self, uint64_t* position);
  EFI_STATUS (*SetPosition)(EFI_FILE_PROTOCOL* self, uint64_t position);
  EFI_STATUS (*GetInfo)
  (EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type, UINTN* buffer_size, void* buffer);
  EFI_STATUS (*SetInfo)
  (EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type, UINTN buffer_size,
   const void* buffer);
  EFI_STATUS (*Flush)(EFI_FILE_PROTOCOL* self);
};
static_assert(sizeof(EFI_FILE_PROTOCOL) == 48);
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 12);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 44);

// The fixed part is 80 bytes; the NUL-terminated UTF-16 name follows it.
struct EFI_FILE_INFO {
  alignas(8) uint64_t Size;  // of the whole record, name included
  alignas(8) uint64_t FileSize;
  alignas(8) uint64_t PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  alignas(8) uint64_t Attribute;
  // Adds nothing to sizeof, so a buffer of 80 bytes has no room for the name. For "a.txt" the name
  // takes 6 * 2 = 12 bytes and Size is 92.
  CHAR16 FileName[];
};
static_assert(sizeof(EFI_FILE_INFO) == 80);
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, PhysicalSize) == 16);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, LastAccessTime) == 40);
static_assert(offsetof(EFI_FILE_INFO, ModificationTime) == 56);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);

}  // namespace efi
