#pragma once

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace ovu {

// Runs a blocking call on a thread of its own while the calling (user
// interface) thread waits in a local event loop, so the window keeps
// painting and answering the desktop. Returns the call's result or rethrows
// its exception. Anything the call posts to `context` meanwhile (queued
// reports) is handled before this returns, in the order it was posted.
//
// While it waits, handlers of the window can run: the caller must keep them
// from starting a second blocking call (see Updater).
template <typename Fn>
auto run_off_thread(QObject* context, Fn&& fn) -> std::invoke_result_t<Fn&> {
  using Result = std::invoke_result_t<Fn&>;
  QEventLoop loop;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  std::thread worker([&] {
    try {
      if constexpr (std::is_void_v<Result>) {
        fn();
      } else {
        result.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
    // Posted after every report the call made, so it is handled after them.
    QMetaObject::invokeMethod(
        context, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  if (error) {
    std::rethrow_exception(error);
  }
  if constexpr (!std::is_void_v<Result>) {
    return std::move(*result);
  }
}

}  // namespace ovu
