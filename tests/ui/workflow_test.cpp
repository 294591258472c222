// The whole update behind the upload button, through the real window, against
// the simulated device and bootloader (no board can be attached here), in
// virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>

#include "fake_dialogs.h"
#include "qt_printers.h"
#include "simulated_rp2040.h"
#include "temp_dir.h"
#include "uf2_image.h"
#include "updater.h"

namespace ovu {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeClock;
using testing::FakeDialogs;
using testing::FakeSerial;
using ::testing::HasSubstr;
using testing::make_uf2;
using testing::SimulatedRp2040;
using testing::TempDir;
using Sim = SimulatedRp2040;

const char* const kNoReturn = "Update complete. (Device did not re-enumerate in time)";

class Workflow : public ::testing::Test {
 protected:
  void start(Sim::Config config = {}) {
    sim = std::make_unique<Sim>(serial, clock, std::move(config));
    window = std::make_unique<Updater>(UpdaterServices{serial, sim->drive(), clock, dialogs});
    QTest::qWait(80);  // the start-up read, before anyone could click
    serial.events.clear();
    clock.sleeps.clear();
  }
  QString write_firmware(const std::string& name, const std::string& bytes) {
    const auto path = firmware_dir.path() / testing::utf8_path(name);
    testing::write_file(path, bytes);
    return QString::fromStdString(testing::utf8_text(path));
  }
  void choose(const QString& path) {
    dialogs.files = {path};
    window->pick_uf2();
  }
  void upload(std::deque<bool> answers = {true}) {
    dialogs.answers = std::move(answers);
    QTest::mouseClick(window->uploadBtn, Qt::LeftButton);
  }
  std::vector<QString> log_lines() const {
    const QString text = window->logView->toPlainText();
    if (text.isEmpty()) {
      return {};
    }
    const QStringList lines = text.split(QLatin1Char('\n'));
    return {lines.begin(), lines.end()};
  }
  std::vector<std::string> opens() const { return serial.events_starting_with("open"); }
  QString mount() const { return QString::fromStdString(sim->mount_path()); }

