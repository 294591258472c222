// Night mode: the palette, the remembered choice, the ways to toggle it, and
// what the window and its dialogs really paint, pixel by pixel.
#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <functional>
#include <memory>

#include "support/fake_dialogs.h"
#include "support/fake_drive_platform.h"
#include "support/fake_serial.h"
#include "ui/dialogs.h"
#include "ui/night_mode.h"
#include "ui/updater.h"
#include "ui/widgets.h"

namespace ovu {
namespace {

using testing::FakeClock;
using testing::FakeDialogs;
using testing::FakeDrivePlatform;
using testing::FakeSerial;
using testing::log_view;
using testing::progress_bar;
using testing::version_label;

QApplication& app() {
  return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

// The brightest green and blue in a picture, and where the worst one is.
struct GreenBlue {
  int max = 0;
  QPoint at;
  QRgb colour = 0;
  int brightest_red = 0;
};

GreenBlue green_blue(const QImage& picture) {
  const QImage image = picture.convertToFormat(QImage::Format_RGB32);
  GreenBlue out;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const int worst = std::max(qGreen(line[x]), qBlue(line[x]));
      if (worst > out.max) {
        out = {worst, QPoint(x, y), line[x], out.brightest_red};
      }
      out.brightest_red = std::max(out.brightest_red, qRed(line[x]));
    }
  }
  return out;
}

std::string describe(const GreenBlue& seen) {
  return QStringLiteral("max green/blue %1 at (%2,%3), colour #%4, brightest red %5")
      .arg(seen.max)
      .arg(seen.at.x())
      .arg(seen.at.y())
      .arg(seen.colour & 0xffffff, 6, 16, QLatin1Char('0'))
      .arg(seen.brightest_red)
      .toStdString();
}

// Night mode is application-wide: every test leaves it off.
class Night : public ::testing::Test {
 protected:
  void TearDown() override { apply_night_mode(app(), false); }

  std::unique_ptr<QSettings> settings() const {
    return std::make_unique<QSettings>(dir.filePath(QStringLiteral("settings.ini")),
                                       QSettings::IniFormat);
  }
  std::unique_ptr<Updater> make_window() {
    return std::make_unique<Updater>(UpdaterServices{serial, drive, clock, dialogs});
  }

  QTemporaryDir dir;
  FakeClock clock;
  FakeSerial serial{clock};
  FakeDrivePlatform drive;
  FakeDialogs dialogs;
};

TEST(NightPalette, EveryRoleIsRedOnBlack) {
  struct Role {
    QPalette::ColorRole role;
    const char* name;
    bool text;  // drawn on one of the backgrounds, so it must be seen
  };
  const Role roles[] = {
      {QPalette::WindowText, "WindowText", true},
      {QPalette::Text, "Text", true},
      {QPalette::ButtonText, "ButtonText", true},
      {QPalette::HighlightedText, "HighlightedText", true},
      {QPalette::PlaceholderText, "PlaceholderText", true},
      {QPalette::ToolTipText, "ToolTipText", true},
      {QPalette::BrightText, "BrightText", true},
      {QPalette::Link, "Link", true},
      {QPalette::LinkVisited, "LinkVisited", true},
      {QPalette::Base, "Base", false},
      {QPalette::AlternateBase, "AlternateBase", false},
      {QPalette::Window, "Window", false},
      {QPalette::Button, "Button", false},
      {QPalette::Highlight, "Highlight", false},
      {QPalette::ToolTipBase, "ToolTipBase", false},
      {QPalette::Light, "Light", false},
      {QPalette::Midlight, "Midlight", false},
      {QPalette::Mid, "Mid", false},
      {QPalette::Dark, "Dark", false},
      {QPalette::Shadow, "Shadow", false},
  };
  const QPalette night = night_palette();
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    for (const Role& role : roles) {
      SCOPED_TRACE(::testing::Message() << role.name << " in group " << group);
      const QColor colour = night.color(group, role.role);
      EXPECT_LE(colour.green(), NIGHT_GREEN_BLUE_MAX);
      EXPECT_LE(colour.blue(), NIGHT_GREEN_BLUE_MAX);
      EXPECT_EQ(colour.alpha(), 255);
      if (role.text) {
        // Readable against the darkest backgrounds, yet dim.
        EXPECT_GE(colour.red(), group == QPalette::Disabled ? 0x40 : 0x70);
        EXPECT_LE(colour.red(), 0xe0);
      } else {
        EXPECT_LE(colour.red(), 0x50) << "backgrounds stay near black";
      }
    }
  }
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    SCOPED_TRACE(role);
    EXPECT_LT(night.color(QPalette::Disabled, role).red(),
              night.color(QPalette::Active, role).red() - 0x30)
        << "disabled text is a clearly darker red";
    EXPECT_LT(night.color(QPalette::Active, QPalette::PlaceholderText).red(),
              night.color(QPalette::Active, role).red());
  }
  // A selection is seen as one: its text stands out from its red ground, and
  // the ground from the field's black.
  EXPECT_GE(night.color(QPalette::Active, QPalette::HighlightedText).red() -
                night.color(QPalette::Active, QPalette::Highlight).red(),
            0x60);
  EXPECT_GE(night.color(QPalette::Active, QPalette::Highlight).red() -
                night.color(QPalette::Active, QPalette::Base).red(),
            0x30);
}

