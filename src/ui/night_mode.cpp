#include "ui/night_mode.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QSettings>
#include <QStyle>
#include <QWidget>
#include <optional>
#include <string_view>
#include <utility>

#include "ui/night_style.h"

namespace ovu {
namespace {

// Every red the night look paints, as its level of red on black: the
// palette and the style sheet are both made from these.
constexpr int BLACK = 0x00;
constexpr int GROUND = 0x0a;  // windows, menus, scroll bar tracks
constexpr int TEXT = 0xb0;
constexpr int TEXT_DISABLED = 0x60;
constexpr int PLACEHOLDER = 0x70;
constexpr int PLACEHOLDER_DISABLED = 0x48;
constexpr int BRIGHT_TEXT = 0xe0;
constexpr int BRIGHT_TEXT_DISABLED = 0x70;
constexpr int BUTTON = 0x1a;
constexpr int BUTTON_DISABLED = 0x10;
constexpr int BUTTON_HOVER = 0x24;
constexpr int BUTTON_PRESSED = 0x38;
constexpr int LIGHT = 0x3a;
constexpr int LIGHT_DISABLED = 0x20;
constexpr int MIDLIGHT = 0x2a;
constexpr int MIDLIGHT_DISABLED = 0x18;
constexpr int MID = 0x20;
constexpr int MID_DISABLED = 0x14;
constexpr int DARK = 0x10;
constexpr int DARK_DISABLED = 0x0a;
// Selections: brighter text on a deeper red; the controls' edges share it.
constexpr int SELECTION = 0x4a;
constexpr int SELECTION_DISABLED = 0x24;
constexpr int SELECTED_TEXT = 0xd8;
constexpr int SELECTED_TEXT_DISABLED = 0x70;
constexpr int EDGE = SELECTION;
constexpr int EDGE_DISABLED = MIDLIGHT;
constexpr int FOCUS_EDGE = 0x80;
constexpr int FRAME = 0x30;  // around views, and the scroll bar's handle
constexpr int HANDLE_HOVER = 0x40;
constexpr int PROGRESS_CHUNK = 0x50;
constexpr int TOOLTIP = 0x10;
constexpr int LINK = 0xd0;
constexpr int LINK_DISABLED = 0x60;
constexpr int LINK_VISITED = 0x90;
constexpr int LINK_VISITED_DISABLED = 0x50;

constexpr QRgb red(int level) {
  return qRgb(level, 0, 0);
}

struct RoleShades {
  QPalette::ColorRole role;
  int normal;
  int disabled;
};
constexpr RoleShades PALETTE_SHADES[] = {
    {QPalette::Window, GROUND, GROUND},
    {QPalette::WindowText, TEXT, TEXT_DISABLED},
    {QPalette::Base, BLACK, GROUND},
    {QPalette::AlternateBase, GROUND, GROUND},
    {QPalette::Text, TEXT, TEXT_DISABLED},
    {QPalette::PlaceholderText, PLACEHOLDER, PLACEHOLDER_DISABLED},
    {QPalette::Button, BUTTON, BUTTON_DISABLED},
    {QPalette::ButtonText, TEXT, TEXT_DISABLED},
    {QPalette::BrightText, BRIGHT_TEXT, BRIGHT_TEXT_DISABLED},
    {QPalette::Light, LIGHT, LIGHT_DISABLED},
    {QPalette::Midlight, MIDLIGHT, MIDLIGHT_DISABLED},
    {QPalette::Mid, MID, MID_DISABLED},
    {QPalette::Dark, DARK, DARK_DISABLED},
    {QPalette::Shadow, BLACK, BLACK},
    {QPalette::Highlight, SELECTION, SELECTION_DISABLED},
    {QPalette::HighlightedText, SELECTED_TEXT, SELECTED_TEXT_DISABLED},
    {QPalette::ToolTipBase, TOOLTIP, TOOLTIP},
    {QPalette::ToolTipText, TEXT, TEXT_DISABLED},
    {QPalette::Link, LINK, LINK_DISABLED},
    {QPalette::LinkVisited, LINK_VISITED, LINK_VISITED_DISABLED},
};

// The names the style sheet below uses for the shades, as @name.
struct NamedShade {
  std::string_view name;
  int level;
};
constexpr NamedShade SHEET_SHADES[] = {
    {"black", BLACK},
    {"ground", GROUND},
    {"text", TEXT},
    {"text_disabled", TEXT_DISABLED},
    {"button", BUTTON},
    {"button_disabled", BUTTON_DISABLED},
    {"hover", BUTTON_HOVER},
    {"pressed", BUTTON_PRESSED},
    {"edge", EDGE},
    {"edge_disabled", EDGE_DISABLED},
    {"focus_edge", FOCUS_EDGE},
    {"selected_text", SELECTED_TEXT},
    {"frame", FRAME},
    {"handle_hover", HANDLE_HOVER},
    {"chunk", PROGRESS_CHUNK},
    {"tooltip", TOOLTIP},
};

// Fusion lights the edges of buttons, fields, scroll bars and the progress
// bar with a fixed translucent white, whatever the palette says; these
// controls are drawn from the sheet instead.
constexpr std::string_view SHEET = R"(
QPushButton, QToolButton, QComboBox {
  background-color: @button; color: @text;
  border: 1px solid @edge; border-radius: 3px; padding: 3px 10px;
}
QToolButton { padding: 2px; }
QPushButton:hover, QToolButton:hover, QComboBox:hover { background-color: @hover; }
QPushButton:pressed, QToolButton:pressed, QToolButton:checked { background-color: @pressed; }
QPushButton:focus, QToolButton:focus, QComboBox:focus, QPushButton:default { border-color: @focus_edge; }
QPushButton:disabled, QToolButton:disabled, QComboBox:disabled {
  background-color: @button_disabled; color: @text_disabled; border-color: @edge_disabled;
}
QComboBox QAbstractItemView {
  background-color: @black; color: @text; border: 1px solid @edge;
  selection-background-color: @edge; selection-color: @selected_text;
}
QLineEdit, QAbstractSpinBox {
  background-color: @black; color: @text;
  border: 1px solid @edge; border-radius: 3px; padding: 2px;
  selection-background-color: @edge; selection-color: @selected_text;
}
QLineEdit:disabled, QAbstractSpinBox:disabled { color: @text_disabled; border-color: @edge_disabled; }
QTextEdit, QAbstractItemView { border: 1px solid @frame; }
QProgressBar {
  background-color: @black; color: @text;
  border: 1px solid @edge; border-radius: 3px; text-align: center;
}
QProgressBar::chunk { background-color: @chunk; }
QScrollBar { background-color: @ground; border: none; }
QScrollBar:vertical { width: 14px; }
QScrollBar:horizontal { height: 14px; }
QScrollBar::handle {
  background-color: @frame; border: 1px solid @edge; border-radius: 3px;
}
QScrollBar::handle:vertical { min-height: 24px; }
QScrollBar::handle:horizontal { min-width: 24px; }
QScrollBar::handle:hover { background-color: @handle_hover; }
QScrollBar::add-line, QScrollBar::sub-line { border: none; background: none; width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QHeaderView::section {
  background-color: @button; color: @text; padding: 2px 6px;
  border: none; border-right: 1px solid @frame; border-bottom: 1px solid @frame;
}
QMenu { background-color: @ground; color: @text; border: 1px solid @edge; }
QMenu::item:selected { background-color: @edge; color: @selected_text; }
QMenu::item:disabled { color: @text_disabled; }
QToolTip { background-color: @tooltip; color: @text; border: 1px solid @edge; }
)";

// How the application looked before night mode, to go back to it.
struct DayLook {
  QPalette palette;
  QString style;
  QString style_sheet;
  bool no_native_dialogs;
};

// Night mode's state, kept with the application it paints (a child of it):
// the day look while night mode is on, and the pictures made red, which
// icons made in one night keep using in the next.
class NightState final : public QObject {
 public:
  explicit NightState(QApplication& app) : QObject(&app) {
    setObjectName(QStringLiteral("ovu-night-state"));
  }

