// Figure 8: writing and verifying an image over PICOBOOT on the simulated boot
// ROM, in virtual time with a flash and bus of realistic speed, against the
// time that model cannot go below: its erases, page programs and data
// transfers, with nothing in between.
#include <benchmark/benchmark.h>

#include <set>

#include "bench.h"
#include "flash_model.h"
#include "support/fake_clock.h"
#include "support/fake_usb.h"
#include "support/sim_boot_rom.h"
#include "support/usb_images.h"
#include "usb/boot_rom.h"
#include "usb/usb_flash.h"

namespace ovu::bench {
namespace {

void BM_UsbWriteVerify(benchmark::State& state) {
  const auto size = static_cast<std::uint32_t>(state.range(0)) * 1024;
  const std::string name = "usb_" + std::to_string(state.range(0)) + "k";
  const std::string image = testing::make_uf2_ranges(RP2040_FAMILY_ID, {{0x10000000, size}});
  const std::set<std::uint32_t> families{RP2040_FAMILY_ID};
  const double floor = write_verify_floor_s(flash_ranges(image, families));
  std::vector<double> virtual_s;
  for (auto _ : state) {
    testing::FakeClock clock;
    testing::SimBootRom rom(Chip::rp2040, &clock, FLASH_TIMING);
    testing::FakeUsb usb;
    usb.roms.push_back(&rom);
    const auto roms = list_boot_roms(usb);
    const auto result = flash_over_usb(usb, roms.at(0), image, families);
    if (result.kind != UsbFlashResult::Kind::ok) {
      problems()["usb"] = "the write failed: " + result.reason;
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
// Figure 10: the same 600 KiB image written a second time, against one read
// of it over the bus: what already matches needs no erase and no write.
void BM_UsbReflash(benchmark::State& state) {
  const std::uint32_t size = 600 * 1024;
  const std::string image = testing::make_uf2_ranges(RP2040_FAMILY_ID, {{0x10000000, size}});
  const std::set<std::uint32_t> families{RP2040_FAMILY_ID};
  // One read of the image's bytes: the bus's time for them, as the model has it.
  double one_read = 0;
  for (const FlashRange& range : flash_ranges(image, families)) {
    one_read += static_cast<double>(range.bytes.size()) / FLASH_TIMING.bytes_per_s;
  }
  std::vector<double> virtual_s;
  for (auto _ : state) {
    testing::FakeClock clock;
    testing::SimBootRom rom(Chip::rp2040, &clock, FLASH_TIMING);
    testing::FakeUsb usb;
    usb.roms.push_back(&rom);
    const auto roms = list_boot_roms(usb);
    if (flash_over_usb(usb, roms.at(0), image, families).kind != UsbFlashResult::Kind::ok) {
      problems()["reflash"] = "the first write failed";
      state.SkipWithError("the first write failed");
      return;
    }
    const double before = clock.now_s();
    const auto again = list_boot_roms(usb);
    const auto result = flash_over_usb(usb, again.at(0), image, families);
    if (result.kind != UsbFlashResult::Kind::ok) {
      problems()["reflash"] = "the second write failed: " + result.reason;
      state.SkipWithError("the second write failed");
      return;
    }
    state.SetIterationTime(clock.now_s() - before);
    virtual_s.push_back(clock.now_s() - before);
  }
  figures()["reflash_600k_s"] = median(virtual_s);
  figures()["reflash_600k_read_s"] = one_read;
  state.counters["virtual_s"] = median(virtual_s);
  state.counters["one_read_s"] = one_read;
  state.counters["x_read"] = median(virtual_s) / one_read;
}
BENCHMARK(BM_UsbReflash)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_UsbWriteVerify)
    ->Arg(600)
    ->Arg(2048)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovu::bench
