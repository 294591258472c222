#pragma once

#include <QObject>
#include <QPalette>
#include <QString>

class QAction;
class QApplication;
class QSettings;
class QWidget;

namespace ovu {

// Night mode keeps dark-adapted eyes dark at the telescope: dim red on
// black, nothing green or blue. No colour it paints has a green or blue
// component above this.
inline constexpr int NIGHT_GREEN_BLUE_MAX = 24;

// Where the choice is remembered, in the program's settings.
inline constexpr const char* NIGHT_MODE_KEY = "ui/night_mode";

// Every role of every group in reds on black.
QPalette night_palette();

// What the palette alone cannot reach: the style's own light edges on
// buttons, fields, scroll bars and the progress bar.
QString night_style_sheet();

// Puts the whole application (windows, message boxes, the file dialog) into
// night mode or back to how it looked before. While on, dialogs are Qt's own
// widgets, since a native file dialog keeps the desktop's colours.
void apply_night_mode(QApplication& app, bool on);

// The window's "Night Mode" toggle: a checkable action with Ctrl+Shift+N in
// the window's context menu, kept in `settings` under NIGHT_MODE_KEY.
class NightMode : public QObject {
  Q_OBJECT

 public:
  // Applies the remembered choice at once, so that whatever opens next,
  // even a box the window shows while it is built, opens in it.
  NightMode(QApplication& app, QSettings& settings, QObject* parent = nullptr);
  ~NightMode() override;

  // Puts the action on `window`: its context menu and its shortcut.
  void attach(QWidget& window);

  bool is_on() const { return _on; }
  void set_on(bool on);
  QAction* action() const { return _action; }

 signals:
  void toggled(bool on);

 private:
  QApplication& _app;
  QSettings& _settings;
  QAction* _action;
  bool _on = false;
};

}  // namespace ovu
