#include "sim/simulated_rp2040.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "sim/uf2_image.h"

namespace ovu::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* kByLabel = "/dev/disk/by-label";
constexpr const char* kDataNode = "/dev/nvme0n1p2";
// /dev/sdz1 down to /dev/sda1.
constexpr std::size_t kMaxBoards = 26;

constexpr std::uint32_t kRp2040Family = 0xE48BFF56;
const std::vector<std::uint32_t> kRp2350Families = {0xE48BFF57, 0xE48BFF58, 0xE48BFF59, 0xE48BFF5A};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool contains(const std::vector<std::uint32_t>& families, std::uint32_t family) {
  return std::find(families.begin(), families.end(), family) != families.end();
}

// What the bootloader accepts: whole, well-formed blocks, and every block of
// the first family it takes present; blocks of other families are skipped,
// as the bootloader does. Returns the program data, or absent.
std::optional<std::string> accept_image(const std::string& image,
                                        const std::vector<std::uint32_t>& families) {
  if (image.empty() || image.size() % 512 != 0) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> chosen;
  std::map<std::uint32_t, std::string> blocks;
  std::uint32_t total = 0;
  for (std::size_t at = 0; at < image.size(); at += 512) {
    if (get_le32(image, at) != 0x0A324655 || get_le32(image, at + 4) != 0x9E5D5157 ||
        get_le32(image, at + 508) != 0x0AB16F30) {
      return std::nullopt;
    }
    const std::uint32_t flags = get_le32(image, at + 8);
    const std::uint32_t family = get_le32(image, at + 28);
    if ((flags & 0x00002000) == 0 || !contains(families, family)) {
      continue;
    }
    if (!chosen) {
      chosen = family;
    } else if (family != *chosen) {
      continue;
    }
    const std::uint32_t size = get_le32(image, at + 16);
    const std::uint32_t number = get_le32(image, at + 20);
    total = get_le32(image, at + 24);
    if (size > 476 || number >= total) {
      return std::nullopt;
    }
    blocks[number] = image.substr(at + 32, size);
  }
  if (total == 0 || blocks.size() != total) {
    return std::nullopt;
  }
  std::string program;
  for (const auto& [number, data] : blocks) {
    program += data;
  }
  return program;
}

SimulatedBoard::Bootloader bootloader_of(const SimulatedBoard::Config& config) {
  if (config.bootloader) {
    return *config.bootloader;
  }
  return config.family && contains(kRp2350Families, *config.family)
             ? SimulatedBoard::Bootloader::rp2350
             : SimulatedBoard::Bootloader::rp2040;
}

Chip chip_of(SimulatedBoard::Bootloader bootloader) {
  return bootloader == SimulatedBoard::Bootloader::rp2350 ? Chip::rp2350 : Chip::rp2040;
}

// The version the simulated firmware reports is the one after its marker.
std::optional<std::string> version_in(const std::string& program) {
  const auto marker = program.find(kVersionMarker);
  if (marker == std::string::npos) {
    return std::nullopt;
  }
  const auto start = marker + std::string(kVersionMarker).size();
  return program.substr(start, program.find('\0', start) - start);
}

// REBOOT into the flash (PC 0), or REBOOT2 of type normal.
bool normal_reboot(const SimCommand& reboot) {
  return reboot.id == 0x02 ? reboot.args[0] == 0 : (reboot.args[0] & 0x0F) == 0;
}

std::string default_label(SimulatedBoard::Bootloader bootloader) {
  return bootloader == SimulatedBoard::Bootloader::rp2350 ? "RP2350" : "RPI-RP2";
}

SerialError no_such_port(const std::string& port) {
  return SerialError("could not open port " + port + ": No such file or directory", ENOENT);
}

// Which bench holds a serial facility's hooks, so a bench that goes after a
// newer one took over leaves the newer one's hooks alone.
std::mutex hook_owners_mutex;
std::map<const FakeSerial*, const SimulatedBench*> hook_owners;

}  // namespace

// ---- the drive layer ----

class SimulatedBench::Drive final : public PosixDrivePlatform {
 public:
  explicit Drive(SimulatedBench& bench) : bench_(bench) {}

  std::string system_name() override { return "Linux"; }

  bool exists(const std::string& path) override {
    if (path == kByLabel) {
      return true;
    }
    if (path.rfind(std::string(kByLabel) + "/", 0) == 0) {
      return bench_.by_label_owner(path) != nullptr;
    }
    if (path.rfind("/Volumes", 0) == 0) {
      return false;
    }
    return PosixDrivePlatform::exists(path);
  }

