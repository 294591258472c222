// Figure 4: copy_uf2_to_mount of 1, 4 and 16 MiB files onto a loop-mounted
// ext2 image (reading the file, then writing it in synced chunks with
// progress), against cp onto the same drive, each followed by sync(2) so
// the page cache flatters neither. The two alternate within one loop.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "bench.h"
#include "drive/uf2_drive.h"

namespace ovu::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 7;

std::string make_source(const std::string& folder, int mib) {
  const std::string path = folder + "/firmware-" + std::to_string(mib) + "mib.uf2";
  std::mt19937 random(static_cast<unsigned>(mib));
  std::string data(static_cast<std::size_t>(mib) << 20, '\0');
  for (char& c : data) {
    c = static_cast<char>(random());
  }
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  return path;
}

void clear_destination(const std::string& destination) {
  std::error_code ignored;
  fs::remove(destination, ignored);
  ::sync();
}

// The whole file in memory, as the program holds it; not zero-filled first.
struct FileBytes {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  std::string_view view() const { return {bytes.get(), size}; }
};

FileBytes read_whole(const std::string& path) {
  FileBytes file;
  file.size = static_cast<std::size_t>(fs::file_size(path));
  file.bytes = std::make_unique_for_overwrite<char[]>(file.size);
  std::ifstream(path, std::ios::binary)
      .read(file.bytes.get(), static_cast<std::streamsize>(file.size));
  return file;
}

// As the program does it: the file read once, written with progress.
double time_ours(const std::string& mount, const std::string& source) {
  const auto start = Steady::now();
  const FileBytes file = read_whole(source);
  std::uint64_t reported = 0;
  copy_uf2_to_mount(mount, source, file.view(), {}, system_drive_platform(),
                    [&](std::uint64_t written, std::uint64_t) { reported = written; });
  ::sync();
  const double s = seconds_since(start);
  return reported == file.size ? s : -1;
}

double time_cp(const std::string& source, const std::string& destination) {
  // posix_spawn, not fork: copying this process's page tables is no part of cp's cost.
  std::string a0 = "cp", a1 = source, a2 = destination;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  const auto start = Steady::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) {
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::sync();
  const double s = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

void BM_Copy(benchmark::State& state) {
  const Environment& env = environment();
  if (env.drive_mount.empty()) {
    problems()["copy"] = env.drive_note;
    state.SkipWithError(env.drive_note.c_str());
    return;
  }
  const int mib = static_cast<int>(state.range(0));
  const std::string source = make_source(env.scratch, mib);
  const std::string destination = env.drive_mount + "/" + fs::path(source).filename().string();
  std::vector<double> ours, cp;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Alternate who goes first, so neither always meets a freshly synced drive.
      for (int turn = 0; turn < 2; ++turn) {
        clear_destination(destination);
        if ((round + turn) % 2 == 0) {
          const double s = time_ours(env.drive_mount + "/", source);
          if (s < 0) {
            problems()["copy"] = "the copy did not report every byte";
            state.SkipWithError("the copy did not report every byte");
            return;
          }
          ours.push_back(s);
        } else {
          const double s = time_cp(source, destination);
          if (s < 0) {
            problems()["copy"] = "cp failed";
            state.SkipWithError("cp failed");
            return;
          }
          cp.push_back(s);
        }
      }
    }
  }
  clear_destination(destination);
  fs::remove(source);
  const double mb = static_cast<double>(mib);
  const double ours_mibps = mb / median(ours), cp_mibps = mb / median(cp);
  figures()["copy_ratio_" + std::to_string(mib)] = ours_mibps / cp_mibps;
  state.counters["ours_MiBps"] = ours_mibps;
  state.counters["cp_MiBps"] = cp_mibps;
  state.counters["ratio"] = ours_mibps / cp_mibps;
}
BENCHMARK(BM_Copy)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovu::bench
