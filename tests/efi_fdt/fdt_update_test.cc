// The kernel's device tree: its content, the failures before boot services
// are left and what each releases, and the firmware's own tree.
#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "efi/uefi/guids.h"
#include "tests/efi_fdt/fdt_fixture.h"

namespace fdt_test {
namespace {

using fake::Service;

// Most tests here run the whole path: the fixture supplies a fresh fake firmware, update() builds
// the new tree and leaves boot services, and the test then reads back the tree, the console text,
// the calls made and the allocations still held. One test calls build_new_fdt directly to see the
// tree before the final map is filled in, and the last group calls only the configuration table
// lookup. Trees come from files or are damaged or built in memory. Loops over cases call
// fresh_firmware() first, because console text, call counts, new_fdt and exit_called would
// otherwise carry over from the previous case.
constexpr char exiting[] = "EFI stub: Exiting boot services...\r\n";

// The count includes the terminating NUL, because a device tree string property stores it as part
// of its value.
Bytes text_bytes(const char* text) { return Bytes(text, text + std::strlen(text) + 1); }

// A valid tree of about size bytes: one large property under the root.
Bytes large_tree(uint32_t size) {
  // The extra 0x1000 bytes leave room for the header, the tags and the property's name. The final
  // resize cuts the buffer to the packed size, so that tree.size() equals the total size in the
  // header.
  Bytes tree(size + 0x1000);
  EXPECT_EQ(fdt_create_empty_tree(tree.data(), int(tree.size())), 0);
  void* value = nullptr;
  // The placeholder call reserves the space and hands back a pointer without setting the bytes,
  // hence the memset that follows.
  EXPECT_EQ(fdt_setprop_placeholder(tree.data(), 0, "blob", int(size), &value), 0);
  if (value != nullptr) std::memset(value, 0, size);
  EXPECT_EQ(fdt_pack(tree.data()), 0);
  tree.resize(fdt_totalsize(tree.data()));
  return tree;
}

// A tree whose header is sound but whose reservation map runs to its end
// without the terminating entry.
Bytes unterminated_reservations() {
  // Every byte starts as 0x01, so no reservation entry has a zero size by accident. Entries are 16
  // bytes from offset 40: two lie in the filler, the third covers the structure block at 72 to 88,
  // and a fourth would end at 104, past the 96 bytes of the tree. The count therefore runs out of
  // tree before it meets a terminator.
  Bytes tree(96, 0x01);
  const uint32_t header[] = {0xd00dfeed, 96, 72, 88, 40, 17, 16, 0, 0, 16};
  for (size_t i = 0; i < std::size(header); ++i) {
    const Bytes word = be(header[i], 4);
    std::copy(word.begin(), word.end(), tree.begin() + 4 * i);
  }
  // Root node, end of node, end of structure: the last entry's size is
  // read from these tags and is not zero either.
  const uint32_t structure[] = {1, 0, 2, 9};
  for (size_t i = 0; i < std::size(structure); ++i) {
    const Bytes word = be(structure[i], 4);
    std::copy(word.begin(), word.end(), tree.begin() + 72 + 4 * i);
  }
  // Both conditions matter: if the header check failed too, the tree would be refused for its
  // header and the reservation map would never be the cause.
  EXPECT_EQ(fdt_check_header(tree.data()), 0);
  EXPECT_LT(fdt_num_mem_rsv(tree.data()), 0);
  return tree;
}

// The initrd's end is its start plus its size: 0x80000000 + 0x1000 gives 0x80001000, stored as an
// 8-byte big-endian value. The map's size is one 48-byte descriptor for each firmware region, so a
// count of descriptors in its place would fail.
TEST_F(FdtTest, EmptyTreeCarriesEveryPropertyByteForByte) {
  const char* cmdline = "root=/dev/vda quiet";
  ASSERT_EQ(update(nullptr, 0, cmdline, 0x80000000, 0x1000), EFI_SUCCESS);
  // The pointer must have been replaced before any libfdt call reads through it, since its
  // starting value is not a real address.
  ASSERT_NE(new_fdt, untouched);
  ASSERT_EQ(fdt_check_header(new_fdt), 0);

  struct Expected {
    const char* path;
    const char* name;
    Bytes bytes;
  };
  const Expected expected[] = {
      {"/", "#address-cells", {0, 0, 0, 2}},
      {"/", "#size-cells", {0, 0, 0, 2}},
      {"/chosen", "bootargs", text_bytes(cmdline)},
      {"/chosen", "quelm,initrd-start", {0, 0, 0, 0, 0x80, 0, 0, 0}},
      {"/chosen", "quelm,initrd-end", {0, 0, 0, 0, 0x80, 0, 0x10, 0}},
      {"/chosen", "quelm,uefi-system-table", be(uintptr_t(fw->table()), 8)},
      {"/chosen", "quelm,uefi-mmap-start", be(uintptr_t(final_map()), 8)},
      {"/chosen", "quelm,uefi-mmap-size", be(fw->regions().size() * desc_size, 4)},
      {"/chosen", "quelm,uefi-mmap-desc-size", be(desc_size, 4)},
      {"/chosen", "quelm,uefi-mmap-desc-ver", be(EFI_MEMORY_DESCRIPTOR_VERSION, 4)},
  };
  for (const Expected& e : expected) {
    EXPECT_EQ(property(new_fdt, e.path, e.name), e.bytes) << e.path << " " << e.name;
  }
  EXPECT_EQ(fdt_num_mem_rsv(new_fdt), 0);
  EXPECT_EQ(fw->console_text(), exiting);
}

TEST_F(FdtTest, TreeLivesInOneTwoMebibyteAllocationAndIsPacked) {
  ASSERT_EQ(update(nullptr, 0), EFI_SUCCESS);
  const auto pages = fw->allocated_pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].start, uintptr_t(new_fdt));
  // 512 pages of 4096 bytes make the 2 MiB. The total size checked below stays under one page,
  // which shows that the header was shrunk to the content and does not describe the whole
  // allocation.
  EXPECT_EQ(pages[0].pages, 512u);
  EXPECT_EQ(pages[0].type, EfiLoaderData);
  EXPECT_EQ(fw->calls(Service::AllocatePages).front().arg<uint32_t>(0), AllocateMaxAddress);
  EXPECT_LT(fdt_totalsize(new_fdt), 0x1000u);
  // Nothing is freed on success: both maps and the tree go to the kernel.
  EXPECT_EQ(fw->count(Service::FreePages), 0u);
  EXPECT_EQ(fw->pools().size(), 2u);
}

