// Test-only UEFI entry, linked in place of the stub's own: enrols the
// Secure Boot keys that enrol_payload.h (written by the build with
// make_enrol_payload.py) holds, db and KEK first and PK last, which ends setup
// mode, and reports each write's status on the console.
#include "efi/console.h"
#include "efi/system_table.h"
#include "efi/uefi/guids.h"
#include "efi/uefi/runtime_services.h"
#include "enrol_payload.h"

namespace efi {
namespace {

// EFI_IMAGE_SECURITY_DATABASE_GUID, the vendor of "db".
constexpr EFI_GUID IMAGE_SECURITY_DATABASE = {
    0xd719b2cb, 0x3d3a, 0x4596, {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}};
// EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS: the data starts with
// a time stamp and a PKCS#7 signature.
constexpr uint32_t kTimeBasedAuthenticated = 0x20;
constexpr uint32_t kKeyAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS | kTimeBasedAuthenticated;

void enrol(const char* what, const CHAR16* name, const EFI_GUID* vendor, const uint8_t* data,
           UINTN size) {
  const EFI_STATUS status =
      system_table->RuntimeServices->SetVariable(name, vendor, kKeyAttributes, size, data);
  stub_print("enrol %s: 0x%x\n", what, uint32_t(status));
}

}  // namespace
}  // namespace efi

extern "C" efi::EFI_STATUS uefi_boot_entry(efi::EFI_HANDLE, efi::EFI_SYSTEM_TABLE* table) {
  using namespace efi;
  system_table = table;
  enrol("db", u"db", &IMAGE_SECURITY_DATABASE, kDb, sizeof(kDb));
  enrol("KEK", u"KEK", &guid::EFI_GLOBAL_VARIABLE, kKek, sizeof(kKek));
  enrol("PK", u"PK", &guid::EFI_GLOBAL_VARIABLE, kPk, sizeof(kPk));
  return EFI_SUCCESS;
}