  FakeClock clock;
  FakeSerial serial{clock};
  FakeDialogs dialogs;
  TempDir firmware_dir;
  std::unique_ptr<Sim> sim;
  std::unique_ptr<Updater> window;
  const std::string image = make_uf2(testing::RP2040_FAMILY, "2.0.0");
};

TEST_F(Workflow, UpdateThatGoesRight) {
  start();
  const QString firmware = write_firmware("wheel-2.0.0.uf2", image);
  choose(firmware);
  upload();

  EXPECT_THAT(log_lines(),
              ElementsAreArray(std::vector<QString>{
                  QString::fromUtf8("Reading current firmware version\u2026"),
                  "Current firmware version: 1.0.0",
                  "Current firmware: 1.0.0",
                  QString::fromUtf8("Trying 1200-baud touch on /dev/ttyACM0 \u2026"),
                  "Requested reboot via 1200-baud touch.",
                  QString::fromUtf8("Waiting for UF2 drive to appear \u2026"),
                  "UF2 drive found at: " + mount(),
                  QString::fromUtf8("Copying wheel-2.0.0.uf2 to %1 \u2026").arg(mount()),
                  "UF2 copied. Device will reboot in a moment.",
                  QString::fromUtf8("Waiting for device to reboot into application mode\u2026"),
                  "Device reconnected on: /dev/ttyACM0  [2E8A:7A31]",
                  QString::fromUtf8("Reading new firmware version\u2026"),
                  "Current firmware version: 2.0.0",
                  QString::fromUtf8("\u2705 Update complete. New firmware: 2.0.0"),
              }));
  ASSERT_EQ(dialogs.shown.size(), 2u);
  const auto& confirm = dialogs.shown[0];
  EXPECT_EQ(confirm.kind, "question");
  EXPECT_EQ(confirm.title, "Confirm update");
  EXPECT_EQ(confirm.format, Qt::RichText);
  EXPECT_TRUE(confirm.yes_is_default);
  EXPECT_EQ(confirm.parent, window.get());
  EXPECT_EQ(confirm.text,
            QString::fromUtf8(
                "<p>You are about to update:</p><pre>Port: /dev/ttyACM0\nDevice: OpenVORN Filter "
                "Wheel\nVID:PID: 2E8A:7A31\nManufacturer: OpenVORN\nSerial: \u20269A2B</pre>"
                "<p>Using the firmware file:</p><pre>%1</pre><p><b>Note:</b> On Windows, File "
                "Explorer may open briefly while the updater mounts the device as a drive to copy "
                "the firmware. This is normal and requires no action. The window will close "
                "automatically when the update is finished.</p>")
                .arg(firmware));
  EXPECT_EQ(dialogs.shown[1].kind, "information");
  EXPECT_EQ(dialogs.shown[1].title, "Success");
  EXPECT_EQ(dialogs.shown[1].text, "Firmware uploaded successfully.");
  EXPECT_EQ(dialogs.shown[1].parent, window.get());

  EXPECT_EQ(window->versionLabel->text(), "Device firmware: 2.0.0");
  EXPECT_EQ(sim->flashes(), 1);
  EXPECT_EQ(sim->flashed_image, image) << "the drive must receive the file byte for byte";
  EXPECT_EQ(sim->mode(), Sim::Mode::application);
  // Old read, touch, new read; each port closed again.
  EXPECT_THAT(opens(), ElementsAre("open /dev/ttyACM0 115200 0.35", "open /dev/ttyACM0 1200 0.3",
                                   "open /dev/ttyACM0 115200 0.35"));
  EXPECT_EQ(serial.open_ports, 0);
  // The pause after the copy, then polls until the device was back (3 s after flashing).
  ASSERT_FALSE(clock.sleeps.empty());
  EXPECT_THAT(std::count(clock.sleeps.begin(), clock.sleeps.end(), 2.0), 1);
  // The list is not refreshed by the update.
  EXPECT_EQ(window->ports().size(), 1u);
}

struct Variant {
  const char* name;
  Sim::Config config;
  std::vector<const char*> tail;  // the last log lines
};

std::ostream& operator<<(std::ostream& os, const Variant& v) {
  return os << v.name;
}

class WorkflowVariants : public Workflow, public ::testing::WithParamInterface<Variant> {};

TEST_P(WorkflowVariants, EndsAsExpected) {
  start(GetParam().config);
  choose(write_firmware("fw.uf2", image));
  upload();
  const auto lines = log_lines();
  const auto& tail = GetParam().tail;
  ASSERT_GE(lines.size(), tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    EXPECT_EQ(lines[lines.size() - tail.size() + i], QString::fromUtf8(tail[i]));
  }
  EXPECT_EQ(dialogs.titles().back(), "Success");
  EXPECT_EQ(sim->flashes(), 1);
}

Sim::Config with(std::function<void(Sim::Config&)> change) {
  Sim::Config config;
  change(config);
  return config;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, WorkflowVariants,
    ::testing::Values(
        Variant{"drive_found_by_marker_file_only",
                with([](auto& c) { c.labelled_drive = false; }),
                {"\u2705 Update complete. New firmware: 2.0.0"}},
        Variant{"drive_labelled_rp2350",
                with([](auto& c) { c.label = "RPI-RP2350"; }),
                {"\u2705 Update complete. New firmware: 2.0.0"}},
        Variant{"device_answers_second_command_only",
                with([](auto& c) { c.answers = Sim::Answers::second_command_only; }),
                {"Current firmware version: 2.0.0", "\u2705 Update complete. New firmware: 2.0.0"}},
        Variant{"device_answers_garbage",
                with([](auto& c) { c.answers = Sim::Answers::garbage; }),
                {"No version token recognized in device output.",
                 "Update complete. (Could not read new version)"}},
        Variant{"new_version_unreadable",
                with([](auto& c) { c.answers = Sim::Answers::silent; }),
                {"Device reconnected on: /dev/ttyACM0  [2E8A:7A31]",
                 "Reading new firmware version\u2026",
                 "Update complete. (Could not read new version)"}},
        Variant{"comes_back_on_another_port",
                with([](auto& c) { c.returned_port = "/dev/ttyACM1"; }),
                {"Device reconnected on: /dev/ttyACM1  [2E8A:7A31]",
                 "Reading new firmware version\u2026", "Current firmware version: 2.0.0",
                 "\u2705 Update complete. New firmware: 2.0.0"}},
        Variant{"does_not_come_back",
                with([](auto& c) { c.comes_back = false; }),
                {"Waiting for device to reboot into application mode\u2026", kNoReturn}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Workflow, SilentDeviceShowsUnknownOldVersion) {
  Sim::Config config;
  config.answers = Sim::Answers::silent;
  start(config);
  choose(write_firmware("fw.uf2", image));
  upload();
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Current firmware version unknown.");
  EXPECT_EQ(window->versionLabel->text(), "Device firmware: (unknown)");
}

TEST_F(Workflow, DeviceThatDoesNotComeBackIsSearchedFortyTimes) {
  Sim::Config config;
  config.comes_back = false;
  start(config);
  choose(write_firmware("fw.uf2", image));
  upload();
  EXPECT_EQ(log_lines().back(), kNoReturn);
  EXPECT_EQ(dialogs.titles().back(), "Success");
  const auto pause = std::find(clock.sleeps.begin(), clock.sleeps.end(), 2.0);
  ASSERT_NE(pause, clock.sleeps.end());
  EXPECT_EQ(std::count(pause + 1, clock.sleeps.end(), 0.5), 40) << "one sleep after every attempt";
  EXPECT_EQ(clock.sleeps.end() - pause, 41);
}

TEST_F(Workflow, EarlyEndingsWarnAndTouchNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* title;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"placeholder_selected",
       [&] {
         sim->enter_bootloader_by_hand();  // no ports left to list
         window->refreshBtn->click();
         choose(write_firmware("fw.uf2", image));
       },
       "No device", "Select a serial device first."},
      {"no_file_chosen", [] {}, "No UF2", "Select a .uf2 file first."},
      {"file_deleted_after_choosing",
       [&] {
         const QString path = write_firmware("gone.uf2", image);
         choose(path);
         QFile::remove(path);
       },
       "No UF2", "Select a .uf2 file first."},
      {"chosen_path_is_a_folder",
       [&] { choose(QString::fromStdString(firmware_dir.path().string())); }, "No UF2",
       "Select a .uf2 file first."},
      {"device_not_in_last_enumeration",
       [&] {
         choose(write_firmware("fw.uf2", image));
         window->deviceBox->addItem("stale", QStringLiteral("/dev/ttyACM7"));
         window->deviceBox->setCurrentIndex(window->deviceBox->count() - 1);
       },
       "No device", "Select a serial device first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    c.arrange();
    serial.events.clear();
    dialogs.shown.clear();
    window->logView->clear();
    window->on_upload();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, "warning");
    EXPECT_EQ(dialogs.shown[0].title, c.title);
    EXPECT_EQ(dialogs.shown[0].text, c.text);
    EXPECT_EQ(dialogs.shown[0].parent, window.get());
    EXPECT_TRUE(log_lines().empty());
    EXPECT_TRUE(opens().empty());
    window.reset();
    sim.reset();
  }
}

TEST_F(Workflow, AnsweringNoLogsNothingAndOpensNoPort) {
  start();
  choose(write_firmware("fw.uf2", image));
  upload({false});
  EXPECT_THAT(dialogs.titles(), ElementsAre("Confirm update"));
  EXPECT_TRUE(log_lines().empty());
  EXPECT_TRUE(opens().empty());
  EXPECT_EQ(sim->mode(), Sim::Mode::application);
  EXPECT_TRUE(window->uploadBtn->isEnabled());
}

TEST_F(Workflow, DriveNotFoundInTimeStopsBeforeTheCopy) {
  Sim::Config config;
  config.to_bootloader_s = 60;  // far beyond the wait
  start(config);
  choose(write_firmware("fw.uf2", image));
  const double before = clock.now_s();
  upload();
  EXPECT_EQ(log_lines().back(), QString::fromUtf8("Waiting for UF2 drive to appear \u2026"));
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[1].kind, "critical");
  EXPECT_EQ(dialogs.shown[1].title, "UF2 drive not found");
  EXPECT_EQ(dialogs.shown[1].text,
            "The UF2 mass-storage drive was not detected.\n"
            "If auto-mount is disabled, mount it manually and retry.\n"
            "Tip: You can also hold BOOT while plugging in to force BOOTSEL.");
  // Read (1.4) + touch (0.12) + the 16 s wait polled every 0.5 s.
  EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 0.5), 32);
  EXPECT_NEAR(clock.now_s() - before, 1.4 + 0.12 + 16.0, 1e-6);
  EXPECT_EQ(sim->flashes(), 0);
}

