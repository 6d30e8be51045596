// load_files_from_option against the fake boot volume: where names are
// found in the load options, how the block grows, and that every failure
// gives back what it took and leaves the outputs alone.
#include "efi/load_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "efi/system_table.h"
#include "tests/fake_firmware/fake_files.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace {

using namespace efi;
using namespace std::string_literals;
using fake::Service;

// Each test builds a Volume, which joins a fake firmware to a fake file system, sets the load
// options and runs the loader once. The Result it returns starts with marker values, so a test can
// tell an output that was written from one left alone. Tests then compare the block in memory with
// the files' known contents and inspect the calls, open handles and pages still allocated. Tables
// of cases cover name parsing, address limits and failures, with a new Volume for each case so
// that counts start from zero.
constexpr uint32_t unwritten = 0xa5a5a5a5;
// The highest 32-bit address, so that as a limit it excludes no block that a 32-bit result could
// describe.
constexpr uint32_t no_limit = 0xffffffff;

// The i * 7 part repeats every 256 bytes, so i >> 8 shifts each following run by one. With seed 1,
// byte 0 is 1, byte 1 is 8 and byte 256 is 2. A piece copied to the wrong place, or taken from a
// file with another seed, therefore shows up in a comparison.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 7 + (i >> 8));
  return bytes;
}

// This is the longest name the loader keeps, so one more character in the options can no longer
// belong to it.
const std::u16string long_name(255, u'x');

// Zero is a valid answer for both outputs when no bytes are loaded, so the markers have to be
// something else.
struct Result {
  EFI_STATUS status = 0;
  uint32_t address = unwritten;
  uint32_t size = unwritten;
};

// A firmware whose boot volume holds the files the cases name.
struct Volume {
  Volume() {
    // The loader takes no firmware argument. It reaches the firmware through this global, which
    // must be set before load() runs.
    system_table = fw.table();
    fs.install();
    fs.add_file(u"a.dtb", pattern(100, 1));
    fs.add_file(u"b.dtb", pattern(200, 2));
    fs.add_file(u"dir\\c.dtb", pattern(50, 3));
    fs.add_file(u"empty", {});
    fs.add_file(u"t\tx\r", pattern(10, 4));
    // Each read yields at most 7 bytes, so the loader has to keep reading and move its target
    // forward until all 1000 have arrived.
    fs.add_file(u"chunky", pattern(1000, 5)).read_chunk = 7;
    fs.add_file(long_name, pattern(30, 6));
    // The sizes are chosen around a 4096-byte page: 4000 + 96 fills it exactly, while 4000 + 200 =
    // 4200 needs a second page.
    fs.add_file(u"page", pattern(4000, 7));
    fs.add_file(u"more", pattern(200, 8));
    fs.add_file(u"tail", pattern(96, 9));
    fs.add_file(u"huge", pattern(10, 10));
  }

  Result load(std::u16string options, std::optional<uint32_t> size_bytes = {},
              uint32_t soft_limit = no_limit, uint32_t hard_limit = no_limit) {
    fw.set_load_options(std::move(options), size_bytes);
    Result r;
    // The 8 is the prefix's length in bytes: four units of two bytes each, without the terminator.
    r.status = load_files_from_option(fw.loaded_image(), u"dtb=", 8, soft_limit, hard_limit,
                                      &r.address, &r.size);
    return r;
  }

