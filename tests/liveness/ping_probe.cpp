// Pings a program's window with _NET_WM_PING every 100 ms, as a window
// manager does to tell a hung program from a live one, and times the answers.
// The toolkit answers from its event loop, so a late answer means the
// window's thread was busy with something else for that long.
//
//   ovu_ping_probe [--title TEXT] [--pid PID] [--limit-ms 250] [--seconds N]
//                  [--interval-ms 100] [--find-timeout-s 30]
//                  [--root-mask structure|substructure]
//
// Runs until the window goes away (or N seconds), then prints the number of
// pings, the worst answer and how many were over the limit. Exit status: 0
// when every answer came within the limit, 1 when one did not (or a ping
// older than the limit was still unanswered when the window went away), 2
// when the window could not be found or does not answer pings at all.
#include <poll.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

double monotonic_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Options {
  std::string title;
  long pid = 0;
  double limit_ms = 250;
  double seconds = 0;  // 0: until the window goes away
  double interval_ms = 100;
  double find_timeout_s = 30;
  // Where the answers are caught: the toolkit sends them to the root window
  // with StructureNotify|SubstructureRedirect in the mask, for a window
  // manager (which holds SubstructureRedirect). With none on the display,
  // StructureNotify on the root receives them (SubstructureNotify does not);
  // the redirect mask would make this probe the window manager, and new
  // windows would wait for it to map them.
  std::uint32_t root_mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
};

[[noreturn]] void usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--title TEXT] [--pid PID] [--limit-ms MS] [--seconds N] "
               "[--interval-ms MS] [--find-timeout-s S] [--root-mask structure|substructure]\n",
               self);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      usage(argv[0]);
    }
    const std::string value = argv[++i];
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    const bool numeric = end && *end == '\0' && number >= 0;
    if (arg == "--title") {
      options.title = value;
    } else if (arg == "--root-mask" && value == "substructure") {
      options.root_mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    } else if (arg == "--root-mask" && value == "structure") {
      options.root_mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    } else if (!numeric) {
      usage(argv[0]);
    } else if (arg == "--pid") {
      options.pid = static_cast<long>(number);
    } else if (arg == "--limit-ms") {
      options.limit_ms = number;
    } else if (arg == "--seconds") {
      options.seconds = number;
    } else if (arg == "--interval-ms" && number > 0) {
      options.interval_ms = number;
    } else if (arg == "--find-timeout-s") {
      options.find_timeout_s = number;
    } else {
      usage(argv[0]);
    }
  }
  if (options.title.empty() && options.pid == 0) {
    usage(argv[0]);
  }
  return options;
}

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> own(T* reply) {
  return Reply<T>(reply, &std::free);
}

class Display {
 public:
  Display() : _conn(xcb_connect(nullptr, &_screen_number)) {
    if (xcb_connection_has_error(_conn)) {
      return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(_conn));
    for (int i = 0; i < _screen_number; ++i) {
      xcb_screen_next(&it);
    }
    _root = it.data->root;
  }
  ~Display() { xcb_disconnect(_conn); }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  bool ok() const { return xcb_connection_has_error(_conn) == 0; }
  xcb_connection_t* conn() const { return _conn; }
  xcb_window_t root() const { return _root; }