  std::string real_path(const std::string& path) override {
    if (const SimulatedBoard* owner = bench_.by_label_owner(path)) {
      return owner->device_node();
    }
    return PosixDrivePlatform::real_path(path);
  }

  std::vector<Partition> partitions() override {
    if (bench_.partition_listing_fails) {
      throw DriveError("cannot read /proc/self/mountinfo: Permission denied");
    }
    std::vector<Partition> out{{kDataNode, bench_.data_volume_.string()}};
    for (const auto& board : bench_.boards_) {
      if (board->drive_mounted_) {
        out.push_back({board->device_node_, board->drive_folder_.string()});
      }
    }
    return out;
  }

  std::optional<std::string> write_file_data(const std::string& to, std::string_view data,
                                             const WriteProgressFn& progress) override {
    SimulatedBoard* board = bench_.board_on_drive(to);
    if (board && board->write_error) {
      throw DriveError(*board->write_error);
    }
    const auto result = PosixDrivePlatform::write_file_data(to, data, progress);
    return board && board->last_sync_error ? board->last_sync_error : result;
  }

 private:
  SimulatedBench& bench_;
};

// ---- the USB ----

// What a device is asked takes effect on the board at once, as a real one
// drops off the bus the moment it reboots.
class SimulatedBench::Usb final : public FakeUsb {
 public:
  explicit Usb(SimulatedBench& bench) : bench_(bench) {}

  std::vector<UsbDeviceInfo> list_devices(std::optional<std::uint16_t> vendor) override {
    bench_.usb_update();
    return FakeUsb::list_devices(vendor);
  }

  std::unique_ptr<UsbDevice> open(const UsbDeviceInfo& device, UsbError& error) override {
    bench_.usb_update();
    auto opened = FakeUsb::open(device, error);
    if (!opened) {
      return nullptr;
    }
    return std::make_unique<Device>(bench_, std::move(opened));
  }

 private:
  class Device final : public UsbDevice {
   public:
    Device(SimulatedBench& bench, std::unique_ptr<UsbDevice> device)
        : bench_(bench), device_(std::move(device)) {}
    UsbError claim(std::uint8_t number) override { return after(device_->claim(number)); }
    void release(std::uint8_t number) override { device_->release(number); }
    UsbTransfer bulk_out(std::uint8_t ep, std::span<const std::uint8_t> data,
                         unsigned timeout_ms) override {
      return after(device_->bulk_out(ep, data, timeout_ms));
    }
    UsbTransfer bulk_in(std::uint8_t ep, std::span<std::uint8_t> buffer,
                        unsigned timeout_ms) override {
      return after(device_->bulk_in(ep, buffer, timeout_ms));
    }
    UsbTransfer control(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, std::span<std::uint8_t> data,
                        unsigned timeout_ms) override {
      return after(device_->control(type, request, value, index, data, timeout_ms));
    }
    UsbError clear_halt(std::uint8_t ep) override { return after(device_->clear_halt(ep)); }

   private:
    template <typename T>
    T after(T result) {
      bench_.usb_update();
      return result;
    }
    SimulatedBench& bench_;
    std::unique_ptr<UsbDevice> device_;
  };

  SimulatedBench& bench_;
};

// ---- one board ----

SimulatedBoard::SimulatedBoard(SimulatedBench& bench, Config config, fs::path drive_folder,
                               std::string device_node, std::vector<std::uint8_t> usb_port_path)
    : bench_(bench),
      config_(std::move(config)),
      bootloader_(bootloader_of(config_)),
      label_(config_.label.value_or(default_label(bootloader_))),
      families_(config_.family                      ? std::vector{*config_.family}
                : bootloader_ == Bootloader::rp2350 ? kRp2350Families
                                                    : std::vector{kRp2040Family}),
      version_(config_.version),
      drive_folder_(std::move(drive_folder)),
      device_node_(std::move(device_node)),
      usb_port_path_(config_.usb_port_path.value_or(std::move(usb_port_path))),
      boot_rom_(chip_of(bootloader_), &bench.clock_, config_.usb_timing) {
  boot_rom_.serial = config_.boot_rom_serial;
  boot_rom_.bus = config_.usb_bus;
  boot_rom_.port_path = usb_port_path_;
  usb_serial_.serial = config_.serial_number;
  usb_serial_.vid = config_.vid;
  usb_serial_.pid = config_.pid;
  usb_serial_.bus = config_.usb_bus;
  usb_serial_.port_path = usb_port_path_;
  usb_serial_.address = bench_.next_usb_address();
  if (config_.starts_in_bootloader) {
    bootloader_appears();
  }
}