TEST_F(Workflow, CopyFailureStopsBeforeThePause) {
  start();
  const QString firmware = write_firmware("fw.uf2", image);
  choose(firmware);
  dialogs.on_ask = [&] { QFile::remove(firmware); };  // gone before the copy
  upload();
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[1].kind, "critical");
  EXPECT_EQ(dialogs.shown[1].title, "Copy failed");
  EXPECT_TRUE(dialogs.shown[1].text.startsWith("Failed to copy UF2: "));
  EXPECT_THAT(dialogs.shown[1].text.toStdString(), HasSubstr("fw.uf2"));
  EXPECT_TRUE(log_lines().back().startsWith("Copying fw.uf2 to "))
      << log_lines().back().toStdString();
  EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 2.0), 0) << "no pause";
  EXPECT_EQ(sim->flashes(), 0);
}

TEST_F(Workflow, StaleEntryForADeviceAlreadyInItsBootloader) {
  start();
  choose(write_firmware("fw.uf2", image));
  sim->enter_bootloader_by_hand();  // the list still shows the port
  upload();
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[1],
            "Version read failed: could not open port /dev/ttyACM0: No such file or directory");
  EXPECT_EQ(lines[2], "Current firmware version unknown.");
  EXPECT_EQ(lines[4], QString::fromUtf8("1200-baud touch couldn\u2019t open the port: could not "
                                        "open port /dev/ttyACM0: No such file or directory"));
  EXPECT_EQ(lines[6], "UF2 drive found at: " + mount());
  EXPECT_EQ(lines.back(), QString::fromUtf8("\u2705 Update complete. New firmware: 2.0.0"));
  EXPECT_EQ(sim->flashes(), 1);
  EXPECT_EQ(dialogs.titles().back(), "Success");
}

