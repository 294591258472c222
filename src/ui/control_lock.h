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
      : _controls(controls.begin(), controls.end()) {}

  class [[nodiscard]] Hold {
   public:
    explicit Hold(ControlLock& lock) : _lock(lock) {
      for (QWidget* control : _lock._controls) {
        _enabled.push_back(control->isEnabled());
        control->setEnabled(false);
      }
      _lock._held = true;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      _lock._held = false;
      for (std::size_t i = 0; i < _lock._controls.size(); ++i) {
        if (_lock._controls[i]) {
          _lock._controls[i]->setEnabled(_enabled[i]);
        }
      }
    }

   private:
    ControlLock& _lock;
    std::vector<bool> _enabled;
  };

  Hold hold() { return Hold(*this); }
  bool held() const { return _held; }

 private:
  std::vector<QPointer<QWidget>> _controls;
  bool _held = false;
};

}  // namespace ovu