std::string SimulatedBoard::usb_location() const {
  return ovu::usb_location(config_.usb_bus, usb_port_path_);
}

std::string SimulatedBoard::port() const {
  return flashed_ && !config_.returned_port.empty() ? config_.returned_port : config_.port;
}

std::string SimulatedBoard::mount_path() const {
  return drive_folder_.string() + "/";
}

void SimulatedBoard::enter_bootloader_by_hand() {
  unmount_drive();
  bootloader_appears();
  bench_.publish_ports();
}

void SimulatedBoard::unplug() {
  mode_ = Mode::gone;
  unmount_drive();
  bench_.publish_ports();
}

void SimulatedBoard::touched(int baud) {
  if (mode_ == Mode::application) {
    touch_baud_ = baud;
  }
}

void SimulatedBoard::dtr_dropped() {
  // The firmware reboots when DTR drops while the line is set to 1200 baud.
  if (mode_ == Mode::application && touch_baud_ == 1200 && config_.honours_touch) {
    mode_ = Mode::rebooting_to_bootloader;
    due_ = bench_.clock_.now_s() + config_.to_bootloader_s;
  }
}

void SimulatedBoard::tick(double now) {
  switch (mode_) {
    case Mode::rebooting_to_bootloader:
      if (now >= due_) {
        bootloader_appears();
      }
      break;
    case Mode::bootloader:
      try_flash();
      break;
    case Mode::rebooting_to_application:
      if (now >= due_) {
        mode_ = config_.comes_back ? Mode::application : Mode::gone;
        touch_baud_ = 0;
        usb_serial_.address = bench_.next_usb_address();
      }
      break;
    case Mode::application:
    case Mode::gone:
      break;
  }
}

void SimulatedBoard::bootloader_appears() {
  mode_ = Mode::bootloader;
  // A new enumeration: the same flash and knobs, fresh records and state.
  SimBootRom fresh(boot_rom_.chip, &bench_.clock_, config_.usb_timing);
  fresh.flash = std::move(boot_rom_.flash);
  fresh.serial = boot_rom_.serial;
  fresh.bus = boot_rom_.bus;
  fresh.port_path = boot_rom_.port_path;
  fresh.drive_disabled = boot_rom_.drive_disabled;
  fresh.partition_table = boot_rom_.partition_table;
  fresh.claim_error = boot_rom_.claim_error;
  fresh.corrupt_read_at = boot_rom_.corrupt_read_at;
  fresh.vanish_after_written = boot_rom_.vanish_after_written;
  fresh.hang_on = boot_rom_.hang_on;
  fresh.address = bench_.next_usb_address();
  boot_rom_ = std::move(fresh);
  if (!config_.usb_only) {
    mount_drive();
  }
}

bool SimulatedBoard::on_usb_as_boot_rom() const {
  return mode_ == Mode::bootloader && !boot_rom_.gone;
}

bool SimulatedBoard::on_usb_as_application() const {
  return mode_ == Mode::application && config_.reset_interface;
}

void SimulatedBoard::usb_update(double now) {
  if (mode_ == Mode::bootloader && (boot_rom_.gone || boot_rom_.reboot)) {
    const bool into_application = !boot_rom_.gone && normal_reboot(*boot_rom_.reboot);
    boot_rom_.gone = true;
    unmount_drive();
    if (!into_application) {
      // Off the bus mid-write, or rebooted back into the boot ROM.
      mode_ = Mode::rebooting_to_bootloader;
      due_ = now + config_.to_bootloader_s;
      return;
    }
    const bool wrote = std::any_of(boot_rom_.commands.begin(), boot_rom_.commands.end(),
                                   [](const SimCommand& c) { return c.id == 0x05; });
    if (wrote) {
      std::string content(boot_rom_.flash.begin(), boot_rom_.flash.end());
      content.erase(content.find_last_not_of('\xFF') + 1);
      flashed_image = content;
      ++usb_flashes_;
      flashed(content);
    }
    mode_ = Mode::rebooting_to_application;
    due_ = now + config_.to_application_s;
  }
  if (usb_serial_.in_bootsel) {
    usb_serial_.in_bootsel = false;
    // The reset interface's request works whatever the firmware does with
    // the touch.
    if (mode_ == Mode::application) {
      mode_ = Mode::rebooting_to_bootloader;
      due_ = now + config_.to_bootloader_s;
    }
  }
}

