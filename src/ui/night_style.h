#pragma once

// The drawing side of night mode: the style that turns every icon red, and
// the text cursor it draws itself. The colours come from the palette.

#include <QObject>
#include <QPixmap>
#include <QProxyStyle>
#include <QSet>

namespace ovu {

// Pictures turned red, each once: the results go to the pixmap cache, and
// a picture that is already a result is handed back as it is (icons pass
// through more than once: made red, then drawn).
class RedPixmaps {
 public:
  QPixmap red(const QPixmap& source);

 private:
  QSet<qint64> _made;
};

// Fusion, which honours the palette on every platform (the Windows and macOS
// styles draw some controls in the system's colours), with every icon it
// hands out or draws turned red through `pixmaps`: message box signs, the
// file dialog's folders and buttons. `pixmaps` outlives the style and the
// icons it makes.
class NightStyle final : public QProxyStyle {
 public:
  explicit NightStyle(RedPixmaps& pixmaps);

  QIcon standardIcon(StandardPixmap icon, const QStyleOption* option,
                     const QWidget* widget) const override;
  QPixmap standardPixmap(StandardPixmap pixmap, const QStyleOption* option,
                         const QWidget* widget) const override;
  QPixmap generatedIconPixmap(QIcon::Mode mode, const QPixmap& pixmap,
                              const QStyleOption* option) const override;
  void drawItemPixmap(QPainter* painter, const QRect& rect, int alignment,
                      const QPixmap& pixmap) const override;
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override;

 private:
  RedPixmaps& _pixmaps;
};

// The text cursor of line edits (the file dialog's name field), drawn after
// the field itself in the text's red; NightStyle draws none, since Qt draws
// it by inverting what is under it, which turns black into white. It does
// not blink. Installed as an event filter on the application.
class NightCursor final : public QObject {
 public:
  explicit NightCursor(QObject* parent) : QObject(parent) {}

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QObject* _painting = nullptr;
};

}  // namespace ovu
