#include "ui/night_mode.h"

#include <QAction>
#include <QApplication>
#include <QIconEngine>
#include <QImage>
#include <QKeySequence>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QProxyStyle>
#include <QSet>
#include <QSettings>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace ovu {
namespace {

constexpr QRgb red(int level) {
  return qRgb(level, 0, 0);
}

// Brightest red an icon gets: as bright as the text, no brighter.
constexpr int ICON_RED = 0xb0;

// A picture's shapes kept, its colours gone: each pixel becomes a red as
// bright as the pixel was, with dark tones lifted (a square root) so that a
// sign's red or blue ground stays visible under its white mark.
QPixmap reddened(const QPixmap& source) {
  static const std::array<int, 256> level = [] {
    std::array<int, 256> out{};
    for (int i = 0; i < 256; ++i) {
      out[i] = static_cast<int>(std::lround(std::sqrt(i / 255.0) * ICON_RED));
    }
    return out;
  }();
  QImage image = source.toImage().convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      line[x] = qRgba(level[qGray(line[x])], 0, 0, qAlpha(line[x]));
    }
  }
  QPixmap out = QPixmap::fromImage(image);
  out.setDevicePixelRatio(source.devicePixelRatio());
  return out;
}

// reddened() for icons, which are drawn again and again: kept in the
// pixmap cache.
QPixmap red_pixmap(const QPixmap& source) {
  // Icons pass through here more than once (an icon made red, then drawn):
  // a picture already turned red stays as it is.
  static QSet<qint64> made;
  if (source.isNull() || made.contains(source.cacheKey())) {
    return source;
  }
  if (made.size() > 4096) {
    made.clear();  // pictures come and go; a forgotten one is only made twice
  }
  const QString key = QStringLiteral("ovu-night-%1").arg(source.cacheKey());
  QPixmap out;
  if (!QPixmapCache::find(key, &out)) {
    out = reddened(source);
    QPixmapCache::insert(key, out);
  }
  made.insert(out.cacheKey());
  return out;
}

// An icon drawn through red_pixmap at every size and mode.
class RedIconEngine final : public QIconEngine {
 public:
  explicit RedIconEngine(QIcon source) : _source(std::move(source)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, ratio));
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return red_pixmap(_source.pixmap(size, mode, state));
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                       qreal scale) override {
    return red_pixmap(_source.pixmap(size, scale, mode, state));
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return _source.actualSize(size, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return _source.availableSizes(mode, state);
  }
  QIconEngine* clone() const override { return new RedIconEngine(_source); }
  QString key() const override { return QStringLiteral("ovu-night"); }

 private:
  QIcon _source;
};

QIcon red_icon(const QIcon& source) {
  return source.isNull() ? source : QIcon(new RedIconEngine(source));
}

// Draws `paint` into a transparent picture of `rect`, turns it red and puts
// it in place: for what the style paints in fixed colours of its own.
template <typename Paint>
void paint_red(QPainter* painter, const QRect& rect, Paint&& paint) {
  if (rect.isEmpty()) {
    return;
  }
  const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
  QPixmap picture(rect.size() * ratio);
  picture.setDevicePixelRatio(ratio);
  picture.fill(Qt::transparent);
  {
    QPainter off(&picture);
    off.translate(-rect.topLeft());
    paint(&off);
  }
  painter->drawPixmap(rect.topLeft(), reddened(picture));
}

// Fusion honours the palette on every platform (the Windows and macOS
// styles draw some controls in the system's colours); on top of it, every
// icon the style hands out or draws is turned red: message box signs, the
// file dialog's folders and buttons.
class NightStyle final : public QProxyStyle {
 public:
  NightStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

