#pragma once

// Linux only: real mounts for the tests, made inside a private mount
// namespace so that nothing they mount is seen outside this test process.

#include <string>

namespace ovu::testing {

// Moves the calling thread into its own mount namespace with private
// propagation, once per process. Returns why that is not possible here, or
// an empty text when it worked (or had worked before).
std::string enter_private_mount_namespace();

// Why loop-mounted ext2 images cannot be made here, or an empty text. Enters
// the private mount namespace.
std::string why_no_loop_mounts();

// Runs a shell command; throws with its text when it fails.
void run_command(const std::string& command);

// Single-quoted for the shell.
std::string shell_quote(const std::string& text);

}  // namespace ovu::testing
