#include "device/port_holders.h"

#include <algorithm>
#include <charconv>

namespace ovu {
namespace {

// Runs as root, so its open files cannot be read by the desktop user.
constexpr std::string_view kModemManager = "ModemManager";

void sort_unique(std::vector<PortHolder>& holders) {
  std::sort(holders.begin(), holders.end(),
            [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
  holders.erase(
      std::unique(holders.begin(), holders.end(),
                  [](const PortHolder& a, const PortHolder& b) { return a.pid == b.pid; }),
      holders.end());
}

}  // namespace

std::optional<long> pid_of_entry(std::string_view entry) {
  if (entry.empty() || entry.front() < '1' || entry.front() > '9') {
    return std::nullopt;
  }
  long pid = 0;
  const auto [end, error] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
  if (error != std::errc() || end != entry.data() + entry.size()) {
    return std::nullopt;
  }
  return pid;
}

std::string comm_name(std::string_view comm_file) {
  while (!comm_file.empty() && (comm_file.back() == '\n' || comm_file.back() == '\0')) {
    comm_file.remove_suffix(1);
  }
  return std::string(comm_file);
}

PortHolders holders_among(const std::vector<ProcessFiles>& processes,
                          const std::vector<std::string>& names, long self_pid) {
  PortHolders holders;
  for (const ProcessFiles& process : processes) {
    const auto pid = pid_of_entry(process.entry);
    if (!pid || *pid == self_pid) {
      continue;
    }
    const std::string name = comm_name(process.comm);
    if (!process.fd_targets) {
      if (name == kModemManager) {
        holders.likely.push_back({name, *pid});
      }
      continue;
    }
    const auto& targets = *process.fd_targets;
    const bool holds = std::any_of(targets.begin(), targets.end(), [&](const std::string& target) {
      return std::find(names.begin(), names.end(), target) != names.end();
    });
    if (holds) {
      holders.sure.push_back({name, *pid});
    }
  }
  sort_unique(holders.sure);
  sort_unique(holders.likely);
  return holders;
}

std::string holders_phrase(const std::vector<PortHolder>& holders) {
  std::string phrase;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) {
      phrase += i + 1 == holders.size() ? " and " : ", ";
    }
    phrase += holders[i].name + " (PID " + std::to_string(holders[i].pid) + ")";
  }
  return phrase;
}

}  // namespace ovu
