// The one place that talks D-Bus (sd-bus): UDisks2 mounts the drive the way a
// desktop's file manager would, under /media/{user}, and keeps it.
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "drive/drive_mounter_linux.h"

namespace ovu::linux_mount {
namespace {

constexpr const char* SERVICE = "org.freedesktop.UDisks2";
// Each call waits at most this long: a drive that takes longer is not the
// bootloader's.
constexpr std::uint64_t CALL_TIMEOUT_US = 20'000'000;

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// sd_bus_error with its release, so that every return path frees it.
struct Error {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  ~Error() { sd_bus_error_free(&error); }
};

std::string errno_text(int negative_errno) {
  return std::strerror(-negative_errno);
}

// One line for the log: UDisks2 passes on mount(8)'s message, lines and all.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      c = ' ';
    }
  }
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

std::string failure_of(const Error& error, int r) {
  const std::string message =
      one_line(error.error.message ? std::string(error.error.message) : errno_text(r));
  if (sd_bus_error_has_name(&error.error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
      sd_bus_error_has_name(&error.error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    return "UDisks2 is not running (" + message + ")";
  }
  // Local failures (a timeout, a lost connection) come as System.Error.*.
  const char* name = error.error.name;
  if (!sd_bus_error_is_set(&error.error) ||
      (name != nullptr && std::strncmp(name, "System.Error.", 13) == 0)) {
    return "UDisks2 is not reachable: " + message;
  }
  return "UDisks2 refused: " + message;
}

// UDisks2's name for the block object of a node: its file name with every
// byte other than a letter or digit written as "_xx".
std::string block_object_of(const std::string& device) {
  const std::size_t slash = device.rfind('/');
  const std::string name = slash == std::string::npos ? device : device.substr(slash + 1);
  std::string path = "/org/freedesktop/UDisks2/block_devices/";
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      path.push_back(static_cast<char>(c));
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      path += {'_', hex[c >> 4], hex[c & 0xf]};
    }
  }
  return path;
}

// The block objects UDisks2 has for the device node, or the failure.
std::vector<std::string> resolve(sd_bus* bus, const std::string& device, std::string& failure) {
  Message request;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, SERVICE, "/org/freedesktop/UDisks2/Manager",
                                         "org.freedesktop.UDisks2.Manager", "ResolveDevice");
  request.reset(raw);
  if (r >= 0) {
    r = sd_bus_message_append(request.get(), "a{sv}", 1, "path", "s", device.c_str());
  }
  if (r >= 0) {
    r = sd_bus_message_append(request.get(), "a{sv}", 0);
  }
  if (r < 0) {
    failure = "UDisks2 is not reachable: cannot build the request: " + errno_text(r);
    return {};
  }
  Error error;
  raw = nullptr;
  r = sd_bus_call(bus, request.get(), CALL_TIMEOUT_US, &error.error, &raw);
  const Message reply(raw);
  if (r < 0 && sd_bus_error_has_name(&error.error, SD_BUS_ERROR_UNKNOWN_METHOD)) {
    // UDisks2 before 2.7.3 has no ResolveDevice; its block objects are named
    // after the node.
    return {block_object_of(device)};
  }
  if (r < 0) {
    failure = failure_of(error, r);
    return {};
  }
  std::vector<std::string> objects;
  r = sd_bus_message_enter_container(reply.get(), 'a', "o");
  const char* object = nullptr;
  while (r >= 0 && (r = sd_bus_message_read(reply.get(), "o", &object)) > 0) {
    objects.emplace_back(object);
  }
  if (r < 0) {
    failure = "UDisks2 gave an answer that cannot be read: " + errno_text(r);
    return {};
  }
  if (objects.empty()) {
    failure = "UDisks2 does not know " + device;
  }
  return objects;
}

}  // namespace

// The file-system type UDisks2 found on the block object ("" for none).
std::optional<std::string> id_type(sd_bus* bus, const std::string& object, std::string& failure) {
  Error error;
  char* value = nullptr;
  const int r =
      sd_bus_get_property_string(bus, SERVICE, object.c_str(), "org.freedesktop.UDisks2.Block",
                                 "IdType", &error.error, &value);
  if (r < 0) {
    failure = failure_of(error, r);
    return std::nullopt;
  }
  std::string type = value != nullptr ? value : "";
  std::free(value);
  return type;
}

UdisksAnswer udisks2_mount(const std::string& device, const std::vector<std::string>& allowed) {
  UdisksAnswer answer;
  sd_bus* raw_bus = nullptr;
  // Honours DBUS_SYSTEM_BUS_ADDRESS.
  const int opened = sd_bus_open_system(&raw_bus);
  const Bus bus(raw_bus);
  if (opened < 0) {
    answer.failure = "UDisks2 is not reachable: no D-Bus system bus (" + errno_text(opened) + ")";
    return answer;
  }
  const std::vector<std::string> objects = resolve(bus.get(), device, answer.failure);
  if (objects.empty()) {
    return answer;
  }
  const std::optional<std::string> type = id_type(bus.get(), objects.front(), answer.failure);
  if (!type) {
    return answer;
  }
  if (std::find(allowed.begin(), allowed.end(), *type) == allowed.end()) {
    answer.refused = true;
    std::string names;
    for (const std::string& name : allowed) {
      names += (names.empty() ? "" : " or ") + name;
    }
    answer.failure = type->empty() ? "UDisks2 finds no file system on it"
                                   : "its file system is " + *type + ", not " + names;
    return answer;
  }
  Message request;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &raw, SERVICE, objects.front().c_str(),
                                         "org.freedesktop.UDisks2.Filesystem", "Mount");
  request.reset(raw);
  // A password prompt would wait for a user who is not there; the type is
  // the one checked, not what the service would guess.
  if (r >= 0) {
    r = sd_bus_message_append(request.get(), "a{sv}", 2, "auth.no_user_interaction", "b", 1,
                              "fstype", "s", type->c_str());
  }
  if (r < 0) {
    answer.failure = "UDisks2 is not reachable: cannot build the request: " + errno_text(r);
    return answer;
  }
  Error error;
  raw = nullptr;
  r = sd_bus_call(bus.get(), request.get(), CALL_TIMEOUT_US, &error.error, &raw);
  const Message reply(raw);
  if (r < 0) {
    answer.failure = failure_of(error, r);
    return answer;
  }
  const char* path = nullptr;
  r = sd_bus_message_read(reply.get(), "s", &path);
  if (r <= 0 || path == nullptr || *path == '\0') {
    answer.failure = "UDisks2 mounted " + device + " but gave no mount path";
    return answer;
  }
  answer.mount_path = path;
  return answer;
}

}  // namespace ovu::linux_mount
