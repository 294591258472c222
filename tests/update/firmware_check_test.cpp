// The check of a chosen file, on real files.
#include "update/firmware_check.h"

#include <gtest/gtest.h>

#include <QFile>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include "sim/uf2_image.h"
#include "support/qt_printers.h"
#include "support/temp_dir.h"

namespace ovu {
namespace {

using testing::make_uf2;
using Verdict = FirmwareCheck::Verdict;

std::string corrupt(std::string image, std::size_t at) {
  image[at] = static_cast<char>(image[at] ^ 0x01);
  return image;
}

const std::string kImage = make_uf2(testing::RP2040_FAMILY, "2.0.0");
const std::string kFive = make_uf2(testing::RP2040_FAMILY, "2.0.0", 5);

std::string without_block(std::string image, std::size_t block) {
  return image.erase(block * 512, 512);
}

std::string with_word(std::string image, std::size_t at, std::uint32_t value) {
  testing::put_le32(image, at, value);
  return image;
}

// kImage with block `block`'s target address set.
std::string targeted(std::string image, std::size_t block, std::uint32_t address) {
  return with_word(std::move(image), block * 512 + 12, address);
}

std::string fixture(const char* file) {
  std::ifstream in(std::filesystem::path(OVU_FIXTURES) / file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A three-block image at `base`, one page apart, of `family`.
std::string image_at(std::uint32_t family, std::uint32_t base) {
  std::string image = make_uf2(family, "2.0.0");
  for (std::size_t b = 0; b < 3; ++b) {
    image = targeted(std::move(image), b, base + static_cast<std::uint32_t>(b) * 256);
  }
  return image;
}

struct FileCase {
  const char* name;
  std::string bytes;
  Verdict verdict;
  const char* title;
  const char* text;  // %1 is the file name
};

std::ostream& operator<<(std::ostream& os, const FileCase& c) {
  return os << c.name;
}

class Files : public ::testing::TestWithParam<FileCase> {};

TEST_P(Files, Check) {
  testing::TempDir dir;
  const auto path = dir.path() / "fw.uf2";
  testing::write_file(path, GetParam().bytes);
  const FirmwareCheck check = check_firmware_file(QString::fromStdString(path.string()));
  EXPECT_EQ(check.verdict, GetParam().verdict);
  if (GetParam().verdict == Verdict::usable) {
    EXPECT_EQ(check.bytes, GetParam().bytes) << "the bytes checked are the bytes copied";
    return;
  }
  EXPECT_EQ(check.notice.kind, Notice::Kind::warning);
  EXPECT_EQ(check.notice.title, GetParam().title);
  EXPECT_EQ(check.notice.text, QString(GetParam().text).arg("fw.uf2"));
  if (GetParam().verdict == Verdict::ask) {
    EXPECT_EQ(check.bytes, GetParam().bytes);
  }
}

constexpr const char* kNotUf2 = "%1 is not a UF2 firmware file.";
constexpr const char* kAskFamily =
    "%1 does not contain firmware for RP2040 or RP2350 boards. Upload it anyway?";

INSTANTIATE_TEST_SUITE_P(
    Contents, Files,
    ::testing::Values(
        FileCase{"rp2040", kImage, Verdict::usable, "", ""},
        FileCase{"rp2350", make_uf2(testing::RP2350_ARM_S_FAMILY, "3.0"), Verdict::usable, "", ""},
        FileCase{"empty", "", Verdict::refused, "Invalid UF2", kNotUf2},
        FileCase{"text", "hello, world\n", Verdict::refused, "Invalid UF2", kNotUf2},
        FileCase{"partial_block", kImage.substr(0, 1000), Verdict::refused, "Invalid UF2", kNotUf2},
        FileCase{"bad_first_magic", corrupt(kImage, 512), Verdict::refused, "Invalid UF2", kNotUf2},
        FileCase{"bad_second_magic", corrupt(kImage, 512 + 4), Verdict::refused, "Invalid UF2",
                 kNotUf2},
        FileCase{"bad_end_magic", corrupt(kImage, 1024 + 508), Verdict::refused, "Invalid UF2",
                 kNotUf2},
        FileCase{"samd21", make_uf2(testing::SAMD21_FAMILY, "2.0.0"), Verdict::ask,
                 "Unexpected UF2 family", kAskFamily},
        // Arm non-secure: no boot ROM writes it, so it must ask before the touch.
        FileCase{"rp2350_arm_ns_only", make_uf2(0xE48BFF5B, "2.0.0"), Verdict::ask,
                 "Unexpected UF2 family", kAskFamily},
        FileCase{"no_family_flag", make_uf2(0, "2.0.0", 3, false), Verdict::ask,
                 "Unexpected UF2 family", kAskFamily},
        FileCase{"two_families", kImage + make_uf2(testing::RP2350_ARM_S_FAMILY, "2.0.0", 4),
                 Verdict::usable, "", ""},
        FileCase{"cut_at_a_block_boundary", kFive.substr(0, 3 * 512), Verdict::refused,
                 "Invalid UF2", "%1 is incomplete: 2 of its 5 blocks are missing."},
        FileCase{"missing_middle_block", without_block(kFive, 2), Verdict::refused, "Invalid UF2",
                 "%1 is incomplete: 1 of its 5 blocks are missing."},
        FileCase{"second_family_cut",
                 kImage + make_uf2(testing::RP2350_ARM_S_FAMILY, "2.0.0", 4).substr(0, 512),
                 Verdict::refused, "Invalid UF2",
                 "%1 is incomplete: 3 of its 4 blocks are missing."},
        FileCase{"samd21_cut", make_uf2(testing::SAMD21_FAMILY, "2.0.0").substr(0, 512),
                 Verdict::refused, "Invalid UF2",
                 "%1 is incomplete: 2 of its 3 blocks are missing."},
        // Blocks that disagree on the total, or repeat a number, are not one
        // image's blocks at all.
        FileCase{"totals_disagree", with_word(kImage, 2 * 512 + 24, 4), Verdict::refused,
                 "Invalid UF2", kNotUf2},
        FileCase{"block_repeated", kImage + kImage.substr(512, 512), Verdict::refused,
                 "Invalid UF2", kNotUf2},
        FileCase{"number_past_total", with_word(kImage, 2 * 512 + 20, 3), Verdict::refused,
                 "Invalid UF2", kNotUf2},
        // What a boot ROM would skip (RP2040 §2.8.4.2, RP2350 §5.5.2), refused
        // before the touch.
        FileCase{"payload_short", with_word(kImage, 512 + 16, 200), Verdict::refused, "Invalid UF2",
                 "%1 has blocks the bootloader would ignore: block 1 has a payload of 200 bytes, "
                 "not 256."},
        FileCase{"payload_476", with_word(kImage, 16, 476), Verdict::refused, "Invalid UF2",
                 "%1 has blocks the bootloader would ignore: block 0 has a payload of 476 bytes, "
                 "not 256."},
        FileCase{"flash_target_off_a_page", targeted(kImage, 1, 0x10000180), Verdict::refused,
                 "Invalid UF2",
                 "%1 has blocks the bootloader would ignore: block 1 targets 0x10000180, which is "
                 "not on a 256-byte page boundary."},
        FileCase{"rp2040_past_its_flash_window", targeted(kImage, 2, 0x11000000), Verdict::refused,
                 "Invalid UF2",
                 "%1 has blocks the bootloader would ignore: block 2 targets 0x11000000, outside "
                 "the flash (0x10000000\u20130x11000000)."},
        FileCase{"rp2350_past_its_flash_window",
                 targeted(make_uf2(testing::RP2350_ARM_S_FAMILY, "2.0.0"), 2, 0x12000000),
                 Verdict::refused, "Invalid UF2",
                 "%1 has blocks the bootloader would ignore: block 2 targets 0x12000000, outside "
                 "the flash (0x10000000\u20130x12000000)."},
        FileCase{"rp2040_ram_image_past_sram",
                 targeted(image_at(testing::RP2040_FAMILY, 0x20000000), 2, 0x20041F80),
                 Verdict::refused, "Invalid UF2",
                 "%1 has blocks the bootloader would ignore: block 2 targets 0x20041F80, outside "
                 "the SRAM the bootloader loads."},
        FileCase{"rp2350_ram_image_in_its_larger_sram",
                 targeted(image_at(testing::RP2350_ARM_S_FAMILY, 0x20000000), 2, 0x20081F00),
                 Verdict::usable, "", ""},
        FileCase{"rp2040_ram_image_off_a_page", image_at(testing::RP2040_FAMILY, 0x20000010),
                 Verdict::usable, "", ""},
        // The SDK's RP2350 files: the E10 block counts in no image.
        FileCase{"sdk_rp2350_arm", fixture("rp2350_arm_blink.uf2"), Verdict::usable, "", ""},
        FileCase{"sdk_rp2350_riscv", fixture("rp2350_riscv_blink.uf2"), Verdict::usable, "", ""},
        FileCase{"sdk_e10_without_its_tag", with_word(fixture("rp2350_arm_blink.uf2"), 8, 0x2000),
                 Verdict::usable, "", ""},
        // Alone, the tagged block is nothing a boot ROM writes; untagged it
        // is a download of its own, which would never complete.
        FileCase{"sdk_e10_block_alone", fixture("rp2350_arm_blink.uf2").substr(0, 512),
                 Verdict::ask, "Unexpected UF2 family", kAskFamily},
        FileCase{"sdk_e10_block_alone_untagged",
                 with_word(fixture("rp2350_arm_blink.uf2").substr(0, 512), 8, 0x2000),
                 Verdict::refused, "Invalid UF2",
                 "%1 is incomplete: 1 of its 2 blocks are missing."},
        // One family per download: the second image is left out, not refused.
        FileCase{"sdk_arm_then_riscv",
                 fixture("rp2350_arm_blink.uf2") + fixture("rp2350_riscv_blink.uf2"),
                 Verdict::usable, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirmwareCheck, TooLargeIsRefusedBeforeItIsRead) {
  testing::TempDir dir;
  const auto path = dir.path() / "huge.uf2";
  // Sparse: 64 MiB and one byte on disk costs nothing.
  std::ofstream(path).put('x');
  std::filesystem::resize_file(path, MAX_FIRMWARE_BYTES + 1);
  const FirmwareCheck check = check_firmware_file(QString::fromStdString(path.string()));
  EXPECT_EQ(check.verdict, Verdict::refused);
  EXPECT_EQ(check.notice.title, "Invalid UF2");
  EXPECT_EQ(check.notice.text, "huge.uf2 is too large to be UF2 firmware.");
  EXPECT_TRUE(check.bytes.empty());
}

TEST(FirmwareCheck, UnreadableFileIsRefused) {
  // Reading from offset 0 of a process's memory file fails with an I/O error,
  // even for root.
  const FirmwareCheck check = check_firmware_file(QStringLiteral("/proc/self/mem"));
  EXPECT_EQ(check.verdict, Verdict::refused);
  EXPECT_EQ(check.notice.title, "Invalid UF2");
  EXPECT_TRUE(check.notice.text.startsWith("Could not read mem: "))
      << check.notice.text.toStdString();
}

TEST(FirmwareCheck, MissingFileIsRefused) {
  const FirmwareCheck check = check_firmware_file(QStringLiteral("/nonexistent/fw.uf2"));
  EXPECT_EQ(check.verdict, Verdict::refused);
  EXPECT_TRUE(check.notice.text.startsWith("Could not read fw.uf2: "))
      << check.notice.text.toStdString();
}

// Runs the check on another thread so that a check that blocks fails the
// test instead of hanging it; `unblock` then frees the thread.
FirmwareCheck check_within_seconds(const QString& path, const std::function<void()>& unblock) {
  auto result = std::async(std::launch::async, [&] { return check_firmware_file(path); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    unblock();
    ADD_FAILURE() << "the check of " << path.toStdString() << " blocked";
  }
  return result.get();
}

TEST(FirmwareCheck, OnlyRegularFilesAreOpened) {
  testing::TempDir dir;
  const auto fifo = dir.path() / "pipe.uf2";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder.uf2");
  struct Case {
    std::string path;
    const char* name;
  };
  for (const Case& c : {Case{fifo.string(), "pipe.uf2"}, Case{"/dev/null", "null"},
                        Case{(dir.path() / "folder.uf2").string(), "folder.uf2"},
                        Case{(dir.path() / "folder.uf2").string() + "/", "folder.uf2"}}) {
    SCOPED_TRACE(c.path);
    // Opening the FIFO for writing (without blocking) lets a blocked reader go.
    const FirmwareCheck check =
        check_within_seconds(QString::fromStdString(c.path), [&] { std::ofstream writer(fifo); });
    EXPECT_EQ(check.verdict, Verdict::refused);
    EXPECT_EQ(check.notice.title, "No UF2");
    EXPECT_EQ(check.notice.text, QStringLiteral("%1 is not a regular file.").arg(c.name));
    EXPECT_TRUE(check.bytes.empty());
  }
}

TEST(FirmwareCheck, NameThatIsNotUtf8IsSaidSo) {
  testing::TempDir dir;
  // Byte 0xFF never occurs in UTF-8; the file is really there.
  const std::string bytes = dir.path().string() + "/fw\xFF.uf2";
  testing::write_file(bytes, kImage);
  // What a QString of that name holds: the byte replaced by U+FFFD.
  const QString path = QFile::decodeName(QByteArray::fromStdString(bytes));
  ASSERT_TRUE(path.contains(QChar(0xFFFD)));
  const FirmwareCheck check = check_firmware_file(path);
  EXPECT_EQ(check.verdict, Verdict::refused);
  EXPECT_EQ(check.notice.title, "No UF2");
  EXPECT_EQ(check.notice.text, QString::fromUtf8("fw\uFFFD.uf2 has a name that is not valid "
                                                 "UTF-8; rename it and try again."));

  // A name that really holds U+FFFD is valid UTF-8 and is read.
  const std::string real = dir.path().string() + "/fw\uFFFD.uf2";
  testing::write_file(real, kImage);
  EXPECT_EQ(check_firmware_file(QString::fromStdString(real)).verdict, Verdict::usable);
}

}  // namespace
}  // namespace ovu
