#include "ui/night_style.h"

#include <QCoreApplication>
#include <QEvent>
#include <QIconEngine>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPixmapCache>
#include <QStyleFactory>
#include <QStyleOption>
#include <array>
#include <cmath>

namespace ovu {
namespace {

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

// An icon drawn through RedPixmaps at every size and mode.
class RedIconEngine final : public QIconEngine {
 public:
  RedIconEngine(QIcon source, RedPixmaps& pixmaps)
      : _source(std::move(source)), _pixmaps(pixmaps) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, ratio));
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return _pixmaps.red(_source.pixmap(size, mode, state));
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                       qreal scale) override {
    return _pixmaps.red(_source.pixmap(size, scale, mode, state));
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return _source.actualSize(size, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return _source.availableSizes(mode, state);
  }
  QIconEngine* clone() const override { return new RedIconEngine(_source, _pixmaps); }
  QString key() const override { return QStringLiteral("ovu-night"); }

 private:
  QIcon _source;
  RedPixmaps& _pixmaps;
};

QIcon red_icon(const QIcon& source, RedPixmaps& pixmaps) {
  return source.isNull() ? source : QIcon(new RedIconEngine(source, pixmaps));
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

}  // namespace

QPixmap RedPixmaps::red(const QPixmap& source) {
  if (source.isNull() || _made.contains(source.cacheKey())) {
    return source;
  }
  if (_made.size() > 4096) {
    _made.clear();  // pictures come and go; a forgotten one is only made twice
  }
  const QString key = QStringLiteral("ovu-night-%1").arg(source.cacheKey());
  QPixmap out;
  if (!QPixmapCache::find(key, &out)) {
    out = reddened(source);
    QPixmapCache::insert(key, out);
  }
  _made.insert(out.cacheKey());
  return out;
}

NightStyle::NightStyle(RedPixmaps& pixmaps)
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))), _pixmaps(pixmaps) {}

QIcon NightStyle::standardIcon(StandardPixmap icon, const QStyleOption* option,
                               const QWidget* widget) const {
  return red_icon(QProxyStyle::standardIcon(icon, option, widget), _pixmaps);
}

QPixmap NightStyle::standardPixmap(StandardPixmap pixmap, const QStyleOption* option,
                                   const QWidget* widget) const {
  return _pixmaps.red(QProxyStyle::standardPixmap(pixmap, option, widget));
}

QPixmap NightStyle::generatedIconPixmap(QIcon::Mode mode, const QPixmap& pixmap,
                                        const QStyleOption* option) const {
  return _pixmaps.red(QProxyStyle::generatedIconPixmap(mode, pixmap, option));
}

void NightStyle::drawItemPixmap(QPainter* painter, const QRect& rect, int alignment,
                                const QPixmap& pixmap) const {
  QProxyStyle::drawItemPixmap(painter, rect, alignment, _pixmaps.red(pixmap));
}

int NightStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                            const QWidget* widget) const {
  // The text cursor is drawn by inverting what is under it, which turns
  // black into white; NightCursor draws a red one instead.
  if (metric == PM_TextCursorWidth) {
    return 0;
  }
  return QProxyStyle::pixelMetric(metric, option, widget);
}

void NightStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
  switch (element) {
    case CE_ItemViewItem:
      // Views paint their items' icons themselves: file and folder icons
      // come from the desktop's theme, not from the style.
      if (const auto* item = qstyleoption_cast<const QStyleOptionViewItem*>(option);
          item != nullptr && !item->icon.isNull()) {
        QStyleOptionViewItem red_item(*item);
        red_item.icon = red_icon(item->icon, _pixmaps);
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

bool NightCursor::eventFilter(QObject* watched, QEvent* event) {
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

}  // namespace ovu
