#include "efi/load_files.h"

#include <string.h>

#include "efi/console.h"
#include "efi/page_alloc.h"
#include "efi/system_table.h"
#include "efi/uefi/guids.h"
#include "efi/uefi/simple_file_system.h"

namespace efi {
namespace {

constexpr uint32_t page_mask = EFI_PAGE_SIZE - 1;
// The largest total whose whole pages still end within 32 bits.
constexpr uint32_t max_total = 0xfffff000;
constexpr uint32_t max_name_units = 255;

// The work buffer: an EFI_FILE_INFO with room for 256 name units.  The name
// to open is built in its FileName; GetInfo then fills the same buffer.
constexpr UINTN info_buffer_size = 0x250;
static_assert(info_buffer_size == sizeof(EFI_FILE_INFO) + (max_name_units + 1) * sizeof(CHAR16));

constexpr uint64_t page_rounded(uint32_t bytes) {
  return (uint64_t(bytes) + page_mask) & ~uint64_t(page_mask);
}
static_assert(page_rounded(0) == 0 && page_rounded(1) == 4096 && page_rounded(4096) == 4096);
static_assert(page_rounded(max_total) == max_total);

// The load options are read byte by byte: the firmware's buffer need not
// be aligned.
CHAR16 unit_at(const uint8_t* text) { return CHAR16(text[0] | text[1] << 8); }

bool ends_name(CHAR16 unit) { return unit == 0 || unit == u' ' || unit == u'\n'; }

// Where the scan stands in the load options.
struct Cursor {
  const uint8_t* text;
  uint32_t left;  // units