  QIcon standardIcon(StandardPixmap icon, const QStyleOption* option,
                     const QWidget* widget) const override {
    return red_icon(QProxyStyle::standardIcon(icon, option, widget));
  }
  QPixmap standardPixmap(StandardPixmap pixmap, const QStyleOption* option,
                         const QWidget* widget) const override {
    return red_pixmap(QProxyStyle::standardPixmap(pixmap, option, widget));
  }
  QPixmap generatedIconPixmap(QIcon::Mode mode, const QPixmap& pixmap,
                              const QStyleOption* option) const override {
    return red_pixmap(QProxyStyle::generatedIconPixmap(mode, pixmap, option));
  }
  void drawItemPixmap(QPainter* painter, const QRect& rect, int alignment,
                      const QPixmap& pixmap) const override {
    QProxyStyle::drawItemPixmap(painter, rect, alignment, red_pixmap(pixmap));
  }
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    // The text cursor is drawn by inverting what is under it, which turns
    // black into white; NightCursor draws a red one instead.
    if (metric == PM_TextCursorWidth) {
      return 0;
    }
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    switch (element) {
      case CE_ItemViewItem:
        // Views paint their items' icons themselves: file and folder icons
        // come from the desktop's theme, not from the style.
        if (const auto* item = qstyleoption_cast<const QStyleOptionViewItem*>(option);
            item != nullptr && !item->icon.isNull()) {
          QStyleOptionViewItem red_item(*item);
          red_item.icon = red_icon(item->icon);
          QProxyStyle::drawControl(element, &red_item, painter, widget);
          return;
        }
        break;
      case CE_Splitter:
      case CE_SizeGrip:
        // Grip dots in a fixed translucent white.
        paint_red(painter, option->rect,
                  [&](QPainter* off) { QProxyStyle::drawControl(element, option, off, widget); });
        return;
      default:
        break;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
  }
};

// The text cursor of line edits (the file dialog's name field), drawn
// after the field itself in the text's red. It does not blink.
class NightCursor final : public QObject {
 public:
  explicit NightCursor(QObject* parent) : QObject(parent) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint || watched == _painting) {
      return false;
    }
    auto* edit = qobject_cast<QLineEdit*>(watched);
    if (edit == nullptr || !edit->hasFocus() || edit->isReadOnly() || edit->hasSelectedText()) {
      return false;
    }
    _painting = edit;
    QCoreApplication::sendEvent(edit, event);
    _painting = nullptr;
    // Qt's cursor area reaches 5 pixels left of the cursor itself.
    const QRect around = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    QPainter painter(edit);
    painter.fillRect(QRect(around.left() + 5, around.top(), 1, around.height()),
                     edit->palette().color(QPalette::Text));
    return true;
  }

 private:
  QObject* _painting = nullptr;
};

// How the application looked before night mode, to go back to it.
struct DayLook {
  QPalette palette;
  QString style;
  QString style_sheet;
  bool no_native_dialogs;
  NightCursor* cursor;
};
std::optional<DayLook> day_look;

}  // namespace

QPalette night_palette() {
  QPalette p;
  const auto set = [&p](QPalette::ColorRole role, QRgb normal, QRgb disabled) {
    p.setColor(QPalette::Active, role, normal);
    p.setColor(QPalette::Inactive, role, normal);
    p.setColor(QPalette::Disabled, role, disabled);
  };
  set(QPalette::Window, red(0x0a), red(0x0a));
  set(QPalette::WindowText, red(0xb0), red(0x60));
  set(QPalette::Base, red(0x00), red(0x0a));
  set(QPalette::AlternateBase, red(0x0a), red(0x0a));
  set(QPalette::Text, red(0xb0), red(0x60));
  set(QPalette::PlaceholderText, red(0x70), red(0x48));
  set(QPalette::Button, red(0x1a), red(0x10));
  set(QPalette::ButtonText, red(0xb0), red(0x60));
  set(QPalette::BrightText, red(0xe0), red(0x70));
  set(QPalette::Light, red(0x3a), red(0x20));
  set(QPalette::Midlight, red(0x2a), red(0x18));
  set(QPalette::Mid, red(0x20), red(0x14));
  set(QPalette::Dark, red(0x10), red(0x0a));
  set(QPalette::Shadow, red(0x00), red(0x00));
  // Selections stay red on black too, brighter on a deeper red.
  set(QPalette::Highlight, red(0x4a), red(0x24));
  set(QPalette::HighlightedText, red(0xd8), red(0x70));
  set(QPalette::ToolTipBase, red(0x10), red(0x10));
  set(QPalette::ToolTipText, red(0xb0), red(0x60));
  set(QPalette::Link, red(0xd0), red(0x60));
  set(QPalette::LinkVisited, red(0x90), red(0x50));
  return p;
}

