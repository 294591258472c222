// The real message boxes behind the dialogs seam: which answer Enter, Escape
// and closing the box give, and that outside text is never read as markup.
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include "support/qt_printers.h"
#include "ui/dialogs.h"

namespace ovu {
namespace {

// Acts on the modal box once it is open, then lets the test read the result.
void when_open(std::function<void(QMessageBox*)> act) {
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      act(box);
    }
  });
  timer->start(10);
}

struct KeyCase {
  const char* name;
  bool yes_is_default;
  std::function<void(QMessageBox*)> act;
  bool answer;
};

TEST(RealDialogs, AnswersToTheQuestionBox) {
  QWidget parent;
  const std::vector<KeyCase> cases = {
      {"enter_takes_yes_default", true, [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Return); },
       true},
      {"enter_takes_no_default", false, [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Return); },
       false},
      {"escape_is_no", true, [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); }, false},
      {"closing_is_no", true, [](QMessageBox* b) { b->close(); }, false},
      {"clicking_no", true, [](QMessageBox* b) { b->button(QMessageBox::No)->click(); }, false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    QMessageBox* seen = nullptr;
    when_open([&](QMessageBox* box) {
      seen = box;
      EXPECT_EQ(box->parentWidget(), &parent);
      EXPECT_EQ(box->windowTitle(), "Confirm update");
      c.act(box);
    });
    EXPECT_EQ(system_dialogs().ask(&parent, "Confirm update", "<p>Sure?</p>", Qt::RichText,
                                   c.yes_is_default),
              c.answer);
    EXPECT_NE(seen, nullptr);
  }
}

TEST(RealDialogs, MessagesShowTheirTextLiterally) {
  QWidget parent;
  QString shown;
  Qt::TextFormat format = Qt::AutoText;
  when_open([&](QMessageBox* box) {
    shown = box->text();
    format = box->textFormat();
    box->button(QMessageBox::Ok)->click();
  });
  system_dialogs().message(&parent, Dialogs::Kind::Critical, "Copy failed",
                           "Failed to copy UF2: <b>x</b>.uf2: No space left on device");
  EXPECT_EQ(shown, "Failed to copy UF2: <b>x</b>.uf2: No space left on device");
  EXPECT_EQ(format, Qt::PlainText);
}

}  // namespace
}  // namespace ovu