  void advance(uint32_t units) {
    text += 2 * units;
    left -= units;
  }
};

// Moves the cursor past the next occurrence of the prefix that has at least
// one unit after it; false when there is none.
bool skip_past_prefix(Cursor& cursor, const CHAR16* prefix, uint32_t prefix_length) {
  const uint32_t prefix_units = (prefix_length + 1) / 2;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(prefix);
  for (uint32_t i = 0; i + prefix_units < cursor.left; ++i) {
    if (memcmp(cursor.text + 2 * i, bytes, prefix_length) == 0) {
      cursor.advance(i + prefix_units);
      return true;
    }
  }
  return false;
}

// Copies the name at the cursor into name (NUL-terminated) and consumes
// it with its stop unit; a name cut at the limit leaves the rest unread.
void take_name(Cursor& cursor, CHAR16* name) {
  while (cursor.left != 0) {
    const CHAR16 unit = unit_at(cursor.text);
    if (unit != u'\\' && unit != u'/') break;
    cursor.advance(1);
  }
  uint32_t n = 0;
  while (n < max_name_units && cursor.left != 0) {
    const CHAR16 unit = unit_at(cursor.text);
    cursor.advance(1);
    if (ends_name(unit)) break;
    name[n++] = unit == u'/' ? u'\\' : unit;
  }
  name[n] = 0;
}

// What the loader holds at a given moment.
struct Held {
  EFI_FILE_PROTOCOL* root = nullptr;
  EFI_FILE_PROTOCOL* file = nullptr;
  uint32_t block = 0;
};

// Closes what is open and gives back block_size bytes of the block.
EFI_STATUS release(const Held& held, uint32_t block_size, EFI_STATUS status) {
  if (held.file != nullptr) (void)held.file->Close(held.file);
  if (held.root != nullptr) (void)held.root->Close(held.root);
  free_pages_by_size(block_size, held.block);
  return status;
}

EFI_STATUS open_root(const EFI_LOADED_IMAGE_PROTOCOL* image, EFI_FILE_PROTOCOL** root) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs_proto = nullptr;
  EFI_STATUS status = system_table->BootServices->HandleProtocol(
      image->DeviceHandle, &guid::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL,
      reinterpret_cast<void**>(&fs_proto));
  if (status != EFI_SUCCESS) {
    stub_print(LEVEL_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  status = fs_proto->OpenVolume(fs_proto, root);
  if (status != EFI_SUCCESS) stub_print(LEVEL_ERROR "ERROR: Failed to open volume\n");
  return status;
}

// A block for total bytes: below soft_limit first when that is the lower
// limit, below hard_limit when that attempt found no room.
EFI_STATUS allocate_block(uint32_t total, uint32_t soft_limit, uint32_t hard_limit,
                          uint32_t* block) {
  if (soft_limit < hard_limit) {
    const EFI_STATUS status = alloc_pages_below(total, block, soft_limit);
    if (status != EFI_OUT_OF_RESOURCES) return status;
  }
  return alloc_pages_below(total, block, hard_limit);
}

// Reads size bytes of file to destination.  A Read that reports no bytes,
// or more than were asked, while bytes remain is a device fault: looping on
// it would never end, and trusting it would run past the block.
EFI_STATUS read_whole(EFI_FILE_PROTOCOL* file, uint8_t* destination, uint32_t size) {
  while (size != 0) {
    UINTN chunk = size;
    const EFI_STATUS status = file->Read(file, &chunk, destination);
    if (status != EFI_SUCCESS) return status;
    if (chunk == 0 || chunk > size) return EFI_DEVICE_ERROR;
    destination += chunk;
    size -= chunk;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_files_from_option(const EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* prefix,
                                  uint32_t prefix_length, uint32_t soft_limit, uint32_t hard_limit,
                                  uint32_t* address, uint32_t* size) {
  if (address == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;

  alignas(EFI_FILE_INFO) uint8_t work[info_buffer_size];
  EFI_FILE_INFO* info = reinterpret_cast<EFI_FILE_INFO*>(work);
  Cursor cursor = {reinterpret_cast<const uint8_t*>(image->LoadOptions),
                   image->LoadOptions == nullptr ? 0 : image->LoadOptionsSize / 2};
  Held held;
  uint32_t total = 0;

  while (skip_past_prefix(cursor, prefix, prefix_length)) {
    take_name(cursor, info->FileName);
    if (held.root == nullptr) {
      const EFI_STATUS status = open_root(image, &held.root);
      if (status != EFI_SUCCESS) return status;
    }

    EFI_STATUS status =
        held.root->Open(held.root, &held.file, info->FileName, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
      stub_print(LEVEL_ERROR "ERROR: Failed to open file: %ls\n", info->FileName);
      held.file = nullptr;
      return release(held, total, status);
    }

    UINTN info_size = info_buffer_size;
    status = held.file->GetInfo(held.file, &guid::EFI_FILE_INFO_ID, &info_size, info);
    if (status != EFI_SUCCESS) {
      stub_print(LEVEL_ERROR "ERROR: Failed to get file info\n");
      return release(held, total, status);
    }
    // Checked before anything is allocated or read for the file, so that
    // the 32-bit sizes below cannot wrap and the block holds every byte.
    if (info->FileSize > max_total - total) {
      stub_print(LEVEL_ERROR "ERROR: File size too large\n");
      return release(held, total, EFI_BAD_BUFFER_SIZE);
    }
    const uint32_t file_size = uint32_t(info->FileSize);
    const uint32_t new_total = total + file_size;

    // The block grows only when the file crosses into a new page.
    if (page_rounded(new_total) > page_rounded(total)) {
      uint32_t block = 0;
      status = allocate_block(new_total, soft_limit, hard_limit, &block);
      if (status != EFI_SUCCESS) {
        stub_print(LEVEL_ERROR "ERROR: Failed to allocate memory for files\n");
        return release(held, total, status);
      }
      if (held.block != 0) {
        memcpy(reinterpret_cast<void*>(uintptr_t(block)),
               reinterpret_cast<const void*>(uintptr_t(held.block)), total);
        free_pages_by_size(total, held.block);
      }
      held.block = block;
    }

    uint8_t* destination = reinterpret_cast<uint8_t*>(uintptr_t(held.block)) + total;
    status = read_whole(held.file, destination, file_size);
    if (status != EFI_SUCCESS) {
      stub_print(LEVEL_ERROR "ERROR: Failed to read file\n");
      return release(held, new_total, status);
    }
    (void)held.file->Close(held.file);
    held.file = nullptr;
    total = new_total;
  }

  *address = held.block;
  *size = total;
  if (held.root != nullptr) (void)held.root->Close(held.root);
  return EFI_SUCCESS;
}

}  // namespace efi
