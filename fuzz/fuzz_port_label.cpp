// Port records over arbitrary device strings: make_port_info on any listing,
// and list_ports_all on several. The label must start with the device path
// and " — ", name the device by the first non-empty of the short name,
// product and description, end with the serial-number tail, and the likely
// flag must follow the rule; the list must come back likely-first and sorted.
#include <fuzzer/FuzzedDataProvider.h>

#include <QList>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "device/ports.h"

namespace {

class Listing : public ovu::SerialFacility {
 public:
  std::vector<ovu::SerialPortListing> ports;
  std::vector<ovu::SerialPortListing> list_ports() override { return ports; }
  std::unique_ptr<ovu::SerialPort> open(const std::string&, int, double) override {
    throw ovu::SerialError("not here");
  }
};

std::optional<std::string> maybe_text(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) {
    return std::nullopt;
  }
  return in.ConsumeRandomLengthString(48);
}

std::optional<std::uint16_t> maybe_id(FuzzedDataProvider& in, std::uint16_t likely) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      return std::nullopt;
    case 1:
      return likely;
    default:
      return in.ConsumeIntegral<std::uint16_t>();
  }
}

ovu::SerialPortListing make_listing(FuzzedDataProvider& in) {
  ovu::SerialPortListing port;
  port.device = in.ConsumeRandomLengthString(32);
  port.vid = maybe_id(in, 0x2E8A);
  const std::uint16_t pids[] = {0x7A31, 0x000A, 0x0005};
  port.pid = maybe_id(in, pids[in.ConsumeIntegralInRange(0, 2)]);
  port.manufacturer = maybe_text(in);
  port.product = maybe_text(in);
  port.description = maybe_text(in);
  port.serial_number = maybe_text(in);
  return port;
}

QString text_of(const std::optional<std::string>& value) {
  return value ? QString::fromUtf8(value->data(), qsizetype(value->size())).trimmed() : QString();
}

bool ascii_vorn(const QString& s) {
  const QString needle = QStringLiteral("vorn");
  for (qsizetype i = 0; i + 4 <= s.size(); ++i) {
    bool same = true;
    for (qsizetype k = 0; k < 4 && same; ++k) {
      const char16_t c = s[i + k].unicode();
      const char16_t lower = c >= 'A' && c <= 'Z' ? char16_t(c + 32) : c;
      same = lower == needle[k].unicode();
    }
    if (same) {
      return true;
    }
  }
  return false;
}

void check_record(const ovu::SerialPortListing& in, const ovu::PortInfo& out) {
  const QString device = QString::fromUtf8(in.device.data(), qsizetype(in.device.size()));
  FUZZ_CHECK(out.device == device);
  FUZZ_CHECK(out.vid == in.vid && out.pid == in.pid);
  const QString manu = text_of(in.manufacturer), prod = text_of(in.product),
                desc = text_of(in.description), sn = text_of(in.serial_number);
  FUZZ_CHECK(out.manufacturer == manu && out.product == prod && out.serial_number == sn);

  QString short_name;
  if (in.vid && in.pid) {
    if (auto it = ovu::EXPECTED_VID_PID.find({*in.vid, *in.pid});
        it != ovu::EXPECTED_VID_PID.end()) {
      short_name = it->second;
    }
  }
  const bool known = !short_name.isEmpty();
  const QString name = known             ? short_name
                       : !prod.isEmpty() ? prod
                       : !desc.isEmpty() ? desc
                                         : QStringLiteral("Serial device");
  const QString prefix = device + QString::fromUtf8(" \u2014 ");
  FUZZ_CHECK(out.friendly.startsWith(prefix));
  QString expected = prefix + name;
  if (!sn.isEmpty()) {
    const QList<uint> cps = sn.toUcs4();
    const QList<uint> tail = cps.size() <= 4 ? cps : cps.mid(cps.size() - 4);
    expected += QString::fromUtf8("  \u00B7  #") +
                QString::fromUcs4(reinterpret_cast<const char32_t*>(tail.constData()), tail.size());
  }
  FUZZ_CHECK(out.friendly == expected);

  if (known || ascii_vorn(manu + prod)) {
    FUZZ_CHECK(out.likely_match);
  }
  if (out.likely_match && !known) {
    FUZZ_CHECK((manu + prod).toUpper().contains(QStringLiteral("VORN")));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Listing facility;
  const int count = in.ConsumeIntegralInRange(1, 6);
  for (int i = 0; i < count; ++i) {
    facility.ports.push_back(make_listing(in));
    check_record(facility.ports.back(), ovu::make_port_info(facility.ports.back()));
  }

  const std::vector<ovu::PortInfo> sorted = ovu::list_ports_all(facility);
  FUZZ_CHECK(sorted.size() == facility.ports.size());
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const ovu::PortInfo& a = sorted[i - 1];
    const ovu::PortInfo& b = sorted[i];
    FUZZ_CHECK(a.likely_match || !b.likely_match);
    if (a.likely_match == b.likely_match) {
      const QList<uint> ka = a.friendly.toLower().toUcs4(), kb = b.friendly.toLower().toUcs4();
      FUZZ_CHECK(!std::lexicographical_compare(kb.begin(), kb.end(), ka.begin(), ka.end()));
    }
  }
  return 0;
}