  xcb_atom_t atom(const char* name) {
    auto reply = own(xcb_intern_atom_reply(
        _conn, xcb_intern_atom(_conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // The property's bytes (of any type), absent when the window has none.
  std::optional<std::string> property(xcb_window_t window, xcb_atom_t name) {
    auto reply = own(xcb_get_property_reply(
        _conn, xcb_get_property(_conn, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
        nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) {
      return std::nullopt;
    }
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    return std::string(data, data + length);
  }

  std::vector<std::uint32_t> property32(xcb_window_t window, xcb_atom_t name) {
    std::vector<std::uint32_t> out;
    if (const auto bytes = property(window, name)) {
      out.resize(bytes->size() / 4);
      std::memcpy(out.data(), bytes->data(), out.size() * 4);
    }
    return out;
  }

  bool viewable(xcb_window_t window) {
    auto reply = own(
        xcb_get_window_attributes_reply(_conn, xcb_get_window_attributes(_conn, window), nullptr));
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
  }

  std::vector<xcb_window_t> children(xcb_window_t window) {
    auto reply = own(xcb_query_tree_reply(_conn, xcb_query_tree(_conn, window), nullptr));
    if (!reply) {
      return {};
    }
    const xcb_window_t* first = xcb_query_tree_children(reply.get());
    return {first, first + xcb_query_tree_children_length(reply.get())};
  }

 private:
  int _screen_number = 0;
  xcb_connection_t* _conn;
  xcb_window_t _root = XCB_WINDOW_NONE;
};

struct Atoms {
  xcb_atom_t wm_protocols, net_wm_ping, net_wm_name, net_wm_pid;
};

bool process_alive(long pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A viewable window with the title and/or process asked for. Top-level
// windows are the root's children with no window manager; under one they sit
// a level or two deeper, in its frames.
std::optional<xcb_window_t> find_window(Display& display, const Atoms& atoms,
                                        const Options& options, xcb_window_t parent, int depth) {
  for (const xcb_window_t window : display.children(parent)) {
    if (!display.viewable(window)) {
      continue;
    }
    auto title = display.property(window, atoms.net_wm_name);
    if (!title) {
      title = display.property(window, XCB_ATOM_WM_NAME);
    }
    const auto pid = display.property32(window, atoms.net_wm_pid);
    const bool title_ok = options.title.empty() || (title && *title == options.title);
    const bool pid_ok = options.pid == 0 || (!pid.empty() && pid[0] == options.pid);
    if (title_ok && pid_ok && (title || !pid.empty())) {
      return window;
    }
    if (depth > 1) {
      if (auto inner = find_window(display, atoms, options, window, depth - 1)) {
        return inner;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  Display display;
  if (!display.ok()) {
    std::fprintf(stderr, "probe: cannot open the display %s\n", std::getenv("DISPLAY"));
    return 2;
  }
  const Atoms atoms{display.atom("WM_PROTOCOLS"), display.atom("_NET_WM_PING"),
                    display.atom("_NET_WM_NAME"), display.atom("_NET_WM_PID")};

  // Wait for the window.
  const double look_from = monotonic_s();
  std::optional<xcb_window_t> found;
  while (!(found = find_window(display, atoms, options, display.root(), 3))) {
    if (options.pid && !process_alive(options.pid)) {
      std::fprintf(stderr, "probe: process %ld ended before its window appeared\n", options.pid);
      return 2;
    }
    if (monotonic_s() - look_from > options.find_timeout_s) {
      std::fprintf(stderr, "probe: no window titled \"%s\" (pid %ld) within %.0f s\n",
                   options.title.c_str(), options.pid, options.find_timeout_s);
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const xcb_window_t window = *found;
  const auto protocols = display.property32(window, atoms.wm_protocols);
  if (std::find(protocols.begin(), protocols.end(), atoms.net_wm_ping) == protocols.end()) {
    std::fprintf(stderr, "probe: window 0x%x does not list _NET_WM_PING in WM_PROTOCOLS\n", window);
    return 2;
  }

  xcb_connection_t* conn = display.conn();
  // The window's own StructureNotify tells when it is destroyed.
  const std::uint32_t window_mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(conn, window, XCB_CW_EVENT_MASK, &window_mask);
  xcb_change_window_attributes(conn, display.root(), XCB_CW_EVENT_MASK, &options.root_mask);
  xcb_flush(conn);
  const char* mask_name = options.root_mask == XCB_EVENT_MASK_STRUCTURE_NOTIFY
                              ? "StructureNotify"
                              : "SubstructureNotify";
  std::printf(
      "probe: t=%.2f window 0x%x found after %.1f s; pinging every %.0f ms, answers "
      "caught on the root with %s\n",
      monotonic_s(), window, monotonic_s() - look_from, options.interval_ms, mask_name);
  std::fflush(stdout);

  const double interval = options.interval_ms / 1000;
  const double limit = options.limit_ms / 1000;
  const double start = monotonic_s();
  double next_ping = start;
  std::uint32_t next_stamp = 1;
  std::map<std::uint32_t, double> waiting;  // stamp -> when sent
  int sent = 0, answered = 0, late = 0;
  double worst = 0;
  std::string ended_by;
  // Late answers come in a burst when the window wakes up: one line a burst.
  struct Burst {
    int count = 0;
    double oldest = 0;
    double last_at = 0;
  } burst;
  const auto report_burst = [&] {
    if (burst.count > 0) {
      std::printf("probe: t=%.2f %d late answer(s), the oldest after %.0f ms\n", burst.last_at,
                  burst.count, burst.oldest * 1000);
      std::fflush(stdout);
    }
    burst = {};
  };

  const auto handle = [&](xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == 0) {
      const auto* error = reinterpret_cast<xcb_generic_error_t*>(event);
      if (error->error_code == XCB_WINDOW) {
        ended_by = "the window no longer exists";
      }
    } else if (type == XCB_DESTROY_NOTIFY) {
      if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window) {
        ended_by = "the window was destroyed";
      }
    } else if (type == XCB_CLIENT_MESSAGE) {
      const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
      if (message->format == 32 && message->type == atoms.wm_protocols &&
          message->data.data32[0] == atoms.net_wm_ping && message->data.data32[2] == window) {
        const auto it = waiting.find(message->data.data32[1]);
        if (it != waiting.end()) {
          const double took = monotonic_s() - it->second;
          waiting.erase(it);
          ++answered;
          worst = std::max(worst, took);
          if (took > limit) {
            ++late;
            ++burst.count;
            burst.oldest = std::max(burst.oldest, took);
            burst.last_at = monotonic_s();
          }
        }
      }
    }
  };

  while (ended_by.empty()) {
    const double now = monotonic_s();
    if (options.seconds > 0 && now - start >= options.seconds) {
      ended_by = "the time bound was reached";
      break;
    }
    if (now >= next_ping) {
      xcb_client_message_event_t ping{};
      ping.response_type = XCB_CLIENT_MESSAGE;
      ping.format = 32;
      ping.window = window;
      ping.type = atoms.wm_protocols;
      ping.data.data32[0] = atoms.net_wm_ping;
      ping.data.data32[1] = next_stamp;  // a serial: matches each answer to its ping
      ping.data.data32[2] = window;
      // An empty mask delivers it to the client that made the window.
      xcb_send_event(conn, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char*>(&ping));
      xcb_flush(conn);
      waiting[next_stamp++] = now;
      ++sent;
      next_ping = std::max(next_ping + interval, now);
    }
    pollfd fd{xcb_get_file_descriptor(conn), POLLIN, 0};
    const int wait_ms =
        std::max(0, static_cast<int>(std::ceil((next_ping - monotonic_s()) * 1000)));
    ::poll(&fd, 1, wait_ms);
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
      handle(event);
      std::free(event);
    }
    if (burst.count > 0 && monotonic_s() - burst.last_at > 0.05) {
      report_burst();
    }
    if (xcb_connection_has_error(conn)) {
      ended_by = "the X connection was lost";
    } else if (ended_by.empty() && options.pid && !process_alive(options.pid)) {
      ended_by = "the process ended";
    }
  }

  report_burst();
  // Pings still open: one already older than the limit is a late answer;
  // a younger one only met the window's end.
  const double end = monotonic_s();
  int unanswered_late = 0, unanswered_young = 0;
  for (const auto& [stamp, sent_at] : waiting) {
    const double age = end - sent_at;
    if (age > limit) {
      ++unanswered_late;
      worst = std::max(worst, age);
    } else {
      ++unanswered_young;
    }
  }
  std::printf("probe: t=%.2f stopped: %s after %.1f s\n", end, ended_by.c_str(), end - start);
  std::printf(
      "probe: %d pings, %d answered, %d over the %.0f ms limit, %d unanswered past the limit, "
      "%d sent just before the end without answer (not counted)\n",
      sent, answered, late, options.limit_ms, unanswered_late, unanswered_young);
  std::printf("worst ping answer: %.0f ms over %d pings\n", worst * 1000, sent);
  if (answered == 0 && sent > 0) {
    std::printf("probe: no ping was ever answered (is the root mask right?)\n");
    return 2;
  }
  return late + unanswered_late > 0 ? 1 : 0;
}