TEST_F(Workflow, TouchWhosePortVanishesCountsAsRequested) {
  start();
  choose(write_firmware("fw.uf2", image));
  // Only the touch's close fails, as when the device drops off the bus at once.
  sim->on_open = [&](const std::string&, int baud) {
    if (baud != 1200) {
      serial.call_errors.erase("/dev/ttyACM0");
    } else {
      serial.call_errors.emplace(
          "/dev/ttyACM0",
          std::pair{"close", SerialError("could not close /dev/ttyACM0: Invalid argument", 22)});
    }
  };
  upload();
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[4], QString::fromUtf8("Requested reboot via 1200-baud touch (port disappeared "
                                        "immediately \u2014 this is normal)."));
  EXPECT_EQ(sim->flashes(), 1);
}

TEST_F(Workflow, SecondLikelyDeviceIsReportedAsReconnected) {
  Sim::Config config;
  start(config);
  sim->other_ports = {{"/dev/ttyACM5", 0x2E8A, 0x000A, "Raspberry Pi", "Pico", {}, "PICO5"}};
  serial.responders["/dev/ttyACM5"] = [](const std::string&) {
    return std::string("Firmware version: 9.9\r\n");
  };
  sim->tick();
  window->refresh_ports();
  ASSERT_EQ(window->current_port_path(), QString("/dev/ttyACM0"));
  serial.events.clear();
  choose(write_firmware("fw.uf2", image));
  upload();
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[lines.size() - 4], "Device reconnected on: /dev/ttyACM5  [2E8A:000A]");
  EXPECT_EQ(lines.back(), QString::fromUtf8("\u2705 Update complete. New firmware: 9.9"));
  EXPECT_EQ(opens().back(), "open /dev/ttyACM5 115200 0.35");
  EXPECT_EQ(serial.events_starting_with("list").size(), 1u) << "found at the first attempt";
}

