// The check of a chosen file, on real files.
#include "update/firmware_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
                 "Unexpected UF2 family", kAskFamily}),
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

}  // namespace
}  // namespace ovu
