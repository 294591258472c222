// Figure 9: a backup of what a write replaces, then the write and its
// verify, over PICOBOOT on the simulated boot ROM in virtual time (the same
// flash and bus as figure 8), against that model's floor for the same work:
// every byte of the erased sectors read once, then figure 8's floor.
#include <benchmark/benchmark.h>

#include <set>

#include "bench.h"
#include "flash_model.h"
#include "support/fake_clock.h"
#include "support/fake_usb.h"
#include "support/sim_boot_rom.h"
#include "support/temp_dir.h"
#include "support/usb_images.h"
#include "update/board_flash.h"
#include "usb/boot_rom.h"
#include "usb/usb_flash.h"

namespace ovu::bench {
namespace {

// Figure 8's floor, and before it every byte of the erased sectors read once.
double floor_s(const std::vector<FlashRange>& ranges) {
  const double backup =
      static_cast<double>(touched_sectors(ranges).size()) * 4096 / FLASH_TIMING.bytes_per_s;
  return backup + write_verify_floor_s(ranges);
}

void BM_BackupWriteVerify(benchmark::State& state) {
  const auto size = static_cast<std::uint32_t>(state.range(0)) * 1024;
  const std::string name = "backup_" + std::to_string(state.range(0)) + "k";
  const std::string image = testing::make_uf2_ranges(RP2040_FAMILY_ID, {{0x10000000, size}});
  const std::set<std::uint32_t> families{RP2040_FAMILY_ID};
  const double floor = floor_s(flash_ranges(image, families));
  std::vector<double> virtual_s;
  for (auto _ : state) {
    testing::TempDir dir;
    testing::FakeClock clock;
    testing::SimBootRom rom(Chip::rp2040, &clock, FLASH_TIMING);
    // An old firmware of the same size, so the backup holds real bytes.
    for (std::uint32_t i = 0; i < size; ++i) {
      rom.flash[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    testing::FakeUsb usb;
    usb.roms.push_back(&rom);
    const auto roms = list_boot_roms(usb);
    const BoardReadResult backup =
        back_up_before_write(usb, roms.at(0), image, {dir.path(), "E6614103E73C9A2B", "1.0.0"},
                             [](const QString&) {}, {});
    if (!backup.ok || !backup.file) {
      problems()["backup"] = "the backup failed: " + backup.text.toStdString();
      state.SkipWithError("the backup failed");
      return;
    }
    const auto result = flash_over_usb(usb, roms.at(0), image, families);
    if (result.kind != UsbFlashResult::Kind::ok) {
      problems()["backup"] = "the write failed: " + result.reason;
      state.SkipWithError("the write failed");
      return;
    }
    state.SetIterationTime(clock.now_s());
    virtual_s.push_back(clock.now_s());
  }
  figures()[name + "_s"] = median(virtual_s);
  figures()[name + "_floor_s"] = floor;
  state.counters["virtual_s"] = median(virtual_s);
  state.counters["floor_s"] = floor;
  state.counters["x_floor"] = median(virtual_s) / floor;
}
BENCHMARK(BM_BackupWriteVerify)
    ->Arg(600)
    ->Arg(2048)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovu::bench