TEST_F(Workflow, FailuresWithoutTheirOwnBoxEndInUpdateFailed) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"partition_listing_fails", [&] { sim->partition_listing_fails = true; },
       "cannot read /proc/self/mountinfo: Permission denied"},
      {"enumeration_fails_after_flash", [&] { sim->enumeration_fails_after_flash = true; },
       "could not list the serial ports: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    dialogs.shown.clear();
    choose(write_firmware("fw.uf2", image));
    c.arrange();
    upload();
    EXPECT_EQ(log_lines().back(), QString("Update stopped: %1").arg(c.error));
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[1].kind, "critical");
    EXPECT_EQ(dialogs.shown[1].title, "Update failed");
    EXPECT_EQ(dialogs.shown[1].text, QString("The update stopped: %1").arg(c.error));
    EXPECT_TRUE(window->uploadBtn->isEnabled());
    EXPECT_TRUE(window->refreshBtn->isEnabled());
    window.reset();
    sim.reset();
  }
}

TEST_F(Workflow, ControlsAreInactiveDuringTheUpdateAndRestoredAfterEachEnding) {
  struct Case {
    const char* name;
    Sim::Config config;
    bool listing_fails;
    bool delete_firmware;
    const char* last_box;
  };
  const std::vector<Case> cases = {
      {"success", {}, false, false, "Success"},
      {"drive_not_found", with([](auto& c) { c.to_bootloader_s = 60; }), false, false,
       "UF2 drive not found"},
      {"copy_failed", {}, false, true, "Copy failed"},
      {"update_failed", {}, true, false, "Update failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.config);
    dialogs.shown.clear();
    const QString firmware = write_firmware("fw.uf2", image);
    choose(firmware);
    sim->partition_listing_fails = c.listing_fails;
    dialogs.on_ask = [&] {
      if (c.delete_firmware) {
        QFile::remove(firmware);
      }
    };
    std::vector<bool> seen;
    sim->on_open = [&](const std::string&, int) {
      for (QWidget* control : std::initializer_list<QWidget*>{window->deviceBox, window->refreshBtn,
                                                              window->pickBtn, window->uploadBtn}) {
        seen.push_back(control->isEnabled());
      }
    };
    upload();
    ASSERT_FALSE(seen.empty());
    EXPECT_THAT(seen, ::testing::Each(false));
    EXPECT_EQ(dialogs.titles().back(), c.last_box);
    for (QWidget* control : std::initializer_list<QWidget*>{window->deviceBox, window->refreshBtn,
                                                            window->pickBtn, window->uploadBtn}) {
      EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
    }
    window.reset();
    sim.reset();
  }
}

TEST_F(Workflow, CloseIsRefusedWhileTheUpdateRuns) {
  start();
  window->show();
  choose(write_firmware("fw.uf2", image));
  bool closed_mid_update = true;
  sim->on_open = [&](const std::string&, int baud) {
    if (baud == 1200) {
      closed_mid_update = window->close();
    }
  };
  upload();
  EXPECT_FALSE(closed_mid_update);
  EXPECT_TRUE(window->isVisible());
  const auto lines = log_lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "The update is still running; the window can be closed when it has finished."),
      lines.end());
  EXPECT_EQ(lines.back(), QString::fromUtf8("\u2705 Update complete. New firmware: 2.0.0"));
  EXPECT_TRUE(window->close()) << "closing works again once the update has ended";
}