  // Joins the files in the order given, which is how the loader lays them out. Each path must
  // exist in the volume, since the result of find is used unchecked.
  std::vector<uint8_t> contents(const std::vector<std::u16string>& paths) {
    std::vector<uint8_t> out;
    for (const auto& p : paths) {
      const auto& bytes = fs.find(p)->file.contents;
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
  }

  // Copies the block out of firmware memory, so it must run while the pages are still allocated
  // and only on a successful result. An address and size of zero give an empty vector.
  static std::vector<uint8_t> block(const Result& r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(uintptr_t(r.address));
    return std::vector<uint8_t>(p, p + r.size);
  }

  // A failed call: its status and one message, no output written, nothing
  // left open or allocated.
  void expect_failed(const Result& r, EFI_STATUS status, const std::string& message) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.address, unwritten);
    EXPECT_EQ(r.size, unwritten);
    // The whole console is compared, so a second message from an outer step would fail the test as
    // well.
    EXPECT_EQ(fw.console_text(), "EFI stub: " + message + "\r\n");
    EXPECT_EQ(fs.open_handles(), 0u);
    EXPECT_TRUE(fw.allocated_pages().empty());
  }

  // The firmware is declared first, so it is constructed before the file system and destroyed
  // after it.
  fake::FakeFirmware fw;
  fake::FakeFileSystem fs;
};

// One row of the parsing table. The names opened and the files read are listed apart, because an
// empty file or an empty name is opened but adds nothing to the block.
struct Found {
  const char* what;
  std::u16string options;
  // Overrides the size in bytes reported for the options. Without a value the size is left to the
  // fake.
  std::optional<uint32_t> size_bytes;
  std::vector<std::u16string> opened;  // names Open receives, in order
  std::vector<std::u16string> read;    // files whose bytes make the block
  // Counts the calls to AllocatePages, not pages: a block that grows once counts two.
  size_t allocations;
};

TEST(LoadFilesFromOption, FindsNamesAndReadsThemBackToBack) {
  // Literals with an embedded NUL carry the s suffix, or the string would stop there. In the
  // odd-size case 19 bytes hold nine whole units, which is exactly "dtb=a.dtb", so the X is never
  // read. A prefix that ends the options opens nothing, but one more unit after it is enough to
  // open an empty name.
  const Found cases[] = {
      {"no prefix", u"root=/dev/vda dtbx=a.dtb quiet", {}, {}, {}, 0},
      {"prefix as the last units", u"quiet dtb=", {}, {}, {}, 0},
      {"prefix and one stop unit: empty name", u"quiet dtb= ", {}, {u""}, {}, 0},
      {"separators only: empty name", u"dtb=/\\", {}, {u""}, {}, 0},
      {"inside a word", u"xdtb=a.dtb", {}, {u"a.dtb"}, {u"a.dtb"}, 1},
      {"inside quotes", u"x=\"dtb=a.dtb \"", {}, {u"a.dtb"}, {u"a.dtb"}, 1},
      {"after a NUL", u"quiet\0dtb=a.dtb"s, {}, {u"a.dtb"}, {u"a.dtb"}, 1},
      {"after a line feed", u"quiet\ndtb=a.dtb", {}, {u"a.dtb"}, {u"a.dtb"}, 1},
      {"two names in their order, sharing a page",
       u"dtb=b.dtb dtb=a.dtb",
       {},
       {u"b.dtb", u"a.dtb"},
       {u"b.dtb", u"a.dtb"},
       1},
      {"names end at NUL and line feed",
       u"dtb=a.dtb\0dtb=b.dtb\ndtb=dir\\c.dtb"s,
       {},
       {u"a.dtb", u"b.dtb", u"dir\\c.dtb"},
       {u"a.dtb", u"b.dtb", u"dir\\c.dtb"},
       1},
      {"leading separators dropped, '/' stored as '\\'",
       u"dtb=/\\/dir/c.dtb",
       {},
       {u"dir\\c.dtb"},
       {u"dir\\c.dtb"},
       1},
      {"tab and carriage return belong to the name",
       u"dtb=t\tx\r quiet",
       {},
       {u"t\tx\r"},
       {u"t\tx\r"},
       1},
      {"name cut at 255 units, search resumes after it",
       u"dtb=" + long_name + u"dtb=a.dtb",
       {},
       {long_name, u"a.dtb"},
       {long_name, u"a.dtb"},
       1},
      {"empty files add nothing",
       u"dtb=empty dtb=a.dtb dtb=empty",
       {},
       {u"empty", u"a.dtb", u"empty"},
       {u"a.dtb"},
       1},
      {"only empty files: no block", u"dtb=empty dtb=empty", {}, {u"empty", u"empty"}, {}, 0},
      {"short reads", u"dtb=chunky", {}, {u"chunky"}, {u"chunky"}, 1},
      {"an odd size counts whole units", u"dtb=a.dtbX", 19, {u"a.dtb"}, {u"a.dtb"}, 1},
      {"units past the size are not read", u"dtb=a.dtb dtb=b.dtb", 18, {u"a.dtb"}, {u"a.dtb"}, 1},
      {"a file ending on the page end shares the page",
       u"dtb=page dtb=tail",
       {},
       {u"page", u"tail"},
       {u"page", u"tail"},
       1},
      {"a file crossing into a new page grows the block",
       u"dtb=page dtb=more",
       {},
       {u"page", u"more"},
       {u"page", u"more"},
       2},
  };
  for (const Found& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v;
    const Result r = v.load(c.options, c.size_bytes);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(v.fs.opened_names(), c.opened);
    // The volume is opened only once a name has been found, and then once for all the names.
    const size_t volume_opened = c.opened.empty() ? 0 : 1;
    EXPECT_EQ(v.fw.count(Service::HandleProtocol), volume_opened);
    EXPECT_EQ(v.fw.count(Service::SimpleFs_OpenVolume), volume_opened);
    EXPECT_EQ(v.fw.count(Service::AllocatePages), c.allocations);
    const std::vector<uint8_t> expected = v.contents(c.read);
    EXPECT_EQ(r.size, expected.size());
    EXPECT_EQ(Volume::block(r), expected);
    const auto pages = v.fw.allocated_pages();
    if (expected.empty()) {
      // Success without any bytes still writes the outputs, as zero and not as the marker.
      EXPECT_EQ(r.address, 0u);
      EXPECT_TRUE(pages.empty());
    } else {
      // Even after growing, a single block may remain, so the earlier one must have been freed.
      ASSERT_EQ(pages.size(), 1u);
      EXPECT_EQ(pages[0].start, r.address);
      // Rounds up to whole pages: 4096 bytes give 8191 / 4096 = 1 page, and 4200 bytes give 8295 /
      // 4096 = 2.
      EXPECT_EQ(pages[0].pages, (expected.size() + 4095) / 4096);
      EXPECT_EQ(pages[0].type, EfiLoaderData);
    }
    EXPECT_EQ(v.fs.open_handles(), 0u);
    EXPECT_EQ(v.fw.console_text(), "");
  }
}