void SimulatedBoard::flashed(const std::string& program) {
  ++flashes_;
  flashed_ = true;
  if (config_.reported_version_after_flash) {
    version_ = *config_.reported_version_after_flash;
  } else if (const auto version = version_in(program)) {
    version_ = *version;
  }
}

void SimulatedBoard::mount_drive() {
  fs::create_directories(drive_folder_);
  const char* own_text = bootloader_ == Bootloader::rp2350 ? kRp2350InfoUf2 : kRp2040InfoUf2;
  std::ofstream(drive_folder_ / "INFO_UF2.TXT", std::ios::binary)
      << config_.info_uf2.value_or(own_text);
  std::ofstream(drive_folder_ / "INDEX.HTM", std::ios::binary)
      << "<html><head><meta http-equiv=\"refresh\" content=\"0;URL='https://example.org/'\"/>"
         "</head><body>Redirecting</body></html>";
  drive_mounted_ = true;
  mount_order_ = ++bench_.mounts_;
}

void SimulatedBoard::unmount_drive() {
  std::error_code ignored;
  fs::remove_all(drive_folder_, ignored);
  drive_mounted_ = false;
}

void SimulatedBoard::try_flash() {
  if (!drive_mounted_) {
    return;
  }
  for (const auto& entry : fs::directory_iterator(drive_folder_)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name == "INFO_UF2.TXT" || name == "INDEX.HTM") {
      continue;
    }
    const std::string image = read_all(entry.path());
    const auto program = accept_image(image, families_);
    if (!program) {
      if (std::find(ignored_files.begin(), ignored_files.end(), name) == ignored_files.end()) {
        ignored_files.push_back(name);
      }
      continue;
    }
    flashed_image = image;
    flashed(*program);
    unmount_drive();
    mode_ = Mode::rebooting_to_application;
    due_ = bench_.clock_.now_s() + config_.to_application_s;
    return;
  }
}

std::string SimulatedBoard::answer(const std::string& command) const {
  const std::string version_answer =
      "OpenVORN Filter Wheel\r\nFirmware version: " + version_ + "\r\nOK\r\n";
  switch (config_.answers) {
    case Answers::first_command:
      return version_answer;
    case Answers::second_command_only:
      return command == "VERSION\n" ? version_answer : "ERR unknown command\r\n";
    case Answers::silent:
      return {};
    case Answers::garbage:
      return "\xFF\xFE\x01 ?? ## \r\n";
  }
  return {};
}

// ---- the bench ----

SimulatedBench::SimulatedBench(FakeSerial& serial, FakeClock& clock)
    : serial_(serial), clock_(clock) {
  std::random_device seed;
  root_ = fs::temp_directory_path() /
          ("ovu-sim-" + std::to_string(seed()) + "-" + std::to_string(clock.now_s()));
  data_volume_ = root_ / "data";
  fs::create_directories(data_volume_);
  drive_ = std::make_unique<Drive>(*this);
  usb_ = std::make_unique<Usb>(*this);

  {
    std::lock_guard lock(hook_owners_mutex);
    hook_owners[&serial_] = this;
  }
  serial_.on_open = [this](const std::string& path, int baud) {
    for (const auto& board : boards_) {
      if (path == board->port()) {
        board->touched(baud);
      }
    }
    if (on_open) {
      on_open(path, baud);
    }
  };
  serial_.on_event = [this](const std::string& path, const std::string& event) {
    if (event != "dtr 0") {
      return;
    }
    for (const auto& board : boards_) {
      if (path == board->port()) {
        board->dtr_dropped();
      }
    }
    publish_ports();
  };
  clock_listener_ = clock_.on_advance([this](double) { tick(); });
  publish_ports();
}

