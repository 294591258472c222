#pragma once

#include <QString>
#include <optional>

#include "ui/dialogs.h"

namespace ovu::bench {

// Answers every question with Yes, hands out one chosen file, and keeps the
// title of the last message box; no box ever opens.
class BenchDialogs : public Dialogs {
 public:
  std::optional<QString> file;
  QString last_title;
  int questions = 0;

  std::optional<QString> open_file(QWidget*, const QString&, const QString&,
                                   const QString&) override {
    return file;
  }
  std::optional<QString> save_file(QWidget*, const QString&, const QString&,
                                   const QString&) override {
    return std::nullopt;
  }
  void message(QWidget*, Kind, const QString& title, const QString&) override {
    last_title = title;
  }
  bool ask(QWidget*, const QString&, const QString&, Qt::TextFormat, bool) override {
    ++questions;
    return true;
  }
  std::optional<int> choose(QWidget*, const QString&, const QString&,
                            const QStringList& items) override {
    return items.isEmpty() ? std::nullopt : std::optional(0);
  }
};

}  // namespace ovu::bench
