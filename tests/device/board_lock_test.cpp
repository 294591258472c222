// The board lock between real processes, on real files in a fresh folder.
#include "device/board_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/qt_printers.h"
#include "support/temp_dir.h"

namespace ovu {
namespace {

const std::string kPort = "/dev/ttyACM0";

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A PID that no process has: a child's, once it has been waited for.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  return child;
}

class BoardLockTest : public ::testing::Test {
 protected:
  std::string dir() const { return _dir.path().string(); }
  std::string lock_path() const { return dir() + "/" + board_lock_file_name(kPort); }

 private:
  testing::TempDir _dir;
};

TEST_F(BoardLockTest, ProcessesRacingForOneBoardNeverBothWin) {
  constexpr int RACERS = 8;
  int go[2], results[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(done), 0);
  std::vector<pid_t> racers;
  for (int i = 0; i < RACERS; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      char byte = 0;
      ::close(go[1]);
      ::close(done[1]);
      [[maybe_unused]] auto started = ::read(go[0], &byte, 1);  // all start at once
      const BoardLockAttempt attempt = acquire_board_lock(kPort, dir());
      // Each reports "W <pid>" for a win or "H <holder>" for held; a winner
      // keeps the lock until every racer has reported.
      char line[64];
      const int n =
          std::snprintf(line, sizeof line, "%c %lld\n", attempt.lock ? 'W' : 'H',
                        attempt.lock ? static_cast<long long>(::getpid())
                                     : static_cast<long long>(attempt.holder_pid.value_or(-1)));
      [[maybe_unused]] auto sent = ::write(results[1], line, static_cast<std::size_t>(n));
      [[maybe_unused]] auto finished = ::read(done[0], &byte, 1);
      ::_exit(0);
    }
    racers.push_back(child);
  }
  ::close(go[0]);
  ::close(results[1]);
  ::close(done[0]);
  ::close(go[1]);  // end of file: go

  std::string reports;
  char buffer[256];
  while (std::count(reports.begin(), reports.end(), '\n') < RACERS) {
    const ssize_t got = ::read(results[0], buffer, sizeof buffer);
    ASSERT_GT(got, 0) << "a racer died: " << reports;
    reports.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(done[1]);
  for (const pid_t racer : racers) {
    ::waitpid(racer, nullptr, 0);
  }
  ::close(results[0]);

  std::istringstream lines(reports);
  char kind = 0;
  long long pid = 0;
  std::vector<long long> winners, named;
  while (lines >> kind >> pid) {
    (kind == 'W' ? winners : named).push_back(pid);
  }
  ASSERT_EQ(winners.size(), 1u) << reports;
  EXPECT_EQ(named.size(), std::size_t{RACERS - 1});
  for (const long long holder : named) {
    EXPECT_EQ(holder, winners[0]) << "the others name the winner";
  }
}

TEST_F(BoardLockTest, HeldLockNamesItsHolderAndIsReleasedOnDestruction) {
  auto attempt = acquire_board_lock(kPort, dir());
  ASSERT_TRUE(attempt.lock) << attempt.error;
  EXPECT_EQ(std::stoll(read_text(lock_path())), ::getpid()) << "the file holds our PID";

  // Another process sees it held, by us.
  const auto other_process_gets = [&]() -> long long {
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      const BoardLockAttempt other = acquire_board_lock(kPort, dir());
      const long long answer = other.lock ? 0 : other.holder_pid.value_or(-1);
      [[maybe_unused]] auto sent = ::write(report[1], &answer, sizeof answer);
      ::_exit(0);
    }
    long long answer = -2;
    [[maybe_unused]] auto got = ::read(report[0], &answer, sizeof answer);
    ::waitpid(child, nullptr, 0);
    ::close(report[0]);
    ::close(report[1]);
    return answer;
  };
  EXPECT_EQ(other_process_gets(), ::getpid());
  attempt.lock.reset();
  EXPECT_FALSE(std::filesystem::exists(lock_path())) << "the lock file goes with the lock";
  EXPECT_EQ(other_process_gets(), 0) << "free once released";
  EXPECT_TRUE(acquire_board_lock(kPort, dir()).lock) << "and for us again";
}

TEST_F(BoardLockTest, StaleLockOfAGoneProcessIsTakenOver) {
  const pid_t gone = gone_pid();
  ASSERT_EQ(::kill(gone, 0), -1);
  std::ofstream(lock_path()) << gone << "\n";
  const auto attempt = acquire_board_lock(kPort, dir());
  ASSERT_TRUE(attempt.lock) << attempt.error;
  EXPECT_EQ(std::stoll(read_text(lock_path())), ::getpid());
}

TEST_F(BoardLockTest, OtherBoardsAreNotHeld) {
  const auto first = acquire_board_lock(kPort, dir());
  ASSERT_TRUE(first.lock);
  EXPECT_TRUE(acquire_board_lock("/dev/ttyACM1", dir()).lock);
  EXPECT_TRUE(acquire_board_lock("E6614103E73C9A2B", dir()).lock);
}

TEST_F(BoardLockTest, NoLockInAFolderThatCannotHoldOne) {
  const auto attempt = acquire_board_lock(kPort, dir() + "/missing");
  EXPECT_FALSE(attempt.lock);
  EXPECT_FALSE(attempt.holder_pid);
  EXPECT_NE(attempt.error.find("Cannot create the lock file"), std::string::npos) << attempt.error;
}

TEST(BoardLockFileName, KeysBecomeDistinctPlainFileNames) {
  const std::vector<std::string> keys = {"/dev/ttyACM0", "_dev_ttyACM0", "_2Fdev_2FttyACM0", "COM3",
                                         "\\\\.\\COM10", "..",           "E661 4103"};
  std::vector<std::string> names;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const std::string name = board_lock_file_name(key);
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                     "0123456789._-"),
              std::string::npos);
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << "two keys, one name";
    names.push_back(name);
  }
  EXPECT_EQ(board_lock_file_name("/dev/ttyACM0"), "board-_2Fdev_2FttyACM0.lock");
}

TEST(BoardLockText, NamesThePortAndTheHolder) {
  EXPECT_EQ(board_in_use_text("/dev/ttyACM0", 4242),
            "/dev/ttyACM0 is being updated by another copy of this program (PID 4242).");
}

TEST(RuntimeDirForLocks, XdgRuntimeDirElseAFolderOfOurOwnUnderTmp) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string restore = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(runtime_dir_for_locks(), "/run/user/1000");

  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string own = "/tmp/openvorn-updater-" + std::to_string(::getuid());
  std::string error;
  EXPECT_EQ(runtime_dir_for_locks(&error), own) << error;
  struct stat info {};
  ASSERT_EQ(::stat(own.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // One that others may write to is refused.
  ::chmod(own.c_str(), 0777);
  EXPECT_EQ(runtime_dir_for_locks(&error), std::nullopt);
  EXPECT_FALSE(error.empty());
  ::chmod(own.c_str(), 0700);
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  }
}

}  // namespace
}  // namespace ovu