TEST(LoadFilesFromOption, AsksTheFirmwareAsUefiDefines) {
  Volume v;
  UINTN info_size_given = 0;
  // The size argument is both input and output, so the hook notes it before the fake can overwrite
  // it. Returning nullopt lets the fake go on to answer the call as usual.
  v.fw.hook(Service::File_GetInfo, [&](const fake::Call& c) -> std::optional<EFI_STATUS> {
    info_size_given = *c.arg<UINTN*>(2);
    return std::nullopt;
  });
  const Result r = v.load(u"dtb=a.dtb");
  ASSERT_EQ(r.status, EFI_SUCCESS);
  const auto handle_calls = v.fw.calls(Service::HandleProtocol);
  ASSERT_EQ(handle_calls.size(), 1u);
  EXPECT_EQ(handle_calls[0].arg<EFI_HANDLE>(0), v.fw.loaded_image()->DeviceHandle);
  EXPECT_TRUE(
      guid_equal(*handle_calls[0].arg<const EFI_GUID*>(1), guid::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL));
  const auto opens = v.fw.calls(Service::File_Open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].arg<uint64_t>(3), EFI_FILE_MODE_READ);
  EXPECT_EQ(opens[0].arg<uint64_t>(4), 0u);
  EXPECT_EQ(info_size_given, 592u);
  const auto allocations = v.fw.calls(Service::AllocatePages);
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].arg<uint32_t>(0), uint32_t(AllocateMaxAddress));
  EXPECT_EQ(allocations[0].arg<uint32_t>(1), uint32_t(EfiLoaderData));
}