  static NightState& of(QApplication& app) {
    auto* state =
        app.findChild<NightState*>(QStringLiteral("ovu-night-state"), Qt::FindDirectChildrenOnly);
    return state != nullptr ? *state : *new NightState(app);
  }

  std::optional<DayLook> day_look;
  NightCursor* cursor = nullptr;
  RedPixmaps pixmaps;
};

}  // namespace

QPalette night_palette() {
  QPalette p;
  for (const RoleShades& shades : PALETTE_SHADES) {
    p.setColor(QPalette::Active, shades.role, red(shades.normal));
    p.setColor(QPalette::Inactive, shades.role, red(shades.normal));
    p.setColor(QPalette::Disabled, shades.role, red(shades.disabled));
  }
  return p;
}

QString night_style_sheet() {
  QString out;
  std::size_t at = 0;
  for (std::size_t mark = SHEET.find('@'); mark != std::string_view::npos;
       mark = SHEET.find('@', at)) {
    out += QLatin1String(SHEET.substr(at, mark - at));
    std::size_t end = mark + 1;
    while (end < SHEET.size() && (SHEET[end] == '_' || (SHEET[end] >= 'a' && SHEET[end] <= 'z'))) {
      ++end;
    }
    const std::string_view name = SHEET.substr(mark + 1, end - mark - 1);
    int level = -1;
    for (const NamedShade& shade : SHEET_SHADES) {
      if (shade.name == name) {
        level = shade.level;
      }
    }
    Q_ASSERT(level >= 0);
    out += QStringLiteral("#%1").arg(red(level) & 0xffffff, 6, 16, QLatin1Char('0'));
    at = end;
  }
  out += QLatin1String(SHEET.substr(at));
  return out;
}

void apply_night_mode(QApplication& app, bool on) {
  NightState& state = NightState::of(app);
  if (on == state.day_look.has_value()) {
    return;
  }
  if (on) {
    state.day_look =
        DayLook{QApplication::palette(), QApplication::style()->name(), app.styleSheet(),
                QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs)};
    state.cursor = new NightCursor(&app);
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    QApplication::setStyle(new NightStyle(state.pixmaps));
    app.installEventFilter(state.cursor);
    QApplication::setPalette(night_palette());
    app.setStyleSheet(night_style_sheet());
  } else {
    const DayLook day = *std::exchange(state.day_look, std::nullopt);
    delete std::exchange(state.cursor, nullptr);
    app.setStyleSheet(day.style_sheet);
    QApplication::setStyle(day.style);
    QApplication::setPalette(day.palette);
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, day.no_native_dialogs);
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
