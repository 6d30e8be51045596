// Device-path nodes: a 4-byte header (type, sub-type, little-endian length
// including the header) followed by the node's data.  Nodes are byte
// aligned; read the length byte by byte.
#pragma once

#include "efi/uefi/guid.h"

namespace efi {

struct EFI_DEVICE_PATH_PROTOCOL {
  uint8_t Type;
  uint8_t SubType;
  uint8_t Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
static_assert(offsetof(EFI_DEVICE_PATH_PROTOCOL, Length) == 2);

inline constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
inline constexpr uint8_t MEDIA_VENDOR_DP = 0x03;
inline constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;
inline constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

// Vendor-defined media node: header and vendor GUID, 20 bytes.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);
static_assert(offsetof(VENDOR_DEVICE_PATH, Guid) == 4);

constexpr uint32_t device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return uint32_t(node->Length[0]) | uint32_t(node->Length[1]) << 8;
}

constexpr bool is_device_path_end(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

}  // namespace efi