TEST_F(Workflow, ConfirmTextShowsMarkupLiterally) {
  Sim::Config config;
  config.product = "<b>Wheel</b>";
  config.vid = 0x1234;  // unknown identity: the product names the device
  config.manufacturer = "<a href='x'>ACME</a>";
  start(config);
  const QString firmware = write_firmware("<img src=x> & co.uf2", image);
  choose(firmware);
  upload({false});
  ASSERT_EQ(dialogs.shown.size(), 1u);
  const QString text = dialogs.shown[0].text;
  EXPECT_THAT(text.toStdString(), HasSubstr("Device: &lt;b&gt;Wheel&lt;/b&gt;"));
  QTextDocument doc;
  doc.setHtml(text);
  const QString shown = doc.toPlainText();
  EXPECT_THAT(shown.toStdString(), HasSubstr("Device: <b>Wheel</b>"));
  EXPECT_THAT(shown.toStdString(), HasSubstr("Manufacturer: <a href='x'>ACME</a>"));
  EXPECT_THAT(shown.toStdString(), HasSubstr(firmware.toStdString()));
  EXPECT_THAT(shown.toStdString(), HasSubstr("Note: On Windows"));
}

struct FileCase {
  const char* name;
  std::string bytes;
  const char* text;  // %1 is the file name; empty: no warning
};

std::ostream& operator<<(std::ostream& os, const FileCase& c) {
  return os << c.name;
}

class FirmwareCheck : public Workflow, public ::testing::WithParamInterface<FileCase> {};

std::string corrupt(std::string image, std::size_t at) {
  image[at] = static_cast<char>(image[at] ^ 0x01);
  return image;
}

TEST_P(FirmwareCheck, NotUf2IsRefusedBeforeConfirming) {
  start();
  choose(write_firmware("fw.uf2", GetParam().bytes));
  upload();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].kind, "warning");
  EXPECT_EQ(dialogs.shown[0].title, "Invalid UF2");
  EXPECT_EQ(dialogs.shown[0].text, QString(GetParam().text).arg("fw.uf2"));
  EXPECT_TRUE(log_lines().empty());
  EXPECT_TRUE(opens().empty());
}

const std::string kImage = make_uf2(testing::RP2040_FAMILY, "2.0.0");

