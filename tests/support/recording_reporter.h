#pragma once

#include <optional>
#include <vector>

#include "update/update_job.h"

namespace ovu::testing {

// Keeps every report of a job, in order.
class RecordingReporter : public UpdateReporter {
 public:
  void log(const QString& line) override { lines.push_back(line); }
  void progress(const UpdateProgress& step) override { steps.push_back(step); }
  void version_read(const std::optional<QString>& version) override { versions.push_back(version); }

  std::vector<QString> lines;
  std::vector<UpdateProgress> steps;
  std::vector<std::optional<QString>> versions;
};

}  // namespace ovu::testing
