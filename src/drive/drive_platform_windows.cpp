// The Windows system layer: drive roots, volume labels and file writes
// through the Win32 API, with UTF-8 at the interface and UTF-16 below it.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "drive/drive_platform.h"
#include "drive/write_chunks.h"

namespace ovu {
namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) {
    return {};
  }
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
  return text;
}

std::string system_reason(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length != 0 ? std::wstring(buffer, length) : std::wstring();
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.' ||
                           text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) {
    return "system error " + std::to_string(error);
  }
  return narrow(text);
}

DriveError system_error(const std::string& what, const std::string& path, DWORD error) {
  return DriveError(what + " " + path + ": " + system_reason(error));
}

// An empty card reader or CD drive would otherwise pop up "There is no disk
// in the drive" while the search merely looks at it.
class NoCriticalErrorDialogs {
 public:
  NoCriticalErrorDialogs() { ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &_previous); }
  NoCriticalErrorDialogs(const NoCriticalErrorDialogs&) = delete;
  NoCriticalErrorDialogs& operator=(const NoCriticalErrorDialogs&) = delete;
  ~NoCriticalErrorDialogs() { ::SetThreadErrorMode(_previous, nullptr); }

 private:
  DWORD _previous = 0;
};

class Handle {
 public:
  explicit Handle(HANDLE handle) : _handle(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) {
      ::CloseHandle(_handle);
    }
  }
  bool valid() const { return _handle != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return _handle; }
  HANDLE release() {
    HANDLE handle = _handle;
    _handle = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE _handle;
};

class WindowsDrivePlatform final : public DrivePlatform {
 public:
  std::string system_name() override { return "Windows"; }

  bool exists(const std::string& path) override {
    NoCriticalErrorDialogs quiet;
    return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  std::string real_path(const std::string& path) override {
    NoCriticalErrorDialogs quiet;
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(widen(path), error);
    if (error) {
      throw DriveError("Cannot resolve " + path + ": " + error.message());
    }
    return narrow(resolved.wstring());
  }

  // The drive letters of removable and fixed disks, where the bootloader's
  // drive shows up. Network shares are left out: a disconnected one can
  // stall a poll, and a share must never pass for the drive by its label or
  // marker files. CD drives and RAM disks cannot be it either.
  std::vector<Partition> partitions() override {
    NoCriticalErrorDialogs quiet;
    const DWORD drives = ::GetLogicalDrives();
    if (drives == 0) {
      throw system_error("Cannot list", "the drive letters", ::GetLastError());
    }
    std::vector<Partition> result;
    for (int i = 0; i < 26; ++i) {
      if ((drives & (DWORD{1} << i)) == 0) {
        continue;
      }
      const std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
      const UINT type = ::GetDriveTypeW(widen(root).c_str());
      if (type == DRIVE_REMOVABLE || type == DRIVE_FIXED) {
        result.push_back({root, root});
      }
    }
    return result;
  }

  std::optional<std::string> volume_label(const std::string& root) override {
    NoCriticalErrorDialogs quiet;
    return _get_volume_label_windows(root);
  }

  // A file on the drive, neither a link nor a junction (FILE_FLAG_OPEN_REPARSE_POINT
  // opens the point itself, never what it names), a folder or a device.
  static bool is_plain_file(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) &&
           (info.dwFileAttributes &
            (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  }

  // Created where none is; one that is there is emptied once it is known to
  // be a plain file.
  static HANDLE open_for_writing(const std::string& to) {
    const std::wstring name = widen(to);
    HANDLE opened = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS) {
      opened = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }
    Handle file(opened);
    if (!file.valid()) {
      throw system_error("Cannot create", to, ::GetLastError());
    }
    if (!is_plain_file(file.get())) {
      throw DriveError("Cannot create " + to + ": something other than a file is there");
    }
    if (::SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !::SetEndOfFile(file.get())) {
      throw system_error("Cannot create", to, ::GetLastError());
    }
    return file.release();
  }

  // Writes the data itself rather than with CopyFileW, which would carry
  // over the source's attributes and timestamps.
  std::optional<std::string> read_text_file(const std::string& path,
                                            std::size_t max_bytes) override {
    NoCriticalErrorDialogs quiet;
    Handle file(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid() || !is_plain_file(file.get())) {
      return std::nullopt;
    }
    std::string text(max_bytes, '\0');
    DWORD got = 0;
    if (!::ReadFile(file.get(), text.data(), static_cast<DWORD>(max_bytes), &got, nullptr)) {
      return std::nullopt;
    }
    text.resize(got);
    return text;
  }

  std::optional<std::string> write_file_data(const std::string& to, std::string_view data,
                                             const WriteProgressFn& progress) override {
    NoCriticalErrorDialogs quiet;
    Handle target(open_for_writing(to));
    const std::size_t chunk = write_chunk_size(data.size());
    std::optional<std::string> last_sync_error;
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t end = (std::min)(data.size(), at + chunk);
      while (at < end) {
        const DWORD want = static_cast<DWORD>((std::min)(end - at, std::size_t{1} << 30));
        DWORD put = 0;
        if (!::WriteFile(target.get(), data.data() + at, want, &put, nullptr)) {
          throw system_error("Cannot write", to, ::GetLastError());
        }
        at += put;
      }
      // A byte counts once the drive has it, not the system's cache.
      if (!::FlushFileBuffers(target.get())) {
        const DriveError error = system_error("Cannot write", to, ::GetLastError());
        if (at < data.size()) {
          throw error;
        }
        last_sync_error = error.what();
        break;
      }
      if (progress) {
        progress(at, data.size());
      }
    }
    if (data.empty() && progress) {
      progress(0, 0);
    }
    // Like the last flush: the data may well have reached the bootloader.
    if (!::CloseHandle(target.release()) && !last_sync_error) {
      last_sync_error = system_error("Cannot write", to, ::GetLastError()).what();
    }
    return last_sync_error;
  }
};

}  // namespace

std::optional<std::string> _get_volume_label_windows(const std::string& root) {
  wchar_t label[261] = {};
  wchar_t fs_name[261] = {};
  DWORD serial_number = 0;
  DWORD max_component_length = 0;
  DWORD fs_flags = 0;
  if (::GetVolumeInformationW(widen(root).c_str(), label, 261, &serial_number,
                              &max_component_length, &fs_flags, fs_name, 261) == 0) {
    return std::nullopt;
  }
  return narrow(label);
}

DrivePlatform& system_drive_platform() {
  static WindowsDrivePlatform platform;
  return platform;
}

}  // namespace ovu