INSTANTIATE_TEST_SUITE_P(
    Files, FirmwareCheck,
    ::testing::Values(
        FileCase{"empty", "", "%1 is not a UF2 firmware file."},
        FileCase{"text", "hello, world\n", "%1 is not a UF2 firmware file."},
        FileCase{"partial_block", kImage.substr(0, 1000), "%1 is not a UF2 firmware file."},
        FileCase{"bad_first_magic", corrupt(kImage, 512), "%1 is not a UF2 firmware file."},
        FileCase{"bad_second_magic", corrupt(kImage, 512 + 4), "%1 is not a UF2 firmware file."},
        FileCase{"bad_end_magic", corrupt(kImage, 1024 + 508), "%1 is not a UF2 firmware file."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Workflow, UnreadableFileIsRefused) {
  start();
  // Reading from offset 0 of a process's memory file fails with an I/O error,
  // even for root.
  choose(QStringLiteral("/proc/self/mem"));
  upload();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "Invalid UF2");
  EXPECT_TRUE(dialogs.shown[0].text.startsWith("Could not read mem: "))
      << dialogs.shown[0].text.toStdString();
  EXPECT_TRUE(opens().empty());
}

TEST_F(Workflow, FirmwareForAnotherChipAsksFirst) {
  struct Case {
    const char* name;
    std::string bytes;
    bool upload_anyway;
    std::vector<QString> titles;
  };
  const std::vector<Case> cases = {
      {"samd21_declined",
       make_uf2(testing::SAMD21_FAMILY, "2.0.0"),
       false,
       {"Unexpected UF2 family"}},
      {"no_family_flag_declined", make_uf2(0, "2.0.0", 3, false), false, {"Unexpected UF2 family"}},
      {"samd21_anyway",
       make_uf2(testing::SAMD21_FAMILY, "2.0.0"),
       true,
       {"Unexpected UF2 family", "Confirm update", "Success"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    dialogs.shown.clear();
    choose(write_firmware("other.uf2", c.bytes));
    upload({c.upload_anyway, true});
    EXPECT_EQ(dialogs.titles(), c.titles);
    EXPECT_EQ(dialogs.shown[0].text,
              "other.uf2 does not contain firmware for RP2040 or RP2350 boards. Upload it anyway?");
    EXPECT_FALSE(dialogs.shown[0].yes_is_default);
    if (c.upload_anyway) {
      // The bootloader ignores it, as the real one does: it never comes back.
      EXPECT_EQ(sim->flashes(), 0);
      EXPECT_EQ(sim->ignored_files, std::vector<std::string>{"other.uf2"});
      EXPECT_EQ(log_lines().back(), kNoReturn);
    } else {
      EXPECT_TRUE(log_lines().empty());
      EXPECT_TRUE(opens().empty());
    }
    window.reset();
    sim.reset();
  }
}

TEST_F(Workflow, Rp2350ImageNeedsNoQuestion) {
  Sim::Config config;
  config.family = testing::RP2350_ARM_S_FAMILY;
  start(config);
  choose(write_firmware("fw.uf2", make_uf2(testing::RP2350_ARM_S_FAMILY, "3.0")));
  upload();
  EXPECT_THAT(dialogs.titles(), ElementsAre("Confirm update", "Success"));
  EXPECT_EQ(log_lines().back(), QString::fromUtf8("\u2705 Update complete. New firmware: 3.0"));
}

struct DetailsCase {
  const char* name;
  PortInfo port;
  const char* details;
};

std::ostream& operator<<(std::ostream& os, const DetailsCase& c) {
  return os << c.name;
}

class DeviceDetails : public ::testing::TestWithParam<DetailsCase> {};

TEST_P(DeviceDetails, Describe) {
  EXPECT_EQ(_format_device_details(GetParam().port, "COM5", EXPECTED_VID_PID),
            QString::fromUtf8(GetParam().details));
}

PortInfo port(std::optional<std::uint16_t> vid, std::optional<std::uint16_t> pid, QString manu,
              QString prod, QString sn) {
  return {"COM5", vid, pid, manu, prod, sn, "label", false};
}

INSTANTIATE_TEST_SUITE_P(
    Ports, DeviceDetails,
    ::testing::Values(
        DetailsCase{"known_identity_wins_over_product",
                    port(0x2E8A, 0x000A, "Raspberry Pi", "Board CDC", "E660583883692D2F"),
                    "Port: COM5\nDevice: Raspberry Pi Pico\nVID:PID: 2E8A:000A\n"
                    "Manufacturer: Raspberry Pi\nSerial: \u20262D2F"},
        DetailsCase{"usb_serial_product_is_generic",
                    port(0x1A86, 0x7523, "wch.cn", "USB Serial", ""),
                    "Port: COM5\nDevice: Serial device\nVID:PID: 1A86:7523\nManufacturer: wch.cn"},
        DetailsCase{"usb_serial_any_case", port(0x0403, 0x6001, "", "usb SERIAL Port (COM5)", ""),
                    "Port: COM5\nDevice: Serial device\nVID:PID: 0403:6001"},
        DetailsCase{"known_identity_with_generic_product",
                    port(0x2E8A, 0x7A31, "", "USB Serial Device", ""),
                    "Port: COM5\nDevice: OpenVORN Filter Wheel\nVID:PID: 2E8A:7A31"},
        DetailsCase{
            "microsoft_manufacturer_left_out", port(0x2E8A, 0x0005, "MICROSOFT", "", "AB"),
            "Port: COM5\nDevice: Raspberry Pi Pico W\nVID:PID: 2E8A:0005\nSerial: \u2026AB"},
        DetailsCase{
            "microsoft_not_as_part_of_a_name",
            port(0x045E, 0x0001, "Microsoft Corp.", "Gadget", ""),
            "Port: COM5\nDevice: Gadget\nVID:PID: 045E:0001\nManufacturer: Microsoft Corp."},
        DetailsCase{"no_usb_ids", port(std::nullopt, std::nullopt, "", "", ""),
                    "Port: COM5\nDevice: Serial device"},
        DetailsCase{"only_vid", port(0x2E8A, std::nullopt, " Maker ", " Thing ", " 123456789 "),
                    "Port: COM5\nDevice: Thing\nManufacturer: Maker\nSerial: \u20266789"},
        DetailsCase{"small_ids_zero_padded", port(0x0001, 0x00AB, "", "", ""),
                    "Port: COM5\nDevice: Serial device\nVID:PID: 0001:00AB"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovu
