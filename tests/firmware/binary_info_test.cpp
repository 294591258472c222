#include "firmware/binary_info.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/uf2_image.h"

namespace ovu {
namespace {

using namespace ovu::testing;

const InfoFields kFields{"filter-wheel", "2.1.0", "Mar  4 2025", "pico", "2.1.1"};
const InfoFields kOtherFields{"filter-wheel-2350", "3.0.0", "Jun  1 2025", "pico2", "2.1.1"};

ImageIdentity identity_of(const InfoFields& f) {
  return {f.program_name, f.version, f.build_date, f.board, f.sdk_version};
}

ImageIdentity without_version(ImageIdentity identity) {
  identity.version.reset();
  return identity;
}

// The marker's version differs from the block's, so a reader that found the
// marker instead would fail.
std::string image_with(const InfoFields& fields, const InfoLayout& layout = {},
                       std::uint32_t family = RP2040_FAMILY) {
  return make_uf2_with_info(family, fields, "9.9.9", layout);
}

// An image whose flash the test changes after it was laid out.
std::string patched(const std::function<void(std::string& flash, const InfoPlaces&)>& change,
                    const InfoFields& fields = kFields, const InfoLayout& layout = {}) {
  InfoPlaces places;
  std::string flash = make_info_flash(fields, "9.9.9", layout, &places);
  change(flash, places);
  return uf2_from_flash(flash, RP2040_FAMILY);
}

void set_word(std::string& flash, std::uint32_t address, std::uint32_t value) {
  put_le32(flash, address - FLASH_BASE, value);
}

std::string with_block_flags(std::string image, std::uint32_t flags) {
  for (std::size_t at = 0; at < image.size(); at += 512) {
    put_le32(image, at + 8, flags);
  }
  return image;
}

std::string blocks_reversed(const std::string& image) {
  std::string out;
  for (std::size_t at = image.size(); at > 0; at -= 512) {
    out += image.substr(at - 512, 512);
  }
  return out;
}

struct FactsCase {
  std::string name;
  std::string image;
  ImageFacts expected;
};

std::vector<FactsCase> facts_cases() {
  const std::set<std::uint32_t> rp2040{RP2040_FAMILY};
  const ImageIdentity full = identity_of(kFields);
  const InfoLayout in_ram{.strings_in_ram = true};
  InfoFields long_version = kFields;
  long_version.version = std::string(BINARY_INFO_MAX_STRING, 'x');  // NUL beyond the cap
  InfoFields longest_version = kFields;
  longest_version.version = std::string(BINARY_INFO_MAX_STRING - 1, 'x');
  InfoFields empty_version = kFields;
  empty_version.version = "";
  InfoFields only_version;
  only_version.version = "0.9";
  const std::string rp2040_image = image_with(kFields);
  const std::string rp2350_image = image_with(kOtherFields, {}, RP2350_ARM_S_FAMILY);
  const std::set<std::uint32_t> both{RP2040_FAMILY, RP2350_ARM_S_FAMILY};

  std::vector<FactsCase> cases{
      {"direct", rp2040_image, {rp2040, full}},
      {"through_the_mapping_table", image_with(kFields, in_ram), {rp2040, full}},
      {"mapping_table_without_end",
       image_with(kFields, {.strings_in_ram = true, .mapping_table_end = false}),
       {rp2040, full}},
      {"triples_after_the_zero_end_unused",
       patched([](std::string& f, const InfoPlaces& p) {
         // Would send every flash read to where nothing was written.
         EXPECT_EQ(f.size(), p.mapping_table - FLASH_BASE + 36);
         f.resize(f.size() + 12);
         set_word(f, p.mapping_table + 36, FLASH_BASE + 0x100000);
         set_word(f, p.mapping_table + 40, FLASH_BASE);
         set_word(f, p.mapping_table + 44, FLASH_BASE + 0x1000);
       }),
       {rp2040, full}},
      {"ram_strings_without_mapping_table",
       patched([](std::string& f, const InfoPlaces& p) { set_word(f, p.header + 12, 0); }, kFields,
               in_ram),
       {rp2040, {}}},
      {"mapping_table_outside_image",
       patched([](std::string& f,
                  const InfoPlaces& p) { set_word(f, p.header + 12, FLASH_BASE + 0x100000); },
               kFields, in_ram),
       {rp2040, {}}},
      {"only_some_fields", image_with(only_version), {rp2040, identity_of(only_version)}},
      {"riscv_family", image_with(kFields, {}, RP2350_RISCV_FAMILY), {{RP2350_RISCV_FAMILY}, full}},
      {"no_binary_info", make_uf2(RP2040_FAMILY, "1.0.0"), {rp2040, {}}},
      {"header_at_last_word_of_window",
       image_with(kFields, {.header_offset = 0xFFC}),
       {rp2040, full}},
      {"header_past_window", image_with(kFields, {.header_offset = 0x1000}), {rp2040, {}}},
      {"header_unaligned", image_with(kFields, {.header_offset = 0x102}), {rp2040, {}}},
      {"header_without_end_marker",
       patched([](std::string& f, const InfoPlaces& p) { set_word(f, p.header + 16, 0); }),
       {rp2040, {}}},
      {"entry_outside_image",
       patched([](std::string& f, const InfoPlaces& p) {
         set_word(f, p.entry_table + 4 * 3, 0x30000000);
       }),
       {rp2040, without_version(full)}},
      {"string_outside_image",
       patched([](std::string& f, const InfoPlaces& p) {
         set_word(f, p.entries[1] + 8, FLASH_BASE + 0x100000);
       }),
       {rp2040, without_version(full)}},
      {"string_without_nul_within_cap", image_with(long_version), {rp2040, without_version(full)}},
      {"string_of_the_longest_length",
       image_with(longest_version),
       {rp2040, identity_of(longest_version)}},
      {"empty_string", image_with(empty_version), {rp2040, without_version(full)}},
      {"version_entry_of_other_type",
       patched([](std::string& f, const InfoPlaces& p) { set_word(f, p.entries[1], 0x5052'0005); }),
       {rp2040, without_version(full)}},
      {"huge_entry_table",
       patched([](std::string& f, const InfoPlaces& p) { set_word(f, p.header + 8, 0xFFFFFFFC); }),
       {rp2040, full}},
      {"entry_table_ends_before_start",
       patched([](std::string& f, const InfoPlaces& p) {
         set_word(f, p.header + 8, p.entry_table - 4);
       }),
       {rp2040, {}}},
      {"entry_table_pointing_at_itself",
       patched([](std::string& f, const InfoPlaces& p) {
         for (std::uint32_t slot = 0; slot < 2 + p.entries.size(); ++slot) {
           set_word(f, p.entry_table + 4 * slot, p.entry_table);
         }
       }),
       {rp2040, {}}},
      {"rp2040_then_rp2350", rp2040_image + rp2350_image, {both, full}},
      {"rp2350_then_rp2040", rp2350_image + rp2040_image, {both, identity_of(kOtherFields)}},
      {"first_family_without_binary_info",
       make_uf2(RP2350_ARM_S_FAMILY, "1.0.0", 20) + rp2040_image,
       {both, full}},
      {"blocks_in_reverse_order", blocks_reversed(rp2040_image), {rp2040, full}},
      {"no_family_flag", with_block_flags(rp2040_image, 0), {{}, full}},
      {"not_main_flash", with_block_flags(rp2040_image, 0x2001), {rp2040, {}}},
      {"truncated", rp2040_image.substr(0, rp2040_image.size() - 1), {}},
      {"text", std::string(1024, 'A'), {}},
      {"empty", std::string(), {}},
  };
  return cases;
}

void PrintTo(const FactsCase& c, std::ostream* os) {
  *os << c.name;
}

class ImageFactsTest : public ::testing::TestWithParam<FactsCase> {};

TEST_P(ImageFactsTest, ReadsWhatTheImageSays) {
  const FactsCase& c = GetParam();
  const ImageFacts facts = read_image_facts(c.image);
  EXPECT_EQ(facts.families, c.expected.families);
  EXPECT_EQ(facts.identity.program_name, c.expected.identity.program_name);
  EXPECT_EQ(facts.identity.version, c.expected.identity.version);
  EXPECT_EQ(facts.identity.build_date, c.expected.identity.build_date);
  EXPECT_EQ(facts.identity.board, c.expected.identity.board);
  EXPECT_EQ(facts.identity.sdk_version, c.expected.identity.sdk_version);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageFactsTest, ::testing::ValuesIn(facts_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(SameVersion, IgnoresSpaceAndOneLeadingV) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"1.2.0", "1.2.0", true},
      {"v1.2.0", "1.2.0", true},
      {"V1.2.0", "v1.2.0", true},
      {" 1.2.0\r\n", "\t1.2.0", true},
      {"  v1.2.0 ", "1.2.0", true},
      {"vv1.2.0", "1.2.0", false},
      {"v 1.2.0", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.0-RC1", "1.2.0-rc1", false},
      {"1.2.0", "1.2.0.", false},
      {"", "", false},
      {"v", " ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(same_version(c.a, c.b), c.same);
    EXPECT_EQ(same_version(c.b, c.a), c.same);
  }
}

}  // namespace
}  // namespace ovu
