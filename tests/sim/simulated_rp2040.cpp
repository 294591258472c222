#include "simulated_rp2040.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "uf2_image.h"

namespace ovu::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* kByLabel = "/dev/disk/by-label";
constexpr const char* kDriveNode = "/dev/sdz1";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the bootloader accepts: whole, well-formed blocks for its family,
// every block of the image present. Returns the program data, or absent.
std::optional<std::string> accept_image(const std::string& image, std::uint32_t family) {
  if (image.empty() || image.size() % 512 != 0) {
    return std::nullopt;
  }
  std::map<std::uint32_t, std::string> blocks;
  std::uint32_t total = 0;
  for (std::size_t at = 0; at < image.size(); at += 512) {
    if (get_le32(image, at) != 0x0A324655 || get_le32(image, at + 4) != 0x9E5D5157 ||
        get_le32(image, at + 508) != 0x0AB16F30) {
      return std::nullopt;
    }
    const std::uint32_t flags = get_le32(image, at + 8);
    if ((flags & 0x00002000) == 0 || get_le32(image, at + 28) != family) {
      continue;  // not for this chip: skipped, as the bootloader does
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

}  // namespace

class SimulatedRp2040::Drive final : public PosixDrivePlatform {
 public:
  explicit Drive(SimulatedRp2040& sim) : sim_(sim) {}

  std::string system_name() override { return "Linux"; }

  bool exists(const std::string& path) override {
    if (path == kByLabel) {
      return true;
    }
    if (path.rfind(std::string(kByLabel) + "/", 0) == 0) {
      return labelled_entry(path);
    }
    if (path.rfind("/Volumes", 0) == 0) {
      return false;
    }
    return PosixDrivePlatform::exists(path);
  }

  std::string real_path(const std::string& path) override {
    if (labelled_entry(path)) {
      return kDriveNode;
    }
    return PosixDrivePlatform::real_path(path);
  }

  std::vector<Partition> partitions() override {
    if (sim_.partition_listing_fails) {
      throw DriveError("cannot read /proc/self/mountinfo: Permission denied");
    }
    std::vector<Partition> out{{"/dev/nvme0n1p2", sim_.other_volume_.string()}};
    if (sim_.drive_mounted_) {
      out.push_back({kDriveNode, sim_.drive_folder_.string()});
    }
    return out;
  }

  std::optional<std::string> write_file_data(const std::string& to, std::string_view data,
                                             const WriteProgressFn& progress) override {
    if (sim_.write_error) {
      throw DriveError(*sim_.write_error);
    }
    const auto result = PosixDrivePlatform::write_file_data(to, data, progress);
    return sim_.last_sync_error ? sim_.last_sync_error : result;
  }

 private:
  bool labelled_entry(const std::string& path) const {
    return sim_.drive_mounted_ && sim_.config_.labelled_drive &&
           path == std::string(kByLabel) + "/" + sim_.config_.label;
  }
  SimulatedRp2040& sim_;
};

SimulatedRp2040::SimulatedRp2040(FakeSerial& serial, FakeClock& clock, Config config)
    : serial_(serial), clock_(clock), config_(std::move(config)) {
  std::random_device seed;
  root_ = fs::temp_directory_path() /
          ("ovu-sim-" + std::to_string(seed()) + "-" + std::to_string(clock.now_s()));
  other_volume_ = root_ / "data";
  drive_folder_ = root_ / config_.label;
  fs::create_directories(other_volume_);
  drive_ = std::make_unique<Drive>(*this);

  serial_.on_open = [this](const std::string& path, int baud) {
    if (mode_ == Mode::application && path == current_port()) {
      touch_baud_ = baud;
    }
    if (on_open) {
      on_open(path, baud);
    }
  };
  serial_.on_event = [this](const std::string& path, const std::string& event) {
    // The firmware reboots when DTR drops while the line is set to 1200 baud.
    if (mode_ == Mode::application && path == current_port() && event == "dtr 0" &&
        touch_baud_ == 1200) {
      mode_ = Mode::rebooting_to_bootloader;
      due_ = clock_.now_s() + config_.to_bootloader_s;
      publish_ports();
    }
  };
  clock_listener_ = clock_.on_advance([this](double) { tick(); });
  publish_ports();
}

SimulatedRp2040::~SimulatedRp2040() {
  clock_.remove_listener(clock_listener_);
  serial_.on_open = nullptr;
  serial_.on_event = nullptr;
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

DrivePlatform& SimulatedRp2040::drive() {
  return *drive_;
}

std::string SimulatedRp2040::mount_path() const {
  return drive_folder_.string() + "/";
}

std::string SimulatedRp2040::current_port() const {
  return flashed_ && !config_.returned_port.empty() ? config_.returned_port : config_.port;
}

void SimulatedRp2040::enter_bootloader_by_hand() {
  mode_ = Mode::bootloader;
  mount_drive();
  publish_ports();
}

void SimulatedRp2040::tick() {
  const double now = clock_.now_s();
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
  publish_ports();
}

void SimulatedRp2040::publish_ports() {
  serial_.listing = other_ports;
  const std::string port = current_port();
  if (mode_ == Mode::application) {
    serial_.listing.push_back({port, config_.vid, config_.pid, config_.manufacturer,
                               config_.product, config_.product, config_.serial_number});
    serial_.open_errors.erase(port);
    serial_.responders[port] = [this](const std::string& command) { return answer(command); };
  } else {
    // Gone from the bus: opening fails as for any port that does not exist.
    serial_.open_errors.erase(port);
    serial_.open_errors.emplace(
        port, SerialError("could not open port " + port + ": No such file or directory", ENOENT));
  }
  if (enumeration_fails_after_flash && flashed_) {
    serial_.list_error = SerialError("could not list the serial ports: Input/output error", EIO);
  }
}

void SimulatedRp2040::mount_drive() {
  fs::create_directories(drive_folder_);
  std::ofstream(drive_folder_ / "INFO_UF2.TXT")
      << "UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n";
  std::ofstream(drive_folder_ / "INDEX.HTM")
      << "<html><head><meta http-equiv=\"refresh\" content=\"0;URL='https://example.org/'\"/>"
         "</head><body>Redirecting</body></html>";
  drive_mounted_ = true;
}

void SimulatedRp2040::unmount_drive() {
  std::error_code ignored;
  fs::remove_all(drive_folder_, ignored);
  drive_mounted_ = false;
}

void SimulatedRp2040::try_flash() {
  if (!drive_mounted_) {
    return;
  }
  for (const auto& entry : fs::directory_iterator(drive_folder_)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name == "INFO_UF2.TXT" || name == "INDEX.HTM") {
      continue;
    }
    const std::string image = read_all(entry.path());
    const auto program = accept_image(image, config_.family);
    if (!program) {
      if (std::find(ignored_files.begin(), ignored_files.end(), name) == ignored_files.end()) {
        ignored_files.push_back(name);
      }
      continue;
    }
    flashed_image = image;
    ++flashes_;
    flashed_ = true;
    const auto marker = program->find(kVersionMarker);
    if (marker != std::string::npos) {
      const auto start = marker + std::string(kVersionMarker).size();
      config_.version = program->substr(start, program->find('\0', start) - start);
    }
    unmount_drive();
    mode_ = Mode::rebooting_to_application;
    due_ = clock_.now_s() + config_.to_application_s;
    return;
  }
}

std::string SimulatedRp2040::answer(const std::string& command) const {
  const std::string version_answer =
      "OpenVORN Filter Wheel\r\nFirmware version: " + config_.version + "\r\nOK\r\n";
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

}  // namespace ovu::testing
