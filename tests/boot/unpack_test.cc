// The unpacking driver and the XZ glue against real .xz streams made by the
// host xz (make_xz_samples.py), with the real heap and decoder.  The halt
// and the boot console are replaced: the halt throws, the console records.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot/halt.h"
#include "boot/heap.h"
#include "boot/layout.h"
#include "boot/unpack.h"
#include "boot/xz_unpack.h"
#include "tests/boot/fake_global_table.h"
#include "xz.h"

namespace {

using boot_test::zero_data;
using Bytes = std::vector<uint8_t>;

struct Halted {
  std::string message;
};

std::vector<std::string> console_texts;
std::vector<std::string> error_messages;

void record_error(const char* message) { error_messages.emplace_back(message); }

Bytes read_sample(const char* name) {
  std::ifstream file(std::string(XZ_SAMPLES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

constexpr char kOutOfMemory[] = "XZ decompressor ran out of memory";
constexpr char kNotXz[] = "Input is not in the XZ format (wrong magic bytes)";
constexpr char kUnsupported[] =
    "Input was encoded with settings that are not supported by this XZ decoder";
constexpr char kCorrupt[] = "XZ-compressed data is corrupt";
constexpr char kBug[] = "Bug in the XZ decompressor";

constexpr size_t kGuard = 64;           // bytes past the expected output
constexpr size_t kOutputSlack = 1 << 22;  // room for what a damaged stream writes
constexpr uint8_t kGuardByte = 0xa5;

class UnpackTest : public testing::Test {
 protected:
  void SetUp() override {
    console_texts.clear();
    error_messages.clear();
    expected_ = read_sample("sample.bin");
    good_ = read_sample("good.xz");
    output_.assign(expected_.size() + kOutputSlack, kGuardByte);
  }

  // Points the table at payload (plus its trailer) and sets up an empty
  // heap of heap_size bytes, as unpack_kernel would.
  void install(const Bytes& payload, uint32_t heap_size = HEAP_SIZE) {
    boot_test::install_global_table(payload.data(), payload.size(), record_error);
    zero_data.heap_start = boot_test::address_of(heap_.data());
    zero_data.heap_end = zero_data.heap_start + heap_size;
  }

  // The image's payload: the stream followed by its unpacked size.
  Bytes with_trailer(Bytes stream) const {
    const auto size = static_cast<uint32_t>(expected_.size());
    for (int shift = 0; shift < 32; shift += 8) stream.push_back(uint8_t(size >> shift));
    return stream;
  }

  int run(const Bytes& payload) {
    return xz_unpack(payload.data(), static_cast<uint32_t>(payload.size()), output_.data(),
                     record_error);
  }

  void expect_heap_rewound() const {
    EXPECT_EQ(zero_data.heap_live_count, 0);
    EXPECT_EQ(zero_data.heap_next, zero_data.heap_start);
  }

  void expect_output_exact() const {
    ASSERT_GE(output_.size(), expected_.size() + kGuard);
    EXPECT_TRUE(std::equal(expected_.begin(), expected_.end(), output_.begin()));
    for (size_t i = expected_.size(); i < expected_.size() + kGuard; ++i) {
      ASSERT_EQ(output_[i], kGuardByte) << "written past the unpacked size at " << i;
    }
  }

  Bytes expected_, good_, output_;
  std::vector<uint8_t> heap_ = std::vector<uint8_t>(HEAP_SIZE);
};

TEST_F(UnpackTest, SampleStreamIsThePackedForm) {
  // Stream flags: CRC32; block header: ARM filter, LZMA2 with property 0x1a.
  ASSERT_GT(good_.size(), 24u);
  EXPECT_EQ(Bytes(good_.begin() + 6, good_.begin() + 8), (Bytes{0x00, 0x01}));
  EXPECT_EQ(Bytes(good_.begin() + 14, good_.begin() + 19), (Bytes{0x07, 0x00, 0x21, 0x01, 0x1a}));
}

TEST_F(UnpackTest, GoodStreamDecodesExactly) {
  const Bytes payload = with_trailer(good_);
  install(payload);
  EXPECT_EQ(run(payload), 0);
  EXPECT_TRUE(error_messages.empty());
  expect_output_exact();
  expect_heap_rewound();
  // The standard reflected CRC-32 table, in the zero-initialised data.
  EXPECT_EQ(zero_data.crc_lookup_table[1], 0x77073096u);
  EXPECT_EQ(zero_data.crc_lookup_table[128], 0xedb88320u);
  EXPECT_EQ(zero_data.crc_lookup_table[255], 0x2d02ef8du);
}

struct BadStream {
  const char* name;
  const char* sample;
  void (*damage)(Bytes& stream);
  const char* message;
};

const BadStream kBadStreams[] = {
    {"wrong_magic", "good.xz", [](Bytes& s) { s[0] = 0xfe; }, kNotXz},
    {"not_xz_at_all", "sample.bin", [](Bytes&) {}, kNotXz},
    {"stream_flags_not_matching_their_crc", "good.xz", [](Bytes& s) { s[7] = 0x04; }, kCorrupt},
    {"corrupt_block_data", "good.xz", [](Bytes& s) { s[s.size() / 2] ^= 0x55; }, kCorrupt},
    {"corrupt_block_check", "good.xz",
     // The CRC32 of the unpacked data sits before the index and footer.
     [](Bytes& s) { s[s.size() - 12 - 12 - 4] ^= 0x01; }, kCorrupt},
    {"truncated_inside_block", "good.xz", [](Bytes& s) { s.resize(s.size() / 3); }, kCorrupt},
    {"truncated_footer", "good.xz", [](Bytes& s) { s.erase(s.end() - 6, s.end()); }, kCorrupt},
    {"empty_input", "good.xz", [](Bytes& s) { s.clear(); }, kCorrupt},
    {"sha256_check", "sha256.xz", [](Bytes&) {}, kUnsupported},
    {"x86_filter", "x86.xz", [](Bytes&) {}, kUnsupported},
};

class BadStreamTest : public UnpackTest, public testing::WithParamInterface<BadStream> {};

TEST_P(BadStreamTest, ReportsAndRewinds) {
  const BadStream& c = GetParam();
  Bytes stream = read_sample(c.sample);
  c.damage(stream);
  install(stream);
  EXPECT_EQ(run(stream), -1);
  EXPECT_EQ(error_messages, std::vector<std::string>{c.message});
  expect_heap_rewound();
}

INSTANTIATE_TEST_SUITE_P(Xz, BadStreamTest, testing::ValuesIn(kBadStreams),
                         [](const testing::TestParamInfo<BadStream>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(UnpackTest, HeapTooSmallForTheDecoderReportsOutOfMemory) {
  // Room for the first two blocks but not for the LZMA2 state: the decoder
  // gives the two back and the heap rewinds.
  install(good_, 4096);
  EXPECT_EQ(run(good_), -1);
  EXPECT_EQ(error_messages, std::vector<std::string>{kOutOfMemory});
  expect_heap_rewound();

  // No room even for the first block.
  install(good_, 16);
  EXPECT_EQ(run(good_), -1);
  EXPECT_EQ(error_messages, (std::vector<std::string>{kOutOfMemory, kOutOfMemory}));
  EXPECT_EQ(zero_data.heap_live_count, 0);
}

TEST_F(UnpackTest, DecoderFitsHalfTheHeap) {
  // The decoder's three blocks take under half of the 64 KiB heap.
  install(good_, HEAP_SIZE / 2);
  EXPECT_EQ(run(good_), 0);
}

TEST(XzRetMessage, EveryResult) {
  const struct {
    int ret;
    const char* message;
  } cases[] = {
      {XZ_OK, kBug},
      {XZ_STREAM_END, nullptr},
      {XZ_UNSUPPORTED_CHECK, kBug},
      {XZ_MEM_ERROR, kOutOfMemory},
      {XZ_MEMLIMIT_ERROR, kBug},
      {XZ_FORMAT_ERROR, kNotXz},
      {XZ_OPTIONS_ERROR, kUnsupported},
      {XZ_DATA_ERROR, kCorrupt},
      {XZ_BUF_ERROR, kCorrupt},
      {9, kBug},
      {-1, kBug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ret);
    const char* message = boot::xz_ret_message(c.ret);
    if (c.message == nullptr) {
      EXPECT_EQ(message, nullptr);
    } else {
      EXPECT_STREQ(message, c.message);
    }
  }
}

TEST_F(UnpackTest, UnpackKernelRecordsStateAndUnpacks) {
  const Bytes payload = with_trailer(good_);
  install(payload);
  zero_data.heap_start = zero_data.heap_end = 0;  // unpack_kernel sets them
  const uint32_t heap = boot_test::address_of(heap_.data());
  const uint32_t kernel = boot_test::address_of(output_.data());

  unpack_kernel(kernel, heap, heap + HEAP_SIZE, 0x12345678);

  EXPECT_EQ(zero_data.output_start, kernel);
  EXPECT_EQ(zero_data.heap_start, heap);
  EXPECT_EQ(zero_data.heap_end, heap + HEAP_SIZE);
  EXPECT_EQ(zero_data.machine_number, 0x12345678u);
  EXPECT_EQ(console_texts,
            (std::vector<std::string>{"Uncompressing Quelm...", " done, booting the kernel.\n"}));
  EXPECT_TRUE(error_messages.empty());
  expect_output_exact();
  expect_heap_rewound();
}

TEST_F(UnpackTest, UnpackKernelHaltsWhenTheCallbackReturns) {
  Bytes payload = with_trailer(good_);
  payload[payload.size() / 2] ^= 0x55;
  install(payload);  // slot 6: a callback that returns
  const uint32_t heap = boot_test::address_of(heap_.data());

  try {
    unpack_kernel(boot_test::address_of(output_.data()), heap, heap + HEAP_SIZE, 0);
    FAIL() << "unpack_kernel returned";
  } catch (const Halted& halted) {
    EXPECT_EQ(halted.message, "decompressor returned an error");
  }
  EXPECT_EQ(error_messages, std::vector<std::string>{kCorrupt});
  EXPECT_EQ(console_texts, std::vector<std::string>{"Uncompressing Quelm..."});
}

TEST(FatalReports, EachHaltsWithItsMessage) {
  const struct {
    void (*report)();
    const char* message;
  } cases[] = {
      {report_division_by_zero, "Attempting division by 0!"},
      {[] { report_buffer_overflow("strnlen"); }, "detected buffer overflow"},
      {report_stack_corruption, "stack-protector: Kernel stack is corrupted\n"},
      {report_misaligned_hyp_load, "HYP mode needs the image loaded at a multiple of 32 bytes"},
  };
  for (const auto& c : cases) {
    try {
      c.report();
      ADD_FAILURE() << "returned";
    } catch (const Halted& halted) {
      EXPECT_EQ(halted.message, c.message);
    }
  }
}

}  // namespace

// The halt never returns; here it unwinds to the test.
extern "C" [[noreturn]] void halt_with_message(const char* message) { throw Halted{message}; }

extern "C" void boot_console_write(const char* text) { console_texts.emplace_back(text); }
