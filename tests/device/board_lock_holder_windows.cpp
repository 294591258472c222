// A second process for the board lock tests on Windows: takes the lock for
// argv[2] in folder argv[1], prints "held PID", "busy PID" or "error TEXT",
// and keeps a held lock until its standard input closes.
#include <windows.h>

#include <cstdio>
#include <string>

#include "device/board_lock.h"

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: board_lock_holder FOLDER KEY\n");
    return 2;
  }
  ovu::BoardLockAttempt attempt = ovu::acquire_board_lock(argv[2], argv[1]);
  if (attempt.lock) {
    std::printf("held %lu\n", ::GetCurrentProcessId());
  } else if (attempt.held_elsewhere) {
    std::printf("busy %lld\n", static_cast<long long>(attempt.holder_pid.value_or(0)));
  } else {
    std::printf("error %s\n", attempt.error.c_str());
  }
  std::fflush(stdout);
  char byte = 0;
  DWORD got = 0;
  while (attempt.lock && ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) &&
         got > 0) {
  }
  return 0;
}
