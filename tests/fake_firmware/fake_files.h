// Simple file system and LoadFile2 provider of the fake firmware, for the
// device-tree file and initrd tests.  Install each while a FakeFirmware is
// alive.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/uefi/load_file2.h"
#include "efi/uefi/simple_file_system.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace fake {

struct FakeFileHandle;

// A read-only volume of files and directories.  Paths are given from the
// root with '\' between components; Open resolves its name relative to the
// directory it is called on ('\' first: from the root; "" and "." name the
// directory itself), matching names exactly.  GetInfo answers
// EFI_FILE_INFO (a directory has FileSize 0), or EFI_BUFFER_TOO_SMALL with
// the size it needs, as firmware does.  Other answers come through fail()
// and hook() on Service::SimpleFs_OpenVolume and Service::File_*; Close
// releases the handle whatever it answers, as UEFI defines it.  Use of a
// closed handle, a second Close, a Read of a directory and the members not
// modelled fail the test.
struct FakeFileSystem {
  struct File {
    std::vector<uint8_t> contents;
    // FileSize that GetInfo reports; the size of contents when unset.
    std::optional<uint64_t> reported_size;
    // Read hands out at most this many bytes per call; 0: all asked for.
    UINTN read_chunk = 0;
  };

  FakeFileSystem();
  ~FakeFileSystem();
  // On the loaded image's DeviceHandle, which gets a handle if it has none.
  void install();
  // Parent directories are added as needed.
  File& add_file(const std::u16string& path, std::vector<uint8_t> contents);
  void add_directory(const std::u16string& path);

  // Handles from OpenVolume and Open that are not closed yet.
  size_t open_handles() const;
  // Every name Open received, in order, as it received it.
  const std::vector<std::u16string>& opened_names() const { return opened_names_; }

  // First, so that protocol_owner finds the volume from the protocol.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
  EFI_HANDLE handle = nullptr;  // set by install()

  // For the protocol functions in fake_files.cc.
  struct Node {
    bool directory;
    File file;
  };
  Node* find(const std::u16string& path);
  FakeFileHandle* open_handle(const std::u16string& path);
  void record_name(const CHAR16* name) { opened_names_.emplace_back(name); }

  // The volume's state, for fake_files.cc only.
  std::map<std::u16string, Node> nodes_;  // by path from the root; "" is the root
  std::vector<std::unique_ptr<FakeFileHandle>> handles_;
  std::vector<std::u16string> opened_names_;
};

// One open file or directory of a FakeFileSystem.
struct FakeFileHandle {
  EFI_FILE_PROTOCOL protocol;
  FakeFileSystem* volume;
  std::u16string path;
  uint64_t position = 0;
  bool open = true;
};

// EFI_LOAD_FILE2_PROTOCOL offering one file, on a handle of its own with
// the device path given to install().  A call with BootPolicy TRUE answers
// EFI_UNSUPPORTED.  A call without a buffer, or with *buffer_size below the
// file's size, writes size_answer (the file's size when unset) to
// *buffer_size and answers size_status.  Otherwise the file is copied,
// never more than *buffer_size bytes, *buffer_size becomes transfer_size
// (the bytes copied when unset) and transfer_status is answered.
struct FakeLoadFile2 {
  FakeLoadFile2();
  void install(std::vector<uint8_t> device_path);

  EFI_LOAD_FILE2_PROTOCOL protocol;
  EFI_HANDLE handle = nullptr;  // set by install()
  std::vector<uint8_t> contents;
  EFI_STATUS size_status = EFI_BUFFER_TOO_SMALL;
  std::optional<UINTN> size_answer;
  EFI_STATUS transfer_status = EFI_SUCCESS;
  std::optional<UINTN> transfer_size;
};

}  // namespace fake