TEST_F(FdtTest, SuppliedTreeKeepsItsContentLosesItsReservations) {
  Bytes tree = load_tree("supplied");
  // Without reservations in the source, the later check for zero would pass even if nothing
  // removed them.
  ASSERT_EQ(fdt_num_mem_rsv(tree.data()), 3);
  ASSERT_EQ(update(tree.data(), uint32_t(tree.size()), "new arguments"), EFI_SUCCESS);

  EXPECT_EQ(fdt_num_mem_rsv(new_fdt), 0);
  EXPECT_EQ(property(new_fdt, "/", "model"), text_bytes("supplied"));
  // The supplied value of 1 survives. The value of 2 is expected only for a tree that starts out
  // empty.
  EXPECT_EQ(property(new_fdt, "/", "#address-cells"), be(1, 4));
  EXPECT_EQ(property(new_fdt, "/memory@80000000", "reg"), Bytes({0x80, 0, 0, 0, 0x10, 0, 0, 0}));
  EXPECT_EQ(chosen("bootargs"), text_bytes("new arguments"));
  // No initrd this time: the tree's own initrd property stays as it was.
  EXPECT_EQ(chosen("quelm,initrd-start"), be(0x81000000, 8));
  EXPECT_EQ(chosen("quelm,initrd-end"), std::nullopt);
  EXPECT_EQ(chosen("quelm,uefi-mmap-desc-size"), be(desc_size, 4));
}

// Null and empty command lines behave alike: an empty tree gets no bootargs at all, and a supplied
// tree keeps the ones it came with.
TEST_F(FdtTest, BootargsOnlyForANonEmptyCommandLine) {
  struct Case {
    bool supplied;
    const char* cmdline;
    std::optional<Bytes> bootargs;
  };
  const Case cases[] = {
      {false, "", std::nullopt},
      {false, nullptr, std::nullopt},
      {true, "", text_bytes("old arguments")},
      {true, nullptr, text_bytes("old arguments")},
      {true, "a", text_bytes("a")},
  };
  const Bytes tree = load_tree("supplied");
  for (const Case& c : cases) {
    fresh_firmware();
    ASSERT_EQ(update(c.supplied ? tree.data() : nullptr, 0, c.cmdline), EFI_SUCCESS);
    EXPECT_EQ(chosen("bootargs"), c.bootargs)
        << c.supplied << " " << (c.cmdline ? c.cmdline : "(null)");
  }
}

