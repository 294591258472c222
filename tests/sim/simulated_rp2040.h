#pragma once

// A simulated RP2040 device and its bootloader, for the whole update where
// no real board can be attached. It plugs into the fake serial facility, a
// drive layer over a real temporary folder, and the fake clock, and acts as
// the real pair does:
//  - in application mode it is a USB serial port that answers the version
//    query (or only the second command, or nothing, or garbage);
//  - the 1200-baud touch (DTR dropped at 1200 baud) makes it leave the port
//    list; after a delay its UF2 drive appears, a real folder holding
//    INFO_UF2.TXT and INDEX.HTM, found by label or only by those files;
//  - a complete UF2 image for its family written to the drive is flashed:
//    the drive goes away and after a delay the device comes back as a serial
//    port reporting the version carried in the image; any other file is
//    ignored and the device stays in its bootloader.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive_platform_posix.h"
#include "fake_clock.h"
#include "fake_serial.h"

namespace ovu::testing {

class SimulatedRp2040 {
 public:
  enum class Answers { first_command, second_command_only, silent, garbage };
  enum class Mode {
    application,
    rebooting_to_bootloader,
    bootloader,
    rebooting_to_application,
    gone
  };

  struct Config {
    std::string port = "/dev/ttyACM0";
    std::uint16_t vid = 0x2E8A;
    std::uint16_t pid = 0x7A31;
    std::string manufacturer = "OpenVORN";
    std::string product = "Filter Wheel";
    std::string serial_number = "E6614103E73C9A2B";
    std::string version = "1.0.0";
    Answers answers = Answers::first_command;
    std::uint32_t family = 0xE48BFF56;  // RP2040
    double to_bootloader_s = 1.5;       // touch until the drive is mounted
    double to_application_s = 3.0;      // flash until the port is back
    bool labelled_drive = true;         // a /dev/disk/by-label entry, or marker files only
    std::string label = "RPI-RP2";
    bool comes_back = true;     // false: never re-enumerates after flashing
    std::string returned_port;  // empty: the same path as before
  };

  SimulatedRp2040(FakeSerial& serial, FakeClock& clock, Config config);
  ~SimulatedRp2040();
  SimulatedRp2040(const SimulatedRp2040&) = delete;
  SimulatedRp2040& operator=(const SimulatedRp2040&) = delete;

  // The drive layer the updater should use.
  DrivePlatform& drive();

  Mode mode() const { return mode_; }
  const std::string& version() const { return config_.version; }
  int flashes() const { return flashes_; }
  const std::filesystem::path& drive_folder() const { return drive_folder_; }
  // The mount path as the updater reports it.
  std::string mount_path() const;

  // The user holds BOOTSEL and replugs: straight into the bootloader.
  void enter_bootloader_by_hand();

  // Other ports on the machine, listed alongside the device's.
  std::vector<SerialPortListing> other_ports;
  // Make the partition listing fail (a broken mount table).
  bool partition_listing_fails = false;
  // Make the port enumeration fail once the device is flashed.
  bool enumeration_fails_after_flash = false;
  // Make writing onto the drive fail with this reason.
  std::optional<std::string> write_error;
  // The drive takes the file but cannot confirm the last block (as when
  // the bootloader reboots the moment it has it).
  std::optional<std::string> last_sync_error;
  // Called on every port opened (the device's or another), after the device saw it.
  std::function<void(const std::string& path, int baud)> on_open;
  // The last image the bootloader flashed, and files it ignored.
  std::string flashed_image;
  std::vector<std::string> ignored_files;

  // Called on every clock advance and port listing; public for tests that
  // drive time by hand.
  void tick();

 private:
  class Drive;
  void publish_ports();
  void mount_drive();
  void unmount_drive();
  void try_flash();
  std::string answer(const std::string& command) const;
  std::string current_port() const;

  FakeSerial& serial_;
  FakeClock& clock_;
  Config config_;
  Mode mode_ = Mode::application;
  double due_ = 0;  // when the current reboot completes
  int touch_baud_ = 0;
  int flashes_ = 0;
  bool drive_mounted_ = false;
  bool flashed_ = false;
  std::filesystem::path root_;
  std::filesystem::path drive_folder_;
  std::filesystem::path other_volume_;
  std::unique_ptr<Drive> drive_;
  int clock_listener_ = 0;
};

}  // namespace ovu::testing
