#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QComboBox>
#include <QDir>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>

#include "fake_dialogs.h"
#include "fake_drive_platform.h"
#include "fake_serial.h"
#include "qt_printers.h"
#include "resource_path.h"
#include "updater.h"

namespace ovu {
namespace {

using ::testing::ElementsAre;
using testing::FakeClock;
using testing::FakeDialogs;
using testing::FakeDrivePlatform;
using testing::FakeSerial;

SerialPortListing usb_port(std::string device, std::uint16_t vid, std::uint16_t pid,
                           std::string manufacturer, std::string product) {
  return {std::move(device), vid, pid, manufacturer, product, std::nullopt, std::nullopt};
}
SerialPortListing plain_port(std::string device) {
  return {std::move(device), {}, {}, {}, {}, {}, {}};
}

// What a rich-text tooltip shows a person.
QString shown_text(const QString& tooltip) {
  QTextDocument doc;
  doc.setHtml(tooltip);
  return doc.toPlainText().replace(QChar::Nbsp, QLatin1Char(' '));
}

class Window : public ::testing::Test {
 protected:
  std::unique_ptr<Updater> make_window() {
    return std::make_unique<Updater>(UpdaterServices{serial, drive, clock, dialogs});
  }
  void answer_version(const std::string& device, const std::string& version) {
    serial.responders[device] = [version](const std::string& cmd) {
      return cmd == "FW\n" ? "Firmware version: " + version + "\r\n" : std::string();
    };
  }
  std::vector<std::string> opens() const { return serial.events_starting_with("open"); }
  std::vector<QString> entries(const Updater& w) const {
    std::vector<QString> out;
    for (int i = 0; i < w.deviceBox->count(); ++i) {
      out.push_back(w.deviceBox->itemText(i));
    }
    return out;
  }