TEST(BuildNewFdt, PlaceholdersAreAllOnesUntilTheMapIsKnown) {
  const Bytes other = load_tree("other");  // has no "/chosen"
  for (const void* source :
       {static_cast<const void*>(nullptr), static_cast<const void*>(other.data())}) {
    // No firmware is involved here, so the test owns the output buffer and must make it
    // NEW_FDT_SIZE bytes long.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[NEW_FDT_SIZE]);
    const internal::ChosenValues values = {"x", 0x1122334455667788, 0x10, 0xabcd0123};
    ASSERT_EQ(internal::build_new_fdt(buffer.get(), source, 0, values), internal::FdtBuild::ok);
    const void* fdt = buffer.get();
    // The parentheses matter: Bytes(8, 0xff) is eight bytes of 0xff, while braces would make a
    // vector of the two bytes 8 and 0xff.
    EXPECT_EQ(property(fdt, "/chosen", "quelm,uefi-mmap-start"), Bytes(8, 0xff));
    for (const char* name :
         {"quelm,uefi-mmap-size", "quelm,uefi-mmap-desc-size", "quelm,uefi-mmap-desc-ver"}) {
      EXPECT_EQ(property(fdt, "/chosen", name), Bytes(4, 0xff)) << name;
    }
    EXPECT_EQ(property(fdt, "/chosen", "quelm,uefi-system-table"), be(0xabcd0123, 8));
    EXPECT_EQ(property(fdt, "/chosen", "quelm,initrd-end"), be(0x1122334455667798, 8));
    EXPECT_LT(fdt_totalsize(fdt), 0x1000u);
  }
}

TEST_F(FdtTest, SuppliedTreeSizeZeroOrWholePasses) {
  const Bytes tree = load_tree("supplied");
  // A size of zero means that the caller gives none, and the tree is taken by its header alone. A
  // size larger than the header's total is accepted too, so only a smaller one counts as
  // truncation.
  for (uint32_t size : {uint32_t(tree.size()), 0u, uint32_t(tree.size() + 100)}) {
    fresh_firmware();
    ASSERT_EQ(update(tree.data(), size), EFI_SUCCESS) << size;
    EXPECT_EQ(property(new_fdt, "/", "model"), text_bytes("supplied")) << size;
  }
}

// Failures found in the header print their own message before the general one. The oversized tree
// and the unterminated map pass those checks and fail only while the new tree is built, so they
// print the general message alone.
TEST_F(FdtTest, BadSuppliedTreesReleaseEverything) {
  const Bytes good = load_tree("supplied");
  Bytes bad_magic = good;
  // The other bytes stay intact, so that the magic is the only reason for refusal.
  bad_magic[0] ^= 0xff;
  const Bytes big = large_tree(NEW_FDT_SIZE);
  const Bytes unterminated = unterminated_reservations();
  Bytes misaligned = good;
  // Byte 19 is the low byte of the big-endian header word at offset 16. Adding 4 to a multiple of
  // 8 leaves a remainder of 4.
  misaligned[19] += 4;  // the reservation map's offset, off 8 bytes
  constexpr char invalid[] = "EFI stub: ERROR: Device Tree header not valid!\r\n";
  constexpr char truncated[] = "EFI stub: ERROR: Truncated device tree! foo!\r\n";
  constexpr char construct[] = "EFI stub: ERROR: Unable to construct new device tree.\r\n";
  struct Case {
    const char* what;
    // The cases refer to the trees above and do not copy them, so those locals must outlive the
    // array.
    const Bytes& tree;
    uint32_t size;
    std::string messages;
  };
  const Case cases[] = {
      {"bad magic", bad_magic, uint32_t(bad_magic.size()), std::string(invalid) + construct},
      {"one byte short", good, uint32_t(good.size() - 1), std::string(truncated) + construct},
      // Fewer bytes than a header: the header is not read past them.
      {"shorter than a header", good, 20, std::string(invalid) + construct},
      {"larger than the new tree", big, uint32_t(big.size()), construct},
      {"reservation map unterminated", unterminated, uint32_t(unterminated.size()), construct},
      {"reservation map misaligned", misaligned, uint32_t(misaligned.size()),
       std::string(invalid) + construct},
  };
  for (const Case& c : cases) {
    fresh_firmware();
    // An exact copy, so that a read past the size held shows up.
    std::unique_ptr<uint8_t[]> held(new uint8_t[c.size]);
    std::memcpy(held.get(), c.tree.data(), c.size);
    EXPECT_EQ(update(held.get(), c.size), EFI_LOAD_ERROR) << c.what;
    // The exiting line comes first even though ExitBootServices is never called: it is printed
    // before the tree is built.
    EXPECT_EQ(fw->console_text(), exiting + c.messages) << c.what;
    EXPECT_EQ(new_fdt, untouched) << c.what;
    EXPECT_FALSE(exit_called) << c.what;
    EXPECT_TRUE(fw->pools().empty()) << c.what;
    EXPECT_TRUE(fw->allocated_pages().empty()) << c.what;
    EXPECT_EQ(fw->count(Service::ExitBootServices), 0u) << c.what;
  }
}

