#pragma once

#include <QPointer>
#include <QWidget>
#include <initializer_list>
#include <vector>

namespace ovu {

// The controls that must stay still while an update runs, listed once. A
// hold disables them and gives each its own state back when it ends; while
// one is held the window refuses to close.
class ControlLock {
 public:
  explicit ControlLock(std::initializer_list<QWidget*> controls)
      : controls_(controls.begin(), controls.end()) {}

  class [[nodiscard]] Hold {
   public:
    explicit Hold(ControlLock& lock) : lock_(lock) {
      for (QWidget* control : lock_.controls_) {
        enabled_.push_back(control->isEnabled());
        control->setEnabled(false);
      }
      lock_.held_ = true;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      lock_.held_ = false;
      for (std::size_t i = 0; i < lock_.controls_.size(); ++i) {
        if (lock_.controls_[i]) {
          lock_.controls_[i]->setEnabled(enabled_[i]);
        }
      }
    }

   private:
    ControlLock& lock_;
    std::vector<bool> enabled_;
  };

  Hold hold() { return Hold(*this); }
  bool held() const { return held_; }

 private:
  std::vector<QPointer<QWidget>> controls_;
  bool held_ = false;
};

}  // namespace ovu