QString night_style_sheet() {
  // Fusion lights the edges of buttons, fields, scroll bars and the progress
  // bar with a fixed translucent white, whatever the palette says; these
  // controls are drawn from the sheet instead. Colours as in night_palette().
  return QStringLiteral(R"(
QPushButton, QToolButton, QComboBox {
  background-color: #1a0000; color: #b00000;
  border: 1px solid #4a0000; border-radius: 3px; padding: 3px 10px;
}
QToolButton { padding: 2px; }
QPushButton:hover, QToolButton:hover, QComboBox:hover { background-color: #240000; }
QPushButton:pressed, QToolButton:pressed, QToolButton:checked { background-color: #380000; }
QPushButton:focus, QToolButton:focus, QComboBox:focus, QPushButton:default { border-color: #800000; }
QPushButton:disabled, QToolButton:disabled, QComboBox:disabled {
  background-color: #100000; color: #600000; border-color: #2a0000;
}
QComboBox QAbstractItemView {
  background-color: #000000; color: #b00000; border: 1px solid #4a0000;
  selection-background-color: #4a0000; selection-color: #d80000;
}
QLineEdit, QAbstractSpinBox {
  background-color: #000000; color: #b00000;
  border: 1px solid #4a0000; border-radius: 3px; padding: 2px;
  selection-background-color: #4a0000; selection-color: #d80000;
}
QLineEdit:disabled, QAbstractSpinBox:disabled { color: #600000; border-color: #2a0000; }
QTextEdit, QAbstractItemView { border: 1px solid #300000; }
QProgressBar {
  background-color: #000000; color: #b00000;
  border: 1px solid #4a0000; border-radius: 3px; text-align: center;
}
QProgressBar::chunk { background-color: #500000; }
QScrollBar { background-color: #0a0000; border: none; }
QScrollBar:vertical { width: 14px; }
QScrollBar:horizontal { height: 14px; }
QScrollBar::handle {
  background-color: #300000; border: 1px solid #4a0000; border-radius: 3px;
}
QScrollBar::handle:vertical { min-height: 24px; }
QScrollBar::handle:horizontal { min-width: 24px; }
QScrollBar::handle:hover { background-color: #400000; }
QScrollBar::add-line, QScrollBar::sub-line { border: none; background: none; width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QHeaderView::section {
  background-color: #1a0000; color: #b00000; padding: 2px 6px;
  border: none; border-right: 1px solid #300000; border-bottom: 1px solid #300000;
}
QMenu { background-color: #0a0000; color: #b00000; border: 1px solid #4a0000; }
QMenu::item:selected { background-color: #4a0000; color: #d80000; }
QMenu::item:disabled { color: #600000; }
QToolTip { background-color: #100000; color: #b00000; border: 1px solid #4a0000; }
)");
}

void apply_night_mode(QApplication& app, bool on) {
  if (on == day_look.has_value()) {
    return;
  }
  if (on) {
    day_look = DayLook{QApplication::palette(), QApplication::style()->name(), app.styleSheet(),
                       QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs),
                       new NightCursor(&app)};
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    QApplication::setStyle(new NightStyle);
    app.installEventFilter(day_look->cursor);
    QApplication::setPalette(night_palette());
    app.setStyleSheet(night_style_sheet());
  } else {
    delete day_look->cursor;
    app.setStyleSheet(day_look->style_sheet);
    QApplication::setStyle(day_look->style);
    QApplication::setPalette(day_look->palette);
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, day_look->no_native_dialogs);
    day_look.reset();
  }
  // Qt hands the new palette to the widgets in posted events: deliver them
  // now, so that what is painted next is painted in the new colours.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::ApplicationPaletteChange);
}

NightMode::NightMode(QApplication& app, QSettings& settings, QObject* parent)
    : QObject(parent),
      _app(app),
      _settings(settings),
      _action(new QAction(QStringLiteral("Night Mode"), this)) {
  _action->setCheckable(true);
  _action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
  _action->setShortcutContext(Qt::WindowShortcut);
  _action->setToolTip(QStringLiteral("Dim red on black, for eyes adapted to the dark"));
  set_on(_settings.value(QString::fromLatin1(NIGHT_MODE_KEY), false).toBool());
  connect(_action, &QAction::toggled, this, &NightMode::set_on);
}

NightMode::~NightMode() = default;

void NightMode::attach(QWidget& window) {
  window.addAction(_action);
  // Right-clicking the window's labels and buttons offers its actions; the
  // log keeps a menu of its own.
  window.setContextMenuPolicy(Qt::ActionsContextMenu);
}

void NightMode::set_on(bool on) {
  const bool changed = on != _on;
  _on = on;
  apply_night_mode(_app, on);
  _action->setChecked(on);
  if (changed) {
    _settings.setValue(QString::fromLatin1(NIGHT_MODE_KEY), on);
    _settings.sync();
    emit toggled(on);
  }
}

}  // namespace ovu