// The map is read before anything is announced or allocated for the tree, so the console lacks the
// exiting line and the pool's own status is returned unchanged.
TEST_F(FdtTest, FirstMapReadFailureAnswersItsStatus) {
  fw->fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(update(nullptr, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw->console_text(), "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n");
  EXPECT_EQ(fw->count(Service::AllocatePages), 0u);
  EXPECT_TRUE(fw->pools().empty());
  EXPECT_EQ(new_fdt, untouched);
}

// Here the firmware's status is replaced by EFI_LOAD_ERROR, unlike a failed map read. The first
// map is already held at this point and has to be given back.
TEST_F(FdtTest, TreeAllocationFailureFreesTheFirstMap) {
  fw->fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(update(nullptr, 0), EFI_LOAD_ERROR);
  EXPECT_EQ(fw->console_text(), std::string(exiting) +
                                    "EFI stub: ERROR: Unable to allocate memory for new device "
                                    "tree.\r\n");
  EXPECT_TRUE(fw->pools().empty());
  EXPECT_EQ(new_fdt, untouched);
}

class ConfigurationTableTest : public FdtTest {};

TEST_F(ConfigurationTableTest, DuplicateGuidsAnswerTheFirst) {
  Bytes first = load_tree("supplied");
  Bytes second = load_tree("other");
  fw->install_table(guid::DEVICE_TREE_TABLE_GUID, first.data());
  fw->install_table(guid::DEVICE_TREE_TABLE_GUID, second.data());
  uint32_t size = 0;
  // The addresses are compared, so the lookup must return the installed tree itself and not a
  // copy.
  EXPECT_EQ(get_fdt_from_configuration_table(&size), first.data());
  EXPECT_EQ(size, first.size());
  EXPECT_EQ(fw->console_text(), "");
}

TEST_F(ConfigurationTableTest, BadHeaderIsReportedAndIgnored) {
  Bytes tree = load_tree("other");
  // Flipping the lowest bit of the last magic byte turns 0xed into 0xec, the smallest change that
  // spoils it.
  tree[3] ^= 1;
  fw->install_table(guid::DEVICE_TREE_TABLE_GUID, tree.data());
  uint32_t size = 0x1234;
  EXPECT_EQ(get_fdt_from_configuration_table(&size), nullptr);
  EXPECT_EQ(size, 0x1234u);
  EXPECT_EQ(fw->console_text(),
            "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n");
}

TEST_F(ConfigurationTableTest, NoTreeIsSilent) {
  Bytes tree = load_tree("other");
  // The tree is valid but is installed under another GUID, so the lookup must go by GUID and not
  // by content.
  fw->install_table(guid::EFI_RT_PROPERTIES_TABLE, tree.data());
  uint32_t size = 0x1234;
  EXPECT_EQ(get_fdt_from_configuration_table(&size), nullptr);
  EXPECT_EQ(size, 0x1234u);
  EXPECT_EQ(fw->console_text(), "");
}

}  // namespace
}  // namespace fdt_test
