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

// ---- one board ----

SimulatedBoard::SimulatedBoard(SimulatedBench& bench, Config config, fs::path drive_folder,
                               std::string device_node)
    : bench_(bench),
      config_(std::move(config)),
      bootloader_(bootloader_of(config_)),
      label_(config_.label.value_or(default_label(bootloader_))),
      families_(config_.family                      ? std::vector{*config_.family}
                : bootloader_ == Bootloader::rp2350 ? kRp2350Families
                                                    : std::vector{kRp2040Family}),
      version_(config_.version),
      drive_folder_(std::move(drive_folder)),
      device_node_(std::move(device_node)) {
  if (config_.starts_in_bootloader) {
    mode_ = Mode::bootloader;
    mount_drive();
  }
}

std::string SimulatedBoard::port() const {
  return flashed_ && !config_.returned_port.empty() ? config_.returned_port : config_.port;
}

std::string SimulatedBoard::mount_path() const {
  return drive_folder_.string() + "/";
}

void SimulatedBoard::enter_bootloader_by_hand() {
  mode_ = Mode::bootloader;
  if (!drive_mounted_) {
    mount_drive();
  }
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
        mode_ = Mode::bootloader;
        mount_drive();
      }
      break;
    case Mode::bootloader:
      try_flash();
      break;
    case Mode::rebooting_to_application:
      if (now >= due_) {
        mode_ = config_.comes_back ? Mode::application : Mode::gone;
        touch_baud_ = 0;
      }
      break;
    case Mode::application:
    case Mode::gone:
      break;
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
    ++flashes_;
    flashed_ = true;
    if (config_.reported_version_after_flash) {
      version_ = *config_.reported_version_after_flash;
    } else if (const auto marker = program->find(kVersionMarker); marker != std::string::npos) {
      const auto start = marker + std::string(kVersionMarker).size();
      version_ = program->substr(start, program->find('\0', start) - start);
    }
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
  boards_.push_back(
      std::unique_ptr<SimulatedBoard>(new SimulatedBoard(*this, std::move(config), folder, node)));
  publish_ports();
  return *boards_.back();
}

DrivePlatform& SimulatedBench::drive() {
  return *drive_;
}

void SimulatedBench::tick() {
  const double now = clock_.now_s();
  for (const auto& board : boards_) {
    board->tick(now);
  }
  publish_ports();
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
