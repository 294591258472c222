#pragma once

// The window's controls, found as a person's tools find them: by object name.

#include <gtest/gtest.h>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QWidget>

namespace ovu::testing {

template <typename T>
T* widget(const QWidget& window, const char* name) {
  T* found = window.findChild<T*>(QString::fromLatin1(name));
  if (found == nullptr) {
    ADD_FAILURE() << "the window has no " << name;
  }
  return found;
}

inline QComboBox* device_box(const QWidget& w) {
  return widget<QComboBox>(w, "deviceBox");
}
inline QPushButton* refresh_btn(const QWidget& w) {
  return widget<QPushButton>(w, "refreshBtn");
}
inline QLabel* version_label(const QWidget& w) {
  return widget<QLabel>(w, "versionLabel");
}
inline QLabel* uf2_label(const QWidget& w) {
  return widget<QLabel>(w, "uf2Label");
}
inline QPushButton* pick_btn(const QWidget& w) {
  return widget<QPushButton>(w, "pickBtn");
}
inline QPushButton* upload_btn(const QWidget& w) {
  return widget<QPushButton>(w, "uploadBtn");
}
inline QTextEdit* log_view(const QWidget& w) {
  return widget<QTextEdit>(w, "logView");
}
inline QProgressBar* progress_bar(const QWidget& w) {
  return widget<QProgressBar>(w, "updateProgress");
}

}  // namespace ovu::testing
