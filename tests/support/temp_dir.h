#pragma once

// Real folders for the copy tests, with UTF-8 names on every system.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace ovu::testing {

inline std::filesystem::path utf8_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Every byte value, over several copy buffers and an odd tail.
inline std::string firmware_bytes(std::size_t size = 3 * 65536 + 17) {
  std::string data(size, '\0');
  std::mt19937 random(2040);
  for (char& byte : data) {
    byte = static_cast<char>(random() & 0xff);
  }
  return data;
}

class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    _path = std::filesystem::temp_directory_path() /
            ("ovu-drive-test-" + std::to_string(seed()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(_path);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }
  const std::filesystem::path& path() const { return _path; }
  // The folder as a mount path, ending in the system's separator.
  std::string mount_path() const {
    return utf8_text(_path) + static_cast<char>(std::filesystem::path::preferred_separator);
  }

 private:
  std::filesystem::path _path;
};

}  // namespace ovu::testing
