#include "device/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include "device/text.h"
#include "support/fake_serial.h"
#include "support/qt_printers.h"

namespace ovu {
namespace {

using ::testing::ElementsAre;
using testing::FakeClock;
using testing::FakeSerial;

struct ParseCase {
  const char* name;
  const char* text;
  std::optional<const char*> version;
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c) {
  return os << c.name;
}

class ParseVersion : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseVersion, FindsTheToken) {
  const ParseCase& c = GetParam();
  const auto got = parse_version(QString::fromUtf8(c.text));
  if (c.version) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, QString::fromUtf8(*c.version));
  } else {
    EXPECT_FALSE(got.has_value()) << got->toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ParseVersion,
    ::testing::Values(
        ParseCase{"plain", "Firmware version: 1.2.3\n", "1.2.3"},
        ParseCase{"other_cases_no_spaces_crlf", "FIRMWARE VERSION:2.0.1\r\n", "2.0.1"},
        ParseCase{"mixed_case_tabs", "  firmWare\tVersion\t:\t7\r\n", "7"},
        ParseCase{"among_other_lines", "boot ok\r\nFirmware version: 4.5\r\nready\r\n", "4.5"},
        ParseCase{"four_components", "Firmware version: 1.2.3.4", "1.2.3.4"},
        ParseCase{"word_suffix", "Firmware version: 1.4.2rc1\n", "1.4.2rc1"},
        ParseCase{"underscore_suffix", "Firmware version: 3.0_beta\n", "3.0_beta"},
        ParseCase{"first_of_two", "Firmware version: 1.0\nFirmware version: 2.0\n", "1.0"},
        ParseCase{"skips_bad_line_for_good_one",
                  "Firmware version: 1.0-dev\nFirmware version: 1.1\n", "1.1"},
        ParseCase{"no_newline_at_end", "Firmware version: 9", "9"},
        ParseCase{"hyphenated_suffix", "Firmware version: 1.4.2-rc1\n", std::nullopt},
        ParseCase{"five_components", "Firmware version: 1.2.3.4.5\n", std::nullopt},
        ParseCase{"trailing_note", "Firmware version: 1.2.3 (build 7)\n", std::nullopt},
        ParseCase{"starts_with_letter", "Firmware version: v1.2\n", std::nullopt},
        ParseCase{"not_at_line_start", "Reported Firmware version: 1.2\n", std::nullopt},
        ParseCase{"one_word", "Firmwareversion: 1.2\n", std::nullopt},
        ParseCase{"lone_cr_is_no_line_break", "noise\rFirmware version: 1.2\n", std::nullopt},
        ParseCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct DecodeCase {
  const char* name;
  std::string bytes;
  const char* text;
};

std::ostream& operator<<(std::ostream& os, const DecodeCase& c) {
  return os << c.name;
}

class DecodeUtf8 : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8, DropsInvalidSequences) {
  EXPECT_EQ(decode_utf8_dropping_invalid(GetParam().bytes), QString::fromUtf8(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Bytes, DecodeUtf8,
                         ::testing::Values(DecodeCase{"ascii", "abc", "abc"},
                                           DecodeCase{"multibyte",
                                                      "\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80",
                                                      "\u00E9\u2014\U0001F600"},
                                           DecodeCase{"stray_continuation",
                                                      "a\x80"
                                                      "b",
                                                      "ab"},
                                           DecodeCase{"invalid_lead",
                                                      "a\xFF\xC0\xC1"
                                                      "b",
                                                      "ab"},
                                           DecodeCase{"truncated_then_ascii",
                                                      "a\xE2\x82"
                                                      "b",
                                                      "ab"},
                                           DecodeCase{"truncated_at_end", "ab\xF0\x9F\x98", "ab"},
                                           DecodeCase{"overlong",
                                                      "a\xE0\x80\xAF"
                                                      "b",
                                                      "ab"},
                                           DecodeCase{"surrogate",
                                                      "a\xED\xA0\x80"
                                                      "b",
                                                      "ab"},
                                           DecodeCase{"above_unicode",
                                                      "a\xF4\x90\x80\x80"
                                                      "b",
                                                      "ab"},
                                           DecodeCase{"byte_order_mark_inside_kept",
                                                      "a\xEF\xBB\xBF"
                                                      "b",
                                                      "a\uFEFFb"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeUtf8Bom, LeadingByteOrderMarkIsACharacterToo) {
  // A device may send U+FEFF first; it is text, not a marker to strip.
  EXPECT_EQ(decode_utf8_dropping_invalid("\xEF\xBB\xBFx"),
            QString(QChar(0xFEFF)) + QLatin1Char('x'));
}

TEST(DecodeUtf8Nul, KeepsNulCharacters) {
  EXPECT_EQ(decode_utf8_dropping_invalid(std::string("a\0b", 3)).size(), 3);
}

TEST(Hex4, FourUpperCaseDigitsAndZerosForUnknown) {
  EXPECT_EQ(hex4(0x2E8A), "2E8A");
  EXPECT_EQ(hex4(0x000a), "000A") << "padded to four digits";
  EXPECT_EQ(hex4(std::nullopt), "0000");
}

class DeviceCommands : public ::testing::Test {
 protected:
  static constexpr const char* kPort = "/dev/ttyACM0";

  void answer(std::function<std::string(const std::string&)> responder) {
    serial.responders[kPort] = std::move(responder);
  }
  std::optional<QString> read_version(double window = 1.4) {
    return read_firmware_version(QString::fromUtf8(kPort), logger, window, serial, clock);
  }

  FakeClock clock;
  FakeSerial serial{clock};
  std::vector<QString> lines;
  LogFn logger = [this](const QString& line) { lines.push_back(line); };
};

TEST_F(DeviceCommands, FirstCommandAnswered) {
  answer([](const std::string& cmd) {
    return cmd == "FW\n" ? "OpenVORN FW\r\nFirmware version: 1.3.0\r\n" : "";
  });
  const double start = clock.now_s();
  EXPECT_EQ(read_version(), QString("1.3.0"));
  // The answer came at once and its version line is whole: no waiting.
  EXPECT_DOUBLE_EQ(clock.now_s() - start, 0.0);
  EXPECT_THAT(serial.events_starting_with("write"), ElementsAre("write FW\n"));
  // DTR first: Pico SDK firmware answers only a terminal that is there.
  EXPECT_THAT(std::vector<std::string>(serial.events.begin(), serial.events.begin() + 6),
              ElementsAre("open /dev/ttyACM0 115200 0.35", "dtr 1", "reset_input", "reset_output",
                          "write FW\n", "flush"));
  EXPECT_THAT(serial.events_starting_with("dtr"), ElementsAre("dtr 1"));
  EXPECT_EQ(serial.events.back(), "close");
  EXPECT_THAT(lines, ElementsAre("Current firmware version: 1.3.0"));
}

TEST_F(DeviceCommands, SecondCommandOnlyWhenFirstFoundNothing) {
  answer([](const std::string& cmd) {
    return cmd == "VERSION\n" ? "Firmware version: 2.1\n" : "unknown command\n";
  });
  const double start = clock.now_s();
  EXPECT_EQ(read_version(), QString("2.1"));
  // The first window in full (no version line), the second ends with the answer.
  EXPECT_DOUBLE_EQ(clock.now_s() - start, 1.4);
  EXPECT_THAT(serial.events_starting_with("write"), ElementsAre("write FW\n", "write VERSION\n"));
  EXPECT_THAT(serial.events_starting_with("reset"),
              ElementsAre("reset_input", "reset_output", "reset_input", "reset_output"));
  EXPECT_THAT(lines, ElementsAre("Current firmware version: 2.1"));
}

TEST_F(DeviceCommands, ReadsInChunksOf256Bytes) {
  answer([](const std::string& cmd) {
    return cmd == "FW\n" ? std::string(600, 'x') + "\nFirmware version: 5\n" : "";
  });
  EXPECT_EQ(read_version(), QString("5"));
}

TEST_F(DeviceCommands, SilentDeviceLogsNothing) {
  const double start = clock.now_s();
  EXPECT_EQ(read_version(), std::nullopt);
  EXPECT_DOUBLE_EQ(clock.now_s() - start, 2.8);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(serial.open_ports, 0);
}

TEST_F(DeviceCommands, NoTokenIsLoggedOnlyForSecondAnswerText) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    bool logged;
  };
  for (const Case& c : {Case{"both_answer_garbage", "huh?\n", "what?\n", true},
                        Case{"only_first_answers", "huh?\n", "", false},
                        Case{"second_answers_blanks", "", " \r\n\t", false},
                        Case{"only_second_answers", "", "garbage", true}}) {
    SCOPED_TRACE(c.name);
    lines.clear();
    answer([&](const std::string& cmd) { return cmd == "FW\n" ? c.first : c.second; });
    EXPECT_EQ(read_version(), std::nullopt);
    if (c.logged) {
      EXPECT_THAT(lines, ElementsAre("No version token recognized in device output."));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// A device that answers each command with `answer`, the bytes up to `split`
// at once and the rest `later_s` afterwards; reads return what has come, as
// soon as anything has.
class SplitAnswerSerial : public SerialFacility {
 public:
  SplitAnswerSerial(FakeClock& clock, std::string answer, std::size_t split, double later_s)
      : _clock(clock), _answer(std::move(answer)), _split(split), _later_s(later_s) {}
  std::vector<SerialPortListing> list_ports() override { return {}; }
  std::unique_ptr<SerialPort> open(const std::string&, int, double timeout_s) override {
    return std::make_unique<Port>(*this, timeout_s);
  }

 private:
  class Port : public SerialPort {
   public:
    Port(SplitAnswerSerial& owner, double timeout_s) : _o(owner), _timeout_s(timeout_s) {}
    void reset_input_buffer() override { _pending.clear(), _rest.clear(); }
    void reset_output_buffer() override {}
    void write(std::string_view) override {
      _pending = _o._answer.substr(0, _o._split);
      _rest = _o._answer.substr(_o._split);
      _rest_at = _o._clock.now_s() + _o._later_s;
    }
    void flush() override {}
    std::string read(std::size_t max_bytes) override {
      if (_pending.empty() && !_rest.empty()) {
        const double wait = _rest_at - _o._clock.now_s();
        if (wait > _timeout_s) {
          _o._clock.advance(_timeout_s);
          return {};
        }
        _o._clock.advance(wait);
        _pending = std::exchange(_rest, {});
      }
      if (_pending.empty()) {
        _o._clock.advance(_timeout_s);
        return {};
      }
      std::string chunk = _pending.substr(0, max_bytes);
      _pending.erase(0, chunk.size());
      return chunk;
    }
    void set_dtr(bool) override {}
    void set_rts(bool) override {}
    void close() override {}

   private:
    SplitAnswerSerial& _o;
    double _timeout_s;
    std::string _pending, _rest;
    double _rest_at = 0;
  };
  FakeClock& _clock;
  std::string _answer;
  std::size_t _split;
  double _later_s;
};

// The version read ends as soon as the answer holds a whole version line,
// and comes to what reading the whole window would: the same version and
// the same log lines, for answers split at every byte.
TEST(VersionReadEndsWithTheAnswer, SameResultForEverySplitOfTheAnswer) {
  const std::vector<std::string> answers = {
      "OpenVORN FW\r\nFirmware version: 1.3.0\r\nOK\r\n",
      "Firmware version: 1.4.2rc1\n",
      "firmware VERSION:2.0\r\n",
      "Firmware version: 1.0-beta\nFirmware version: 1.1\n",
      "Firmware version: 5\nFirmware version: 6\n",
      "Firmware version: 1.0 (build 5)\n",
      "Firmware version: 1.2.3.4.5\n",
      "Firmware version: 3.0",  // no line feed: found when the window ends
      "Firmware\nversion: 7\n",
      "Firmware version: 8\rmore\n",
      "Firm\xFFware version: 4\n",
      "\xE2\x82\nFirmware version: 2_\xC3\xA9\n",
      "Firmware version: 9 \xE2\x80\x83\n\n",
      "garbage\n",
      "",
  };
  constexpr double kLater = 0.2;
  for (const std::string& answer : answers) {
    const std::optional<QString> expected = parse_version(decode_utf8_dropping_invalid(answer));
    for (std::size_t split = 0; split <= answer.size(); ++split) {
      SCOPED_TRACE("answer \"" + answer + "\" split at " + std::to_string(split));
      FakeClock clock;
      SplitAnswerSerial serial(clock, answer, split, kLater);
      std::vector<QString> lines;
      const auto version = read_firmware_version(
          QStringLiteral("/dev/ttyACM0"), [&](const QString& line) { lines.push_back(line); }, 1.4,
          serial, clock);
      EXPECT_EQ(version, expected);
      std::vector<QString> expected_lines;
      if (expected) {
        expected_lines.push_back(QStringLiteral("Current firmware version: %1").arg(*expected));
      } else if (!decode_utf8_dropping_invalid(answer).trimmed().isEmpty()) {
        expected_lines.push_back(QStringLiteral("No version token recognized in device output."));
      }
      EXPECT_EQ(lines, expected_lines);
      // Done as soon as the version line was whole; else both windows in full.
      const bool whole_at_once = holds_version_line(answer.substr(0, split));
      const double elapsed = clock.now_s();
      if (!expected || !holds_version_line(answer)) {
        EXPECT_GE(elapsed, expected ? 1.4 : 2.8);
      } else {
        EXPECT_DOUBLE_EQ(elapsed, whole_at_once ? 0.0 : kLater);
      }
    }
  }
}

TEST_F(DeviceCommands, InvalidUtf8InAnswerIsDropped) {
  answer([](const std::string&) {
    return "Firmware \xFFversion: 1.\x80"
           "2\n";
  });
  EXPECT_EQ(read_version(), QString("1.2"));
}

TEST_F(DeviceCommands, FailuresAreLoggedAndSwallowed) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* log_line;
  };
  const std::vector<Case> cases = {
      {"open_fails",
       [&] {
         serial.open_errors.emplace(
             kPort, SerialError("could not open port /dev/ttyACM0: Device or resource busy", 16));
       },
       "Version read failed: could not open port /dev/ttyACM0: Device or resource busy"},
      {"write_fails",
       [&] {
         serial.call_errors.emplace(
             kPort,
             std::pair{"write",
                       SerialError("could not write to /dev/ttyACM0: Input/output error", 5)});
       },
       "Version read failed: could not write to /dev/ttyACM0: Input/output error"},
      {"dtr_fails",
       [&] {
         serial.call_errors.emplace(
             kPort,
             std::pair{"dtr",
                       SerialError("could not set DTR on /dev/ttyACM0: Input/output error", 5)});
       },
       "Version read failed: could not set DTR on /dev/ttyACM0: Input/output error"},
      {"send_times_out",
       [&] {
         serial.call_errors.emplace(
             kPort,
             std::pair{"flush", SerialError("could not send data to /dev/ttyACM0: timed out")});
       },
       "Version read failed: could not send data to /dev/ttyACM0: timed out"},
      {"read_fails",
       [&] {
         serial.call_errors.emplace(
             kPort, std::pair{"read",
                              SerialError("could not read from /dev/ttyACM0: No such device", 19)});
       },
       "Version read failed: could not read from /dev/ttyACM0: No such device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serial.open_errors.clear();
    serial.call_errors.clear();
    lines.clear();
    c.arrange();
    EXPECT_EQ(read_version(), std::nullopt);
    EXPECT_THAT(lines, ElementsAre(c.log_line));
    EXPECT_EQ(serial.open_ports, 0) << "the port must be closed on every path";

    // Without a callback nothing is logged, failures included.
    lines.clear();
    EXPECT_EQ(read_firmware_version(QString::fromUtf8(kPort), {}, 1.4, serial, clock),
              std::nullopt);
    EXPECT_TRUE(lines.empty());
  }
}

TEST_F(DeviceCommands, NoCallbackNoLogOnSuccess) {
  answer([](const std::string&) { return "Firmware version: 1.0\n"; });
  EXPECT_EQ(read_firmware_version(QString::fromUtf8(kPort), {}, 1.4, serial, clock),
            QString("1.0"));
  EXPECT_TRUE(lines.empty());
}

TEST_F(DeviceCommands, TouchDropsDtrAt1200Baud) {
  const double start = clock.now_s();
  EXPECT_TRUE(touch_1200_baud(QString::fromUtf8(kPort), logger, serial, clock));
  EXPECT_THAT(serial.events,
              ElementsAre("open /dev/ttyACM0 1200 0.3", "dtr 1", "rts 0", "dtr 0", "close"));
  EXPECT_THAT(clock.sleeps, ElementsAre(0.06, 0.06));
  EXPECT_NEAR(clock.now_s() - start, 0.12, 1e-9);
  EXPECT_TRUE(serial.events_starting_with("write").empty()) << "the touch sends no data";
  EXPECT_THAT(lines, ElementsAre("Requested reboot via 1200-baud touch."));
}

TEST_F(DeviceCommands, TouchFailuresAreToldApart) {
  const std::string vanished =
      "Requested reboot via 1200-baud touch (port disappeared immediately \u2014 this is normal).";
  struct Case {
    const char* name;
    const char* failing_call;  // "open" or a port call
    SerialError error;
    bool result;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"einval_on_open", "open",
       SerialError("could not open port /dev/ttyACM0: Invalid argument", 22), true, vanished},
      {"windows_433_on_close", "close",
       SerialError("could not close COM3: A device which does not exist was specified.", 433), true,
       vanished},
      {"einval_on_dtr", "set_dtr",
       SerialError("could not set DTR on /dev/ttyACM0: Invalid argument", 22), true, vanished},
      {"no_code_does_not_exist", "open", SerialError("port does not exist"), true, vanished},
      {"missing_port_enoent", "open",
       SerialError("could not open port /dev/ttyACM0: No such file or directory", 2), false,
       "1200-baud touch couldn\u2019t open the port: could not open port /dev/ttyACM0: No such "
       "file or directory"},
      {"code_wins_over_text", "open",
       SerialError("could not open port /dev/ttyACM0: the port does not exist", 2), false,
       "1200-baud touch couldn\u2019t open the port: could not open port /dev/ttyACM0: the port "
       "does not exist"},
      {"busy", "open", SerialError("could not open port /dev/ttyACM0: Device or resource busy", 16),
       false,
       "1200-baud touch couldn\u2019t open the port: could not open port /dev/ttyACM0: Device or "
       "resource busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serial.open_errors.clear();
    serial.call_errors.clear();
    lines.clear();
    if (std::string(c.failing_call) == "open") {
      serial.open_errors.emplace(kPort, c.error);
    } else {
      const std::string event = std::string(c.failing_call) == "set_dtr" ? "dtr" : c.failing_call;
      serial.call_errors.emplace(kPort, std::pair{event, c.error});
    }
    EXPECT_EQ(touch_1200_baud(QString::fromUtf8(kPort), logger, serial, clock), c.result);
    EXPECT_THAT(lines, ElementsAre(QString::fromStdString(c.log_line)));
    EXPECT_EQ(serial.open_ports, 0);
  }
}

}  // namespace
}  // namespace ovu