// Growing copies the bytes already read, then frees the old block whole.
TEST(LoadFilesFromOption, GrowsByAllocateCopyFree) {
  Volume v;
  const Result r = v.load(u"dtb=page dtb=more");
  ASSERT_EQ(r.status, EFI_SUCCESS);
  const auto allocations = v.fw.calls(Service::AllocatePages);
  ASSERT_EQ(allocations.size(), 2u);
  // The first file's 4000 bytes fit one page. The second would end at 4200, so a block of two
  // pages replaces the first, and the free must name the old block's single page.
  EXPECT_EQ(allocations[0].arg<UINTN>(2), 1u);
  EXPECT_EQ(allocations[1].arg<UINTN>(2), 2u);
  const auto frees = v.fw.calls(Service::FreePages);
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_NE(frees[0].arg<uint64_t>(0), r.address);
  EXPECT_EQ(frees[0].arg<UINTN>(1), 1u);
  // Freed memory is refilled by the fake: a free before the copy shows.
  EXPECT_EQ(Volume::block(r), v.contents({u"page", u"more"}));
}

TEST(LoadFilesFromOption, UnalignedLoadOptions) {
  Volume v;
  const std::u16string text = u"dtb=a.dtb";
  // The extra leading byte puts the text at an odd address, where reading it as 16-bit units
  // directly would be misaligned. The buffer ends with the last character and has no terminator,
  // so only the size tells the loader where to stop.
  std::vector<uint8_t> bytes(1 + text.size() * 2);
  std::memcpy(bytes.data() + 1, text.data(), text.size() * 2);
  v.fw.loaded_image()->LoadOptions = reinterpret_cast<const CHAR16*>(bytes.data() + 1);
  v.fw.loaded_image()->LoadOptionsSize = uint32_t(text.size() * 2);
  Result r;
  r.status = load_files_from_option(v.fw.loaded_image(), u"dtb=", 8, no_limit, no_limit, &r.address,
                                    &r.size);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(Volume::block(r), v.contents({u"a.dtb"}));
}

