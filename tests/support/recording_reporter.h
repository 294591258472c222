#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "update/update_job.h"

namespace ovu::testing {

// Keeps every report of a job, in order.
class RecordingReporter : public UpdateReporter {
 public:
  void log(const QString& line) override {
    lines.push_back(line);
    if (on_line) {
      on_line(line);
    }
  }
  void progress(const UpdateProgress& step) override { steps.push_back(step); }
  void version_read(const std::optional<QString>& version) override { versions.push_back(version); }

  std::vector<QString> lines;
  std::function<void(const QString&)> on_line;  // called after each line is kept
  std::vector<UpdateProgress> steps;
  std::vector<std::optional<QString>> versions;
};

}  // namespace ovu::testing
