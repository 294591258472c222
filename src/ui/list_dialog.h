#pragma once

#include <QDialog>
#include <QStringList>
#include <optional>

class QDialogButtonBox;
class QLabel;
class QListWidget;

namespace ovu {

// A small modal choice from a list: arrow keys move, Enter or OK takes the
// entry, Escape or Cancel takes none. The first entry starts selected.
class ListDialog : public QDialog {
  Q_OBJECT

 public:
  ListDialog(QWidget* parent, const QString& title, const QString& label, const QStringList& items);

  // The entry taken; absent until then, and after Cancel.
  std::optional<int> chosen() const { return _chosen; }

 private:
  void take();

  QLabel* _label;
  QListWidget* _list;
  QDialogButtonBox* _buttons;
  std::optional<int> _chosen;
};

}  // namespace ovu