TEST_F(Night, ApplyingItPaintsTheApplicationAndTurningItOffGivesTheOldLookBack) {
  const QPalette day = QApplication::palette();
  const QString day_style = QApplication::style()->name();
  apply_night_mode(app(), true);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window),
            night_palette().color(QPalette::Window));
  EXPECT_EQ(QApplication::palette().color(QPalette::Disabled, QPalette::Text),
            night_palette().color(QPalette::Disabled, QPalette::Text));
  EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs))
      << "a native file dialog would keep the desktop's colours";
  apply_night_mode(app(), true);  // twice on is still on, and still goes back
  apply_night_mode(app(), false);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), day.color(QPalette::Window));
  EXPECT_EQ(QApplication::palette().color(QPalette::Text), day.color(QPalette::Text));
  EXPECT_EQ(QApplication::style()->name(), day_style);
  EXPECT_TRUE(app().styleSheet().isEmpty());
  EXPECT_FALSE(QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs));
}

TEST_F(Night, TheChoiceIsRememberedForTheNextRun) {
  {
    auto stored = settings();
    NightMode first(app(), *stored);
    EXPECT_FALSE(first.is_on()) << "off until chosen";
    EXPECT_FALSE(first.action()->isChecked());
    first.action()->trigger();
    EXPECT_TRUE(first.is_on());
  }
  apply_night_mode(app(), false);  // as a new run starts
  // The file itself, as the next run finds it.
  EXPECT_EQ(QSettings(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat)
                .value(QStringLiteral("ui/night_mode")),
            QVariant(true));
  {
    auto stored = settings();
    NightMode second(app(), *stored);
    EXPECT_TRUE(second.is_on());
    EXPECT_TRUE(second.action()->isChecked());
    // Applied at once, before any window exists.
    EXPECT_EQ(QApplication::palette().color(QPalette::Window),
              night_palette().color(QPalette::Window));
    second.action()->trigger();
  }
  auto stored = settings();
  NightMode third(app(), *stored);
  EXPECT_FALSE(third.is_on());
  EXPECT_NE(QApplication::palette().color(QPalette::Window),
            night_palette().color(QPalette::Window));
}

// Both ways a person toggles it, on the real window.
struct Toggle {
  const char* name;
  std::function<void(Updater&)> toggle;
};

void press_shortcut(Updater& window) {
  QTest::keyClick(&window, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
}

// Right-clicks a label of the window and hands the menu that opens to
// `use`, which closes it or picks from it.
void with_context_menu(Updater& window, const std::function<void(QMenu&)>& use) {
  bool opened = false;
  QTimer::singleShot(0, &window, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr) {
      return;
    }
    opened = true;
    use(*menu);
    if (menu->isVisible()) {
      menu->close();
    }
  });
  QLabel* label = version_label(window);
  const QPoint at = label->rect().center();
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, label->mapToGlobal(at));
  QApplication::sendEvent(label, &event);
  EXPECT_TRUE(opened) << "no context menu opened";
}

QAction* night_entry(const QMenu& menu) {
  for (QAction* action : menu.actions()) {
    if (action->text() == QStringLiteral("Night Mode")) {
      return action;
    }
  }
  ADD_FAILURE() << "the menu offers no \"Night Mode\"";
  return nullptr;
}

void pick_from_context_menu(Updater& window) {
  with_context_menu(window, [](QMenu& menu) {
    if (QAction* entry = night_entry(menu)) {
      EXPECT_TRUE(entry->isCheckable());
      QTest::mouseClick(&menu, Qt::LeftButton, {}, menu.actionGeometry(entry).center());
    }
  });
}

class NightToggle : public Night, public ::testing::WithParamInterface<Toggle> {};

