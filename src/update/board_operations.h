#pragma once

// The operations on a board held in its bootloader that read its flash:
// a backup before the write, saving the firmware to a file, comparing the
// flash with a file. All of them need its boot ROM on USB.

#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "update/board_flash.h"
#include "update/bootloader_operation.h"
#include "update/write_operation.h"

namespace ovu {

// The write, with what it will replace kept first. Over the drive there is
// nothing to read: that is said, and the write goes on.
class BackUpThenWrite final : public BootloaderOperation {
 public:
  BackUpThenWrite(WriteFirmware& write, const std::string& firmware, BackupPlace place)
      : _write(write), _firmware(firmware), _place(std::move(place)) {}

  Reach reach() const override { return _write.reach(); }
  OperationResult run(const HeldBootloader& at, OperationContext& context) override;

  const std::optional<std::filesystem::path>& backup() const { return _backup; }

 private:
  WriteFirmware& _write;
  const std::string& _firmware;
  BackupPlace _place;
  std::optional<std::filesystem::path> _backup;
};

// The board's firmware into a UF2 file; the board restarts into it.
class SaveFlash final : public BootloaderOperation {
 public:
  explicit SaveFlash(std::filesystem::path file) : _file(std::move(file)) {}
  Reach reach() const override { return {true, false}; }
  OperationResult run(const HeldBootloader& at, OperationContext& context) override;
  const QString& text() const { return _text; }

 private:
  std::filesystem::path _file;
  QString _text;
};

// The flash compared with what a UF2 file writes; the board restarts.
class CompareFlash final : public BootloaderOperation {
 public:
  CompareFlash(const std::string& firmware, QString file_name)
      : _firmware(firmware), _file_name(std::move(file_name)) {}
  Reach reach() const override { return {true, false}; }
  OperationResult run(const HeldBootloader& at, OperationContext& context) override;
  const QString& text() const { return _text; }
  std::optional<std::uint32_t> differs_at() const { return _differs_at; }

 private:
  const std::string& _firmware;
  QString _file_name;
  QString _text;
  std::optional<std::uint32_t> _differs_at;
};

}  // namespace ovu
