/*
 * Answers UEFI file-system and LoadFile2 calls from data held in memory, so that a test decides
 * what the code under test finds. Before its modelled work, a protocol function hands its
 * arguments to firmware().enter(); a status coming back from there replaces the modelled answer.
 * OpenVolume and Open both end in open_handle, which fills a function table for one path. Later
 * calls go from the protocol pointer back to that handle and look its path up in the volume's node
 * map again, so they see the node as it is then.
 */
#include "tests/fake_firmware/fake_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace fake {
namespace {

// F is deduced from the member passed in, so the stub gets the signature of the slot it fills.
template <typename F>
void unmodelled(F& slot) {
  slot = &Unmodelled<Service::File_Unmodelled, F>::call;
}

// The handle behind self, which must still be open.
FakeFileHandle* live(EFI_FILE_PROTOCOL* self) {
  // Reading open is valid even after Close, because handles_ keeps the closed handle allocated.
  FakeFileHandle& h = protocol_owner<FakeFileHandle>(self);
  if (!h.open) {
    ADD_FAILURE() << "file handle used after Close";
    return nullptr;
  }
  return &h;
}

// The path that name, resolved from directory base, leads to.
std::u16string resolve(const std::u16string& base, std::u16string_view name) {
  std::vector<std::u16string> parts;
  // A relative name starts from the base's components. With base "a\b", the name "c\.\d" gives
  // "a\b\c\d", while "\d" gives "d".
  if (name.empty() || name[0] != u'\\') {
    for (size_t start = 0; start < base.size();) {
      const size_t end = std::min(base.find(u'\\', start), base.size());
      parts.emplace_back(base.substr(start, end - start));
      start = end + 1;
    }
  }
  // The bound is <= so that an empty name or a trailing '\' still makes a pass; the empty part it
  // yields is dropped. At the last component find returns npos, which min turns into the size, and
  // start then passes the end.
  for (size_t start = 0; start <= name.size();) {
    const size_t end = std::min(name.find(u'\\', start), name.size());
    const std::u16string part(name.substr(start, end - start));
    if (!part.empty() && part != u".") parts.push_back(part);
    start = end + 1;
  }
  std::u16string out;
  for (const auto& part : parts) out += (out.empty() ? u"" : u"\\") + part;
  return out;
}

std::u16string leaf(const std::u16string& path) {
  const size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

EFI_STATUS file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle,
                     const CHAR16* file_name, uint64_t open_mode, uint64_t attributes) {
  FakeFileHandle* h = live(self);
  // Recorded before enter(), so a name is listed even when the call is made to fail.
  if (h != nullptr && file_name != nullptr) h->volume->record_name(file_name);
  if (auto status = firmware().enter(Service::File_Open, self, new_handle, file_name, open_mode,
                                     attributes)) {
    return *status;
  }
  if (h == nullptr || new_handle == nullptr || file_name == nullptr) return EFI_INVALID_PARAMETER;
  // A read-only volume.
  if (open_mode != EFI_FILE_MODE_READ) return EFI_UNSUPPORTED;
  FakeFileSystem::Node* dir = h->volume->find(h->path);
  // Open works only on a directory; called on a file's handle it finds nothing.
  if (dir == nullptr || !dir->directory) return EFI_NOT_FOUND;
  const std::u16string path = resolve(h->path, file_name);
  if (h->volume->find(path) == nullptr) return EFI_NOT_FOUND;
  *new_handle = &h->volume->open_handle(path)->protocol;
  return EFI_SUCCESS;
}

EFI_STATUS file_close(EFI_FILE_PROTOCOL* self) {
  FakeFileHandle* h = live(self);
  // Kept rather than returned at once, since the handle must be marked closed even when an error
  // is answered.
  const auto status = firmware().enter(Service::File_Close, self);
  if (h != nullptr) h->open = false;
  return status.value_or(EFI_SUCCESS);
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, void* buffer) {
  FakeFileHandle* h = live(self);
  if (auto status = firmware().enter(Service::File_Read, self, buffer_size, buffer)) {
    return *status;
  }
  if (h == nullptr || buffer_size == nullptr) return EFI_INVALID_PARAMETER;
  FakeFileSystem::Node* node = h->volume->find(h->path);
  if (node->directory) {
    firmware().unexpected(Service::File_Unmodelled);
    return EFI_UNSUPPORTED;
  }
  const FakeFileSystem::File& file = node->file;
  // The position is capped at the file size so that the subtraction cannot wrap if contents has
  // become shorter. With 10 bytes, a read_chunk of 4 and a buffer of 8, successive reads give 4,
  // 4, 2 and then 0, which marks the end of the file.
  uint64_t n = file.contents.size() - std::min<uint64_t>(h->position, file.contents.size());
  n = std::min<uint64_t>(n, *buffer_size);
  if (file.read_chunk != 0) n = std::min<uint64_t>(n, file.read_chunk);
  if (n != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  // The check on n also keeps the index in range, as at the end of the file position equals the
  // size.
  if (n != 0) std::memcpy(buffer, &file.contents[size_t(h->position)], size_t(n));
  h->position += n;
  *buffer_size = UINTN(n);
  return EFI_SUCCESS;
}

EFI_STATUS file_get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type,
                         UINTN* buffer_size, void* buffer) {
  FakeFileHandle* h = live(self);
  if (auto status =
          firmware().enter(Service::File_GetInfo, self, information_type, buffer_size, buffer)) {
    return *status;
  }
  if (h == nullptr || information_type == nullptr || buffer_size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!guid_equal(*information_type, guid::EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  const FakeFileSystem::Node* node = h->volume->find(h->path);
  const std::u16string name = leaf(h->path);
  // The name is the last path component with its NUL: "dtb" adds 8 bytes, the root's empty name 2.
  const UINTN need = UINTN(sizeof(EFI_FILE_INFO) + (name.size() + 1) * sizeof(CHAR16));
  if (*buffer_size < need || buffer == nullptr) {
    *buffer_size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_FILE_INFO info{};
  info.Size = need;
  // reported_size changes only this answer; file_read still goes by contents, so the two can be
  // made to disagree.
  info.FileSize =
      node->directory ? 0 : node->file.reported_size.value_or(node->file.contents.size());
  // Rounded up to a multiple of 512: 513 becomes 1024, and 0 stays 0.
  info.PhysicalSize = (info.FileSize + 511) & ~uint64_t(511);
  info.Attribute = node->directory ? EFI_FILE_DIRECTORY : EFI_FILE_READ_ONLY;
  // Built in a local and copied, so the caller's buffer needs no particular alignment.
  std::memcpy(buffer, &info, sizeof info);
  std::memcpy(static_cast<uint8_t*>(buffer) + sizeof info, name.c_str(),
              (name.size() + 1) * sizeof(CHAR16));
  *buffer_size = need;
  return EFI_SUCCESS;
}

EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
  if (auto status = firmware().enter(Service::SimpleFs_OpenVolume, self, root)) return *status;
  if (root == nullptr) return EFI_INVALID_PARAMETER;
  *root = &protocol_owner<FakeFileSystem>(self).open_handle(u"")->protocol;
  return EFI_SUCCESS;
}

EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                     BOOLEAN boot_policy, UINTN* buffer_size, void* buffer) {
  if (auto status = firmware().enter(Service::LoadFile2_LoadFile, self, file_path, boot_policy,
                                     buffer_size, buffer)) {
    return *status;
  }
  FakeLoadFile2& lf = protocol_owner<FakeLoadFile2>(self);
  if (file_path == nullptr || buffer_size == nullptr) return EFI_INVALID_PARAMETER;
  if (boot_policy) return EFI_UNSUPPORTED;
  // An empty file passes this check with any non-null buffer, even at size 0, and goes on to the
  // transfer answer.
  if (buffer == nullptr || *buffer_size < lf.contents.size()) {
    *buffer_size = lf.size_answer.value_or(UINTN(lf.contents.size()));
    return lf.size_status;
  }
  const size_t n = std::min<size_t>(*buffer_size, lf.contents.size());
  // The whole file is copied whatever transfer_size and transfer_status say: with 100 bytes of
  // contents and a transfer_size of 60, 100 are written and 60 reported.
  if (n != 0) std::memcpy(buffer, lf.contents.data(), n);
  *buffer_size = lf.transfer_size.value_or(UINTN(n));
  return lf.transfer_status;
}

}  // namespace

FakeFileSystem::FakeFileSystem() : protocol{} {
  protocol.Revision = 0x00010000;
  protocol.OpenVolume = &open_volume;
  // The root must exist from the start, because open_volume opens it without a lookup and
  // file_open then expects to find its node.
  nodes_[u""] = Node{true, {}};
}

FakeFileSystem::~FakeFileSystem() = default;

void FakeFileSystem::install() {
  EFI_LOADED_IMAGE_PROTOCOL* image = firmware().loaded_image();
  if (image->DeviceHandle == nullptr) image->DeviceHandle = firmware().add_handle();
  handle = image->DeviceHandle;
  firmware().install(handle, guid::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, &protocol);
}

FakeFileSystem::File& FakeFileSystem::add_file(const std::u16string& path,
                                               std::vector<uint8_t> contents) {
  const std::u16string full = resolve(u"", path);
  const size_t slash = full.rfind(u'\\');
  if (slash != std::u16string::npos) add_directory(full.substr(0, slash));
  Node& node = nodes_[full];
  // Adding a path again resets reported_size and read_chunk too. The returned reference stays
  // valid as more files are added, since map nodes do not move.
  node = Node{false, {}};
  node.file.contents = std::move(contents);
  return node.file;
}

void FakeFileSystem::add_directory(const std::u16string& path) {
  std::u16string full = resolve(u"", path);
  // Walks up from the full path: "a\b\c" adds "a\b\c", "a\b" and "a", and stops at the root.
  while (!full.empty()) {
    nodes_[full] = Node{true, {}};
    const size_t slash = full.rfind(u'\\');
    full = slash == std::u16string::npos ? u"" : full.substr(0, slash);
  }
}

size_t FakeFileSystem::open_handles() const {
  return size_t(
      std::count_if(handles_.begin(), handles_.end(), [](const auto& h) { return h->open; }));
}

FakeFileSystem::Node* FakeFileSystem::find(const std::u16string& path) {
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : &it->second;
}

FakeFileHandle* FakeFileSystem::open_handle(const std::u16string& path) {
  // protocol_owner gets from the protocol pointer to the handle, which needs protocol to come
  // first.
  static_assert(offsetof(FakeFileHandle, protocol) == 0);
  auto h = std::make_unique<FakeFileHandle>();
  h->protocol = {};
  h->protocol.Revision = 0x00010000;
  h->protocol.Open = &file_open;
  h->protocol.Close = &file_close;
  unmodelled(h->protocol.Delete);
  h->protocol.Read = &file_read;
  unmodelled(h->protocol.Write);
  unmodelled(h->protocol.GetPosition);
  unmodelled(h->protocol.SetPosition);
  h->protocol.GetInfo = &file_get_info;
  unmodelled(h->protocol.SetInfo);
  unmodelled(h->protocol.Flush);
  h->volume = this;
  h->path = path;
  // The vector holds pointers, so handles given out earlier keep their addresses when it grows.
  handles_.push_back(std::move(h));
  return handles_.back().get();
}

FakeLoadFile2::FakeLoadFile2() : protocol{} {
  static_assert(offsetof(FakeLoadFile2, protocol) == 0);
  protocol.LoadFile = &load_file;
}

// load_file reads contents and the answer fields at each call, so they may be set or changed after
// this.
void FakeLoadFile2::install(std::vector<uint8_t> device_path) {
  handle = firmware().add_handle();
  firmware().set_device_path(handle, std::move(device_path));
  firmware().install(handle, guid::EFI_LOAD_FILE2_PROTOCOL, &protocol);
}

}  // namespace fake