TEST_P(NightToggle, TurnsItOnAndOffAndRemembersIt) {
  auto stored = settings();
  NightMode night(app(), *stored);
  auto window = make_window();
  night.attach(*window);
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

  for (const bool expected : {true, false, true}) {
    SCOPED_TRACE(expected ? "to on" : "to off");
    GetParam().toggle(*window);
    EXPECT_EQ(night.is_on(), expected);
    EXPECT_EQ(night.action()->isChecked(), expected);
    EXPECT_EQ(window->palette().color(QPalette::Window) == night_palette().color(QPalette::Window),
              expected);
    EXPECT_EQ(settings()->value(QStringLiteral("ui/night_mode")).toBool(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, NightToggle,
                         ::testing::Values(Toggle{"Shortcut", press_shortcut},
                                           Toggle{"ContextMenu", pick_from_context_menu}),
                         [](const auto& info) { return std::string(info.param.name); });

// The window as it looks mid-update: a full log with a selection in it, the
// progress bar, a device in the list, the upload button disabled.
class NightPicture : public Night {
 protected:
  void SetUp() override {
    serial.listing = {{"/dev/ttyACM0", 0x2E8A, 0x000A, "Raspberry Pi", "Pico", {}, {}}};
    window = make_window();
    for (int i = 0; i < 120; ++i) {
      window->log(QStringLiteral("Line %1: copying wheel-2.1.0.uf2 onto the RPI-RP2 drive").arg(i));
    }
    QTextCursor cursor = log_view(*window)->textCursor();
    cursor.movePosition(QTextCursor::StartOfBlock);
    cursor.movePosition(QTextCursor::Up, QTextCursor::KeepAnchor, 2);
    log_view(*window)->setTextCursor(cursor);
    QProgressBar* bar = progress_bar(*window);
    bar->setRange(0, 100);
    bar->setValue(40);
    bar->setFormat(QStringLiteral("Copying wheel-2.1.0.uf2: 40%"));
    bar->setVisible(true);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  QImage picture() const { return window->grab().toImage(); }

  std::unique_ptr<Updater> window;
};

TEST_F(NightPicture, NoPixelOfTheWindowIsGreenOrBlue) {
  const QImage day = picture();
  EXPECT_GT(green_blue(day).max, NIGHT_GREEN_BLUE_MAX) << "the check can see a day window";

  apply_night_mode(app(), true);
  const QImage night = picture();
  const GreenBlue seen = green_blue(night);
  EXPECT_LE(seen.max, NIGHT_GREEN_BLUE_MAX) << describe(seen);
  EXPECT_GE(seen.brightest_red, 0x90) << "the text is there to be read: " << describe(seen);
  std::printf("night window: %s\n", describe(seen).c_str());

  apply_night_mode(app(), false);
  EXPECT_EQ(picture(), day) << "turned off, the window looks as before";
}

// Runs `check` on the modal dialog that `open` opens, then closes it.
void inspect_modal(const std::function<void()>& open, const std::function<void(QDialog&)>& check) {
  bool seen = false;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) {
      ADD_FAILURE() << "no modal dialog opened";
      return;
    }
    seen = true;
    check(*dialog);
    dialog->reject();
  });
  open();
  EXPECT_TRUE(seen);
}

TEST_F(NightPicture, MessageBoxesAreRedOnBlackSignsAndAll) {
  apply_night_mode(app(), true);
  for (const auto kind :
       {Dialogs::Kind::Warning, Dialogs::Kind::Critical, Dialogs::Kind::Information}) {
    SCOPED_TRACE(static_cast<int>(kind));
    inspect_modal(
        [&] {
          system_dialogs().message(window.get(), kind, QStringLiteral("No UF2"),
                                   QStringLiteral("Select a .uf2 file first."));
        },
        [](QDialog& box) {
          const GreenBlue seen = green_blue(box.grab().toImage());
          EXPECT_LE(seen.max, NIGHT_GREEN_BLUE_MAX) << describe(seen);
          EXPECT_GE(seen.brightest_red, 0x90) << describe(seen);
        });
  }
}

TEST_F(NightPicture, TheContextMenuIsRedOnBlackWithItsTick) {
  auto stored = settings();
  NightMode night(app(), *stored);
  night.attach(*window);
  night.set_on(true);
  with_context_menu(*window, [](QMenu& menu) {
    QAction* entry = night_entry(menu);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->isChecked());
    menu.setActiveAction(entry);  // as under the mouse
    const GreenBlue seen = green_blue(menu.grab().toImage());
    EXPECT_LE(seen.max, NIGHT_GREEN_BLUE_MAX) << describe(seen);
    EXPECT_GE(seen.brightest_red, 0x90) << describe(seen);
  });
}

TEST_F(NightPicture, TheFileDialogIsQtsOwnAndRedOnBlack) {
  // Something to list: a folder and a firmware file, with their icons.
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("older")));
  QFile file(dir.filePath(QStringLiteral("wheel-2.1.0.uf2")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();

  apply_night_mode(app(), true);
  inspect_modal(
      [&] {
        QFileDialog::getOpenFileName(window.get(), QStringLiteral("Choose UF2 file"), dir.path(),
                                     QStringLiteral("UF2 files (*.uf2)"));
      },
      [](QDialog& dialog) {
        ASSERT_NE(qobject_cast<QFileDialog*>(&dialog), nullptr);
        auto* files = dialog.findChild<QListView*>(QStringLiteral("listView"));
        ASSERT_NE(files, nullptr) << "Qt's own dialog has its list of files";
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return files->model()->rowCount(files->rootIndex()) == 2; }));
        files->setCurrentIndex(files->model()->index(0, 0, files->rootIndex()));
        const GreenBlue seen = green_blue(dialog.grab().toImage());
        EXPECT_LE(seen.max, NIGHT_GREEN_BLUE_MAX) << describe(seen);
        EXPECT_GE(seen.brightest_red, 0x90) << describe(seen);
      });
}

}  // namespace
}  // namespace ovu