// The pointers are checked before the firmware is asked for anything, and the output that is
// present must not be written when the other is null.
TEST(LoadFilesFromOption, NullOutputs) {
  Volume v;
  v.fw.set_load_options(u"dtb=a.dtb");
  uint32_t value = unwritten;
  EXPECT_EQ(
      load_files_from_option(v.fw.loaded_image(), u"dtb=", 8, no_limit, no_limit, nullptr, &value),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      load_files_from_option(v.fw.loaded_image(), u"dtb=", 8, no_limit, no_limit, &value, nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, unwritten);
  EXPECT_EQ(v.fw.count(Service::HandleProtocol), 0u);
  EXPECT_EQ(v.fw.count(Service::AllocatePages), 0u);
}

// One row of the limits table. The length of asked_soft is also the number of allocation calls
// expected.
struct Limits {
  const char* what;
  bool soft_lower;  // soft limit below the hard one
  // The status forced on the first allocation. Without a value the fake serves that call itself.
  std::optional<EFI_STATUS> first_answer;
  std::vector<bool> asked_soft;  // per AllocatePages call: below the soft limit
  EFI_STATUS status;
};

// Only EFI_OUT_OF_RESOURCES leads to a second try with the hard limit. Any other failure ends the
// call with its own status.
TEST(LoadFilesFromOption, SoftLimitFirstThenHard) {
  const Limits cases[] = {
      {"soft below hard: soft only", true, {}, {true}, EFI_SUCCESS},
      {"soft out of resources: then hard", true, EFI_OUT_OF_RESOURCES, {true, false}, EFI_SUCCESS},
      {"soft not found: no second try", true, EFI_NOT_FOUND, {true}, EFI_NOT_FOUND},
      {"soft not below hard: hard only", false, {}, {false}, EFI_SUCCESS},
  };
  for (const Limits& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v;
    // The last byte of the arena's first 16 MiB. The limit is inclusive, hence the minus one, and
    // a page can still be found below it.
    const uint32_t low = uint32_t(v.fw.arena_start()) + (16u << 20) - 1;
    // One limit is always low and the other is the maximum. They never match, so the recorded
    // value shows which of them was used.
    const uint32_t soft = c.soft_lower ? low : no_limit;
    const uint32_t hard = c.soft_lower ? no_limit : low;
    std::vector<uint64_t> limits;
    v.fw.hook(Service::AllocatePages, [&](const fake::Call& call) -> std::optional<EFI_STATUS> {
      // On input this argument is the highest address allowed, and on success the firmware
      // replaces it with the block's start, so it must be read before the fake runs.
      limits.push_back(*call.arg<EFI_PHYSICAL_ADDRESS*>(3));
      if (limits.size() == 1) return c.first_answer;
      return std::nullopt;
    });
    const Result r = v.load(u"dtb=a.dtb", {}, soft, hard);
    EXPECT_EQ(r.status, c.status);
    // An assertion, because the loop below indexes asked_soft by the number of calls seen.
    ASSERT_EQ(limits.size(), c.asked_soft.size());
    for (size_t i = 0; i < limits.size(); ++i) {
      EXPECT_EQ(limits[i], c.asked_soft[i] ? soft : hard);
    }
    if (r.status == EFI_SUCCESS) {
      // The file's 100 bytes take one page, and the page's last byte must not pass the limit of
      // the call that succeeded. The 64-bit constant keeps the sum from wrapping near 4 GiB.
      EXPECT_LE(r.address + 4096ull - 1, limits.back());
    }
    EXPECT_EQ(v.fs.open_handles(), 0u);
  }
}

// One row of the failure table. The arrange function changes a new Volume before the load, so a
// fault set up for one case cannot reach the next.
struct Failure {
  const char* what;
  std::u16string options;
  std::function<void(Volume&)> arrange;
  EFI_STATUS status;
  std::string message;
};

TEST(LoadFilesFromOption, EachFailureReleasesWhatItHolds) {
  // Makes the file claim a size without holding that many bytes, since its real content is only 10
  // bytes. The size is captured by value because the inner function runs after this one has
  // returned.
  auto huge = [](uint64_t size) {
    return [size](Volume& v) { v.fs.find(u"huge")->file.reported_size = size; };
  };
  // A number after the status in fail() selects which call fails, so earlier files are already
  // loaded when it strikes. The largest total is 0xfffff000, as one byte more would round up to 4
  // GiB and not fit 32 bits. In the running total case, 100 + (0xfffff000 - 99) is 0xfffff001, one
  // too many. A size of 0x100000005 would look like 5 if it were cut to 32 bits before the check.
  const Failure cases[] = {
      {"HandleProtocol", u"dtb=a.dtb",
       [](Volume& v) { v.fw.fail(Service::HandleProtocol, EFI_UNSUPPORTED); }, EFI_UNSUPPORTED,
       "ERROR: Failed to handle fs_proto"},
      {"OpenVolume", u"dtb=a.dtb",
       [](Volume& v) { v.fw.fail(Service::SimpleFs_OpenVolume, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, "ERROR: Failed to open volume"},
      {"Open of the first name, shown as built", u"dtb=/dir/c.dtb",
       [](Volume& v) { v.fw.fail(Service::File_Open, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
       "ERROR: Failed to open file: dir\\c.dtb"},
      {"missing second file", u"dtb=a.dtb dtb=missing", [](Volume&) {}, EFI_NOT_FOUND,
       "ERROR: Failed to open file: missing"},
      {"GetInfo of the second file", u"dtb=a.dtb dtb=b.dtb",
       [](Volume& v) { v.fw.fail(Service::File_GetInfo, EFI_DEVICE_ERROR, 2); }, EFI_DEVICE_ERROR,
       "ERROR: Failed to get file info"},
      {"first allocation", u"dtb=a.dtb",
       [](Volume& v) { v.fw.fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files"},
      {"growing allocation", u"dtb=page dtb=more",
       [](Volume& v) { v.fw.fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES, 2); },
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files"},
      {"Read of a file in the shared page", u"dtb=a.dtb dtb=b.dtb",
       [](Volume& v) { v.fw.fail(Service::File_Read, EFI_DEVICE_ERROR, 2); }, EFI_DEVICE_ERROR,
       "ERROR: Failed to read file"},
      {"Read of a file that grew the block", u"dtb=page dtb=more",
       [](Volume& v) { v.fw.fail(Service::File_Read, EFI_DEVICE_ERROR, 2); }, EFI_DEVICE_ERROR,
       "ERROR: Failed to read file"},
      {"a later Read of a file read in pieces", u"dtb=chunky",
       [](Volume& v) { v.fw.fail(Service::File_Read, EFI_DEVICE_ERROR, 3); }, EFI_DEVICE_ERROR,
       "ERROR: Failed to read file"},
      {"file of 4 GiB", u"dtb=huge", huge(0x100000000ull), EFI_BAD_BUFFER_SIZE,
       "ERROR: File size too large"},
      {"file past 4 GiB whose low word is small", u"dtb=huge", huge(0x100000005ull),
       EFI_BAD_BUFFER_SIZE, "ERROR: File size too large"},
      {"file one byte past the largest total", u"dtb=huge", huge(0xfffff001u), EFI_BAD_BUFFER_SIZE,
       "ERROR: File size too large"},
      {"running total past the largest", u"dtb=a.dtb dtb=huge", huge(0xfffff000u - 99),
       EFI_BAD_BUFFER_SIZE, "ERROR: File size too large"},
      {"the largest total is allowed, then finds no room", u"dtb=huge", huge(0xfffff000u),
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files"},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v;
    c.arrange(v);
    const Result r = v.load(c.options);
    v.expect_failed(r, c.status, c.message);
  }
}

// Files are handled one at a time, so a.dtb is already allocated and read when the second size is
// refused. The counts of one show that nothing was requested for the large file, and the failure
// check shows that the first block was released.
TEST(LoadFilesFromOption, RefusesTooLargeBeforeAllocatingOrReading) {
  Volume v;
  v.fs.find(u"huge")->file.reported_size = 0x100000000ull;
  const Result r = v.load(u"dtb=a.dtb dtb=huge");
  v.expect_failed(r, EFI_BAD_BUFFER_SIZE, "ERROR: File size too large");
  EXPECT_EQ(v.fw.count(Service::AllocatePages), 1u);  // a.dtb's block only
  EXPECT_EQ(v.fw.count(Service::File_Read), 1u);
}

// A Read that makes no progress, or claims more than it was asked for,
// ends the call after one try.
TEST(LoadFilesFromOption, ReadAnswersThatCannotBeTrusted) {
  struct Odd {
    const char* what;
    // Maps the number of bytes asked for to the number the fake claims to have read. The lambdas
    // capture nothing, so they convert to plain function pointers.
    UINTN (*reported)(UINTN asked);
  };
  const Odd cases[] = {
      {"no bytes", [](UINTN) { return UINTN(0); }},
      {"more than asked", [](UINTN asked) { return asked + 1; }},
  };
  for (const Odd& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v;
    v.fw.hook(Service::File_Read, [&](const fake::Call& call) -> std::optional<EFI_STATUS> {
      // Bounded, so that a loader that loops fails instead of hanging.
      if (v.fw.count(Service::File_Read) > 3) return EFI_TIMEOUT;
      // Only the count is changed and no data is delivered. For a.dtb's 100 bytes the second case
      // claims 101, and subtracting that from the unsigned remainder would wrap to a huge number.
      UINTN* size = call.arg<UINTN*>(1);
      *size = c.reported(*size);
      return EFI_SUCCESS;
    });
    const Result r = v.load(u"dtb=a.dtb");
    v.expect_failed(r, EFI_DEVICE_ERROR, "ERROR: Failed to read file");
    // Exactly one read shows that the loader refuses the first bad count and does not retry.
    EXPECT_EQ(v.fw.count(Service::File_Read), 1u);
  }
}

}  // namespace