  FakeClock clock;
  FakeSerial serial{clock};
  FakeDrivePlatform drive;
  FakeDialogs dialogs;
};

TEST_F(Window, FormAsBuilt) {
  auto w = make_window();
  EXPECT_EQ(w->objectName(), "Form");
  EXPECT_EQ(w->size(), QSize(680, 520));
  EXPECT_EQ(w->parentWidget(), nullptr);
  const auto label = [&](const char* name) { return w->findChild<QLabel*>(name); };
  ASSERT_NE(label("labelStep1"), nullptr);
  ASSERT_NE(label("labelStep3"), nullptr);
  EXPECT_EQ(label("labelStep1")->text(), "1 - Select a Device:");
  EXPECT_EQ(label("labelStep3")->text(), "3 - Upload Firmware");
  for (QLabel* bold : {label("labelStep1"), w->uf2Label, label("labelStep3")}) {
    EXPECT_TRUE(bold->font().bold()) << bold->objectName().toStdString();
  }
  EXPECT_FALSE(w->versionLabel->font().bold());
  EXPECT_TRUE(w->uf2Label->wordWrap());
  EXPECT_EQ(w->refreshBtn->text(), "Refresh");
  EXPECT_EQ(w->pickBtn->text(), QString::fromUtf8("Select .uf2\u2026"));
  // "&&" is how a button shows one ampersand rather than a shortcut marker.
  EXPECT_EQ(w->uploadBtn->text(), "Enter Bootloader && Upload");
  EXPECT_TRUE(w->logView->isReadOnly());
  EXPECT_TRUE(w->logView->toPlainText().isEmpty());
  EXPECT_EQ(w->uf2Label->text(), "2 - Select a .UF2 Firmware File: No UF2 selected");
  EXPECT_FALSE(w->uploadBtn->isEnabled());
  // The rows stand in the order of the steps.
  w->layout()->activate();
  EXPECT_LT(w->deviceBox->y(), w->versionLabel->y());
  EXPECT_LT(w->versionLabel->y(), w->uf2Label->y());
  EXPECT_LT(w->uf2Label->y(), w->uploadBtn->y());
  EXPECT_LT(w->uploadBtn->y(), w->logView->y());
}

TEST_F(Window, StartupWithNoPortsOpensNothing) {
  auto w = make_window();
  EXPECT_FALSE(w->startup_failed());
  EXPECT_THAT(entries(*w), ElementsAre(QString::fromUtf8("\u2014 no serial devices found \u2014")));
  EXPECT_EQ(w->current_port_path(), std::nullopt);
  EXPECT_EQ(w->versionLabel->text(), QString::fromUtf8("Device firmware: \u2014"));
  QTest::qWait(120);
  EXPECT_TRUE(opens().empty());
}

TEST_F(Window, StartupPutsLikelyPortsFirstAndReadsTheFirstTwice) {
  serial.listing = {plain_port("/dev/ttyS0"), usb_port("/dev/ttyACM3", 0x2E8A, 0x7A31, "OV", "W"),
                    usb_port("/dev/ttyUSB0", 0x0403, 0x6001, "FTDI", "FT232R")};
  answer_version("/dev/ttyACM3", "1.2.3");
  auto w = make_window();
  EXPECT_EQ(w->deviceBox->currentIndex(), 0);
  EXPECT_EQ(w->current_port_path(), QString("/dev/ttyACM3"));
  EXPECT_EQ(w->versionLabel->text(), "Device firmware: 1.2.3");
  EXPECT_THAT(opens(), ElementsAre("open /dev/ttyACM3 115200 0.35"));
  EXPECT_EQ(w->ports().size(), 3u);
  EXPECT_EQ(w->ports().front().device, "/dev/ttyACM3");

  // Once the event loop runs, the delayed read comes once.
  QTRY_COMPARE_WITH_TIMEOUT(opens().size(), std::size_t(2), 2000);
  QTest::qWait(100);
  EXPECT_EQ(opens().size(), 2u);
  EXPECT_EQ(opens().back(), "open /dev/ttyACM3 115200 0.35");
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(Window, SilentPortShowsUnknownAndLogsNothing) {
  serial.listing = {plain_port("/dev/ttyS0")};
  auto w = make_window();
  EXPECT_EQ(w->versionLabel->text(), "Device firmware: (unknown)");
  EXPECT_TRUE(w->logView->toPlainText().isEmpty());
}

TEST_F(Window, RefreshRebuildsTheListAndReadsOnceWithoutDelayedRead) {
  serial.listing = {plain_port("/dev/ttyS0")};
  auto w = make_window();
  QTest::qWait(100);  // let the start-up timer pass
  serial.events.clear();

  serial.listing = {plain_port("/dev/ttyS1"), usb_port("/dev/ttyACM0", 0x2E8A, 0x000A, "RPi", "P")};
  answer_version("/dev/ttyACM0", "2.0");
  QSignalSpy changes(w->deviceBox, &QComboBox::currentIndexChanged);
  QTest::mouseClick(w->refreshBtn, Qt::LeftButton);
  // Cleared (index none), then the first new entry became current.
  EXPECT_THAT(changes.size(), 2);
  EXPECT_EQ(changes.at(0).at(0).toInt(), -1);
  EXPECT_EQ(changes.at(1).at(0).toInt(), 0);
  EXPECT_THAT(entries(*w), ElementsAre(QString::fromUtf8("/dev/ttyACM0 \u2014 Raspberry Pi Pico"),
                                       QString::fromUtf8("/dev/ttyS1 \u2014 Serial device")));
  EXPECT_EQ(w->versionLabel->text(), "Device firmware: 2.0");
  EXPECT_THAT(opens(), ElementsAre("open /dev/ttyACM0 115200 0.35"));
  QTest::qWait(120);
  EXPECT_EQ(opens().size(), 1u) << "Refresh schedules no delayed read";
}

TEST_F(Window, RefreshToNoPortsShowsPlaceholder) {
  serial.listing = {plain_port("/dev/ttyS0")};
  auto w = make_window();
  serial.listing.clear();
  QTest::mouseClick(w->refreshBtn, Qt::LeftButton);
  EXPECT_THAT(entries(*w), ElementsAre(QString::fromUtf8("\u2014 no serial devices found \u2014")));
  EXPECT_EQ(w->versionLabel->text(), QString::fromUtf8("Device firmware: \u2014"));
  EXPECT_TRUE(w->ports().empty());
}

TEST_F(Window, ChoosingAnotherEntryReadsThatPort) {
  serial.listing = {usb_port("/dev/ttyACM0", 0x2E8A, 0x000A, "", ""), plain_port("/dev/ttyS0"),
                    usb_port("/dev/ttyACM1", 0x2E8A, 0x0005, "", "")};
  answer_version("/dev/ttyACM1", "3.1.4");
  auto w = make_window();
  serial.events.clear();
  w->deviceBox->setCurrentIndex(1);
  EXPECT_EQ(w->versionLabel->text(), "Device firmware: 3.1.4");
  EXPECT_THAT(opens(), ElementsAre("open /dev/ttyACM1 115200 0.35"));
  EXPECT_TRUE(w->logView->toPlainText().isEmpty()) << "version reads stay out of the log";
}

TEST_F(Window, TooltipsOnlyForPortsWithUsbIdentity) {
  serial.listing = {usb_port("/dev/ttyUSB0", 0x0403, 0x6001, "FTDI", "FT232R"),
                    usb_port("/dev/ttyUSB1", 0x10C4, 0xEA60, "", ""), plain_port("/dev/ttyS0")};
  auto w = make_window();
  const auto tip = [&](const char* device) {
    return w->deviceBox->itemData(w->deviceBox->findData(QString(device)), Qt::ToolTipRole);
  };
  EXPECT_EQ(tip("/dev/ttyUSB0").toString(),
            QString::fromUtf8("/dev/ttyUSB0  [VID:PID 0403:6001]  FT232R \u2014 FTDI"));
  EXPECT_EQ(tip("/dev/ttyUSB1").toString(),
            QString::fromUtf8("/dev/ttyUSB1  [VID:PID 10C4:EA60]   \u2014 "));
  ASSERT_NE(w->deviceBox->findData(QString("/dev/ttyS0")), -1);
  EXPECT_FALSE(tip("/dev/ttyS0").isValid());
}

TEST_F(Window, DeviceStringsWithMarkupAreShownLiterally) {
  serial.listing = {usb_port("/dev/ttyUSB0", 0x0403, 0x6001, "<b>Evil</b>", "<img src=x>")};
  auto w = make_window();
  const QString tip = w->deviceBox->itemData(0, Qt::ToolTipRole).toString();
  EXPECT_EQ(shown_text(tip),
            QString::fromUtf8("/dev/ttyUSB0  [VID:PID 0403:6001]  <img src=x> \u2014 <b>Evil</b>"));
}

TEST_F(Window, PickingAFileEnablesUploadAndCancelKeepsTheChoice) {
  auto w = make_window();
  dialogs.files = {std::nullopt};
  QTest::mouseClick(w->pickBtn, Qt::LeftButton);
  EXPECT_FALSE(w->uploadBtn->isEnabled());
  EXPECT_EQ(w->uf2_path(), std::nullopt);
  ASSERT_EQ(dialogs.file_captions.size(), 1u);
  EXPECT_EQ(dialogs.file_captions[0], "Choose UF2 file");
  EXPECT_EQ(dialogs.file_filters[0], "UF2 files (*.uf2)");
  EXPECT_EQ(dialogs.file_parents[0], w.get());

  dialogs.files = {QStringLiteral("/home/me/fw/wheel-1.3.uf2"), std::nullopt};
  QTest::mouseClick(w->pickBtn, Qt::LeftButton);
  EXPECT_TRUE(w->uploadBtn->isEnabled());
  EXPECT_EQ(w->uf2Label->text(), "2 - You Have Selected: wheel-1.3.uf2");
  EXPECT_EQ(w->uf2Label->toolTip(), QDir::toNativeSeparators("/home/me/fw/wheel-1.3.uf2"));

  QTest::mouseClick(w->pickBtn, Qt::LeftButton);  // cancelled
  EXPECT_TRUE(w->uploadBtn->isEnabled());
  EXPECT_EQ(w->uf2_path(), QString("/home/me/fw/wheel-1.3.uf2"));
  EXPECT_EQ(w->uf2Label->text(), "2 - You Have Selected: wheel-1.3.uf2");
}

TEST_F(Window, FileNameWithMarkupIsShownLiterally) {
  auto w = make_window();
  const QString path = QStringLiteral("/tmp/<b>bold<b> & <img src=x>.uf2");
  dialogs.files = {path};
  QTest::mouseClick(w->pickBtn, Qt::LeftButton);
  EXPECT_EQ(w->uf2Label->textFormat(), Qt::PlainText);
  EXPECT_EQ(w->uf2Label->text(), "2 - You Have Selected: <b>bold<b> & <img src=x>.uf2");
  EXPECT_EQ(shown_text(w->uf2Label->toolTip()), path);
}

TEST_F(Window, LogAppendsPlainLinesInOrder) {
  auto w = make_window();
  w->log(QStringLiteral("first <b>line</b>"));
  w->log(QStringLiteral("second & last"));
  EXPECT_EQ(w->logView->toPlainText(), "first <b>line</b>\nsecond & last");
}

TEST_F(Window, EnumerationFailureAtStartupIsReported) {
  serial.list_error = SerialError("could not list the serial ports: Permission denied", 13);
  auto w = make_window();
  EXPECT_TRUE(w->startup_failed());
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].kind, "critical");
  EXPECT_EQ(dialogs.shown[0].title, "Serial ports unavailable");
  EXPECT_EQ(dialogs.shown[0].text,
            "Could not list the serial ports: could not list the serial ports: Permission denied");
  EXPECT_EQ(dialogs.shown[0].parent, w.get());
}

TEST_F(Window, EnumerationFailureOnRefreshLeavesAUsableWindow) {
  serial.listing = {plain_port("/dev/ttyS0")};
  auto w = make_window();
  serial.list_error = SerialError("could not list the serial ports: boom");
  QTest::mouseClick(w->refreshBtn, Qt::LeftButton);
  EXPECT_THAT(dialogs.titles(), ElementsAre("Serial ports unavailable"));
  EXPECT_THAT(entries(*w), ElementsAre(QString::fromUtf8("\u2014 no serial devices found \u2014")));
  EXPECT_TRUE(w->ports().empty());
  EXPECT_EQ(w->versionLabel->text(), QString::fromUtf8("Device firmware: \u2014"));

  serial.list_error.reset();
  QTest::mouseClick(w->refreshBtn, Qt::LeftButton);
  EXPECT_EQ(w->ports().size(), 1u);
}

TEST(Resources, IconIsFoundWhereverTheProgramStarts) {
  const QString cwd = QDir::currentPath();
  QDir::setCurrent(QDir::rootPath());
  const QIcon icon(resource_path(QStringLiteral("assets/favicon.ico")));
  QDir::setCurrent(cwd);
  EXPECT_FALSE(icon.isNull());
  EXPECT_THAT(icon.availableSizes(), ::testing::IsSupersetOf({QSize(16, 16), QSize(32, 32),
                                                              QSize(48, 48), QSize(256, 256)}));
}

TEST(Resources, MissingResourceGivesAnEmptyIconNotAnError) {
  const QIcon icon(resource_path(QStringLiteral("assets/missing.ico")));
  EXPECT_TRUE(icon.availableSizes().isEmpty());
  EXPECT_TRUE(icon.pixmap(32).isNull());
}

}  // namespace
}  // namespace ovu