SimulatedBench::~SimulatedBench() {
  clock_.remove_listener(clock_listener_);
  {
    std::lock_guard lock(hook_owners_mutex);
    if (auto it = hook_owners.find(&serial_); it != hook_owners.end() && it->second == this) {
      hook_owners.erase(it);
      serial_.on_open = nullptr;
      serial_.on_event = nullptr;
    }
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

SimulatedBoard& SimulatedBench::add(SimulatedBoard::Config config) {
  if (boards_.size() == kMaxBoards) {
    throw std::length_error("the bench has no device node left for another board");
  }
  const std::size_t n = boards_.size();
  const std::string node = std::string("/dev/sd") + static_cast<char>('z' - n) + "1";
  const std::string label = config.label.value_or(default_label(bootloader_of(config)));
  const fs::path folder = root_ / (label + "-" + std::to_string(n + 1));
  const std::vector<std::uint8_t> usb_port_path = {1, static_cast<std::uint8_t>(n + 2)};
  boards_.push_back(std::unique_ptr<SimulatedBoard>(
      new SimulatedBoard(*this, std::move(config), folder, node, usb_port_path)));
  publish_ports();
  return *boards_.back();
}

DrivePlatform& SimulatedBench::drive() {
  return *drive_;
}

FakeUsb& SimulatedBench::usb() {
  return *usb_;
}

void SimulatedBench::tick() {
  const double now = clock_.now_s();
  for (const auto& board : boards_) {
    board->usb_update(now);
    board->tick(now);
  }
  usb_update();
}

void SimulatedBench::usb_update() {
  const double now = clock_.now_s();
  usb_->roms.clear();
  usb_->boards.clear();
  for (const auto& board : boards_) {
    board->usb_update(now);
    if (board->on_usb_as_boot_rom()) {
      usb_->roms.push_back(&board->boot_rom_);
    } else if (board->on_usb_as_application()) {
      usb_->boards.push_back(&board->usb_serial_);
    }
  }
  publish_ports();
}

std::uint8_t SimulatedBench::next_usb_address() {
  // Addresses 1 to 127, a new one at each enumeration; the low ones are the hubs'.
  const std::uint8_t address = next_usb_address_;
  next_usb_address_ = next_usb_address_ == 127 ? 10 : next_usb_address_ + 1;
  return address;
}

void SimulatedBench::publish_ports() {
  serial_.listing = other_ports;
  std::set<std::string> present;
  for (const auto& port : other_ports) {
    present.insert(port.device);
  }
  for (const auto& board : boards_) {
    if (board->mode_ != SimulatedBoard::Mode::application) {
      continue;
    }
    const SimulatedBoard::Config& c = board->config_;
    const std::string port = board->port();
    std::optional<std::string> serial_number;
    if (!c.serial_number.empty()) {
      serial_number = c.serial_number;
    }
    serial_.listing.push_back(
        {port, c.vid, c.pid, c.manufacturer, c.product, c.product, serial_number});
    present.insert(port);
    serial_.open_errors.erase(port);
    SimulatedBoard* answering = board.get();
    serial_.responders[port] = [answering](const std::string& command) {
      return answering->answer(command);
    };
  }
  // A board off the bus: opening its paths fails as for any port that does
  // not exist, unless something else is listed there now.
  for (const auto& board : boards_) {
    for (const std::string& port : {board->config_.port, board->config_.returned_port}) {
      if (!port.empty() && !present.contains(port)) {
        serial_.open_errors.erase(port);
        serial_.open_errors.emplace(port, no_such_port(port));
      }
    }
    if (board->enumeration_fails_after_flash && board->flashed_) {
      serial_.list_error = SerialError("could not list the serial ports: Input/output error", EIO);
    }
  }
}

SimulatedBoard* SimulatedBench::board_on_drive(const std::string& path) {
  for (const auto& board : boards_) {
    const std::string folder = board->drive_folder_.string() + "/";
    if (path.rfind(folder, 0) == 0) {
      return board.get();
    }
  }
  return nullptr;
}

const SimulatedBoard* SimulatedBench::by_label_owner(const std::string& path) const {
  const SimulatedBoard* owner = nullptr;
  for (const auto& board : boards_) {
    if (board->drive_mounted_ && board->config_.labelled_drive &&
        path == std::string(kByLabel) + "/" + board->label_ &&
        (!owner || board->mount_order_ > owner->mount_order_)) {
      owner = board.get();
    }
  }
  return owner;
}

// ---- one board on a bench of its own ----

SimulatedRp2040::SimulatedRp2040(FakeSerial& serial, FakeClock& clock, Config config)
    : bench_(std::make_unique<SimulatedBench>(serial, clock)),
      board_(bench_->add(std::move(config))),
      other_ports(bench_->other_ports),
      partition_listing_fails(bench_->partition_listing_fails),
      enumeration_fails_after_flash(board_.enumeration_fails_after_flash),
      write_error(board_.write_error),
      last_sync_error(board_.last_sync_error),
      on_open(bench_->on_open),
      flashed_image(board_.flashed_image),
      ignored_files(board_.ignored_files) {}

}  // namespace ovu::testing
