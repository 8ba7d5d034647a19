#include "display_device/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace display_device;
using prep = SingleDisplayConfiguration::DevicePreparation;

namespace {

  DeviceEntry active_entry() {
    DeviceState state;
    state.resolution = {2560, 1440};
    state.resolution_scale = Fraction {5, 4};
    state.refresh_rate = 143.912;
    state.primary = true;
    state.origin_point = {-1920, 0};
    state.hdr_state = HdrState::Enabled;
    return {"{a1}", "DP-1", "Ünïcode monitor", EdidSummary {"ABC", "1234", 7}, state};
  }

  struct write_case {
    const char *name;
    std::function<std::string(bool *)> write;
    std::string expected;
    bool success;
  };

  SingleDisplayConfiguration with_refresh(FractionOrNumber rate) {
    SingleDisplayConfiguration config;
    config.refresh_rate = rate;
    return config;
  }

}  // namespace

TEST(DisplayDeviceJson, WritesTheDocumentedTexts) {
  SingleDisplayConfiguration bad_prep;
  bad_prep.device_prep = static_cast<prep>(4);
  SingleDisplayConfiguration bad_hdr;
  bad_hdr.hdr_state = static_cast<HdrState>(7);
  SingleDisplayConfiguration bad_utf8;
  bad_utf8.device_id = "ok\xFF";
  DeviceState state;
  state.refresh_rate = Fraction {60, 1};

  const std::vector<write_case> cases {
    {"default configuration is compact, keys sorted", [](bool *ok) { return writeJsonText(SingleDisplayConfiguration {}, std::nullopt, ok); },
     R"({"device_id":"","device_prep":"VerifyOnly","hdr_state":null,"refresh_rate":null,"resolution":null})", true},
    {"empty set with indentation", [](bool *ok) { return writeJsonText(StringSet {}, 2, ok); }, "[]", true},
    {"set sorted, one element a line", [](bool *ok) { return writeJsonText(StringSet {"b", "a"}, 2, ok); }, "[\n  \"a\",\n  \"b\"\n]", true},
    {"fraction rate", [](bool *ok) { return writeJsonText(with_refresh(Fraction {5, 2}), std::nullopt, ok); },
     R"({"device_id":"","device_prep":"VerifyOnly","hdr_state":null,"refresh_rate":{"type":"rational","value":{"denominator":2,"numerator":5}},"resolution":null})", true},
    {"floating rate keeps its fraction mark", [](bool *ok) { return writeJsonText(with_refresh(60.0), std::nullopt, ok); },
     R"({"device_id":"","device_prep":"VerifyOnly","hdr_state":null,"refresh_rate":{"type":"double","value":60.0},"resolution":null})", true},
    {"device state key order", [state](bool *ok) { return writeJsonText(DeviceEntry {"id", "", "", std::nullopt, state}, std::nullopt, ok); },
     R"({"device_id":"id","display_name":"","edid":null,"friendly_name":"","info":{"hdr_state":null,"origin_point":{"x":0,"y":0},"primary":false,"refresh_rate":{"type":"rational","value":{"denominator":1,"numerator":60}},"resolution":{"height":0,"width":0},"resolution_scale":{"type":"double","value":0.0}}})", true},
    {"non-ASCII written as is", [](bool *ok) { return writeJsonText(std::string {"é"}, std::nullopt, ok); }, "\"é\"", true},
    {"bool", [](bool *ok) { return writeJsonText(true, std::nullopt, ok); }, "true", true},
    {"unknown device preparation", [bad_prep](bool *ok) { return writeJsonText(bad_prep, std::nullopt, ok); },
     "SingleDisplayConfiguration::DevicePreparation is missing enum mapping!", false},
    {"unknown HDR state", [bad_hdr](bool *ok) { return writeJsonText(bad_hdr, std::nullopt, ok); }, "HdrState is missing enum mapping!", false},
    {"invalid UTF-8", [bad_utf8](bool *ok) { return writeJsonText(bad_utf8, std::nullopt, ok); },
     "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0xFF", false},
  };
  for (const auto &c : cases) {
    bool ok = !c.success;
    EXPECT_EQ(c.write(&ok), c.expected) << c.name;
    EXPECT_EQ(ok, c.success) << c.name;
    EXPECT_EQ(c.write(nullptr), c.expected) << c.name << " (without a success flag)";
  }
}

namespace {

  // Reads text into a value of type T that starts out as `initial`; returns the error text.
  template <class T>
  std::function<std::string(const std::string &)> reader(T initial = {}) {
    return [initial](const std::string &text) {
      T value = initial;
      std::string error = "stale";
      const bool ok = readJsonText(text, value, &error);
      EXPECT_EQ(ok, error.empty()) << text;
      if (!ok) {
        EXPECT_TRUE(value == initial) << "a failed read must leave the target untouched: " << text;
      }
      return error;
    };
  }

  std::string configuration_with(const std::string &key, const std::string &value) {
    json j = json::parse(R"({"device_id":"x","device_prep":"VerifyOnly","hdr_state":null,"refresh_rate":null,"resolution":null})");
    j[key] = json::parse(value);
    return j.dump();
  }

  std::string entry_with_info(const std::string &info) {
    return R"({"device_id":"","display_name":"","friendly_name":"","edid":null,"info":)" + info + "}";
  }

  const std::string good_info = R"({"resolution":{"width":1,"height":2},"resolution_scale":{"type":"double","value":1},)"
                                R"("refresh_rate":{"type":"double","value":60},"primary":true,"origin_point":{"x":0,"y":0},"hdr_state":null})";

  struct read_case {
    const char *name;
    std::function<std::string(const std::string &)> read;
    std::string text;
    std::string error;  // empty: success
  };

}  // namespace

TEST(DisplayDeviceJson, ReadFailuresCarryTheLibraryTexts) {
  SingleDisplayConfiguration earlier;
  earlier.device_id = "earlier";
  earlier.resolution = PixelSize {1, 2};
  const auto config = reader<SingleDisplayConfiguration>(earlier);
  const auto entry = reader<DeviceEntry>(active_entry());
  auto missing_hdr = json::parse(configuration_with("device_id", "\"x\""));
  missing_hdr.erase("hdr_state");

  const std::vector<read_case> cases {
    {"valid configuration", config, configuration_with("device_id", "\"x\""), ""},
    {"missing optional key", config, missing_hdr.dump(), "[json.exception.out_of_range.403] key 'hdr_state' not found"},
    {"key differs in case", config, R"({"Device_id":"x"})", "[json.exception.out_of_range.403] key 'device_id' not found"},
    {"record is not an object", config, "[]", "[json.exception.type_error.304] cannot use at() with array"},
    {"enum text compared byte for byte", config, configuration_with("device_prep", "\"ensure_active\""),
     "SingleDisplayConfiguration::DevicePreparation is missing enum mapping!"},
    {"enum from a number", config, configuration_with("hdr_state", "1"), "HdrState is missing enum mapping!"},
    {"variant type in other case", config, configuration_with("refresh_rate", R"({"type":"Double","value":1})"),
     "Could not parse variant from type Double!"},
    {"variant type is a number", config, configuration_with("refresh_rate", R"({"type":5,"value":1})"),
     "[json.exception.type_error.302] type must be string, but is number"},
    {"variant without type", config, configuration_with("refresh_rate", "{}"), "[json.exception.out_of_range.403] key 'type' not found"},
    {"variant without value", config, configuration_with("refresh_rate", R"({"type":"double"})"),
     "[json.exception.out_of_range.403] key 'value' not found"},
    {"double value is a boolean", config, configuration_with("refresh_rate", R"({"type":"double","value":true})"),
     "[json.exception.type_error.302] type must be number, but is boolean"},
    {"double value is null (a written NaN)", config, configuration_with("refresh_rate", R"({"type":"double","value":null})"),
     "[json.exception.type_error.302] type must be number, but is null"},
    {"rational value is not an object", config, configuration_with("refresh_rate", R"({"type":"rational","value":5})"),
     "[json.exception.type_error.304] cannot use at() with number"},
    {"rational without numerator", config, configuration_with("refresh_rate", R"({"type":"rational","value":{"denominator":1}})"),
     "[json.exception.out_of_range.403] key 'numerator' not found"},
    {"width as a string", config, configuration_with("resolution", R"({"width":"1920","height":1})"),
     "[json.exception.type_error.302] type must be number, but is string"},
    {"width beyond 32 bits as a floating number", config, configuration_with("resolution", R"({"width":1e20,"height":1})"),
     "Floating number 1e+20 does not fit a 32-bit integer!"},
    {"device id is a number", config, configuration_with("device_id", "5"), "[json.exception.type_error.302] type must be string, but is number"},
    {"primary is a number", entry, entry_with_info(R"({"resolution":{"width":1,"height":2},"resolution_scale":{"type":"double","value":1},)"
                                                   R"("refresh_rate":{"type":"double","value":60},"primary":1,"origin_point":{"x":0,"y":0},"hdr_state":null})"),
     "[json.exception.type_error.302] type must be boolean, but is number"},
    {"extra keys are ignored", entry, entry_with_info(good_info).insert(1, R"("extra":[],)"), ""},
    {"list from an object", reader<DeviceEntryList>(), "{}", "[json.exception.type_error.302] type must be array, but is object"},
    {"list from an empty array", reader<DeviceEntryList>(), "[]", ""},
    {"list element is not an object", reader<DeviceEntryList>(), "[1]", "[json.exception.type_error.304] cannot use at() with number"},
    {"set element is a number", reader<StringSet>(), "[1]", "[json.exception.type_error.302] type must be string, but is number"},
    {"string from a number", reader<std::string>(), "5", "[json.exception.type_error.302] type must be string, but is number"},
    {"bool from a number", reader<bool>(), "1", "[json.exception.type_error.302] type must be boolean, but is number"},
    {"serial number as a string", reader<EdidSummary>(), R"({"manufacturer_id":"A","product_code":"B","serial_number":"1"})",
     "[json.exception.type_error.302] type must be number, but is string"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.read(c.text), c.error) << c.name;
  }
}

TEST(DisplayDeviceJson, TextThatIsNotOneJsonValueFailsToParse) {
  for (const std::string text : {"", "   ", "{", "true false", "true /* note */", "// note\ntrue", "\"x\" x"}) {
    bool value = false;
    std::string error;
    EXPECT_FALSE(readJsonText(text, value, &error)) << text;
    EXPECT_EQ(error.rfind("[json.exception.parse_error.", 0), 0u) << text << ": " << error;
  }
  bool value = false;
  EXPECT_TRUE(readJsonText(" true \n", value)) << "white space around the value is allowed";
  EXPECT_TRUE(value);
}

TEST(DisplayDeviceJson, LenientNumberReadingAndNullOptionals) {
  struct number_case {
    const char *width;
    std::uint32_t expected;
  };
  for (const auto &c : std::vector<number_case> {{"1920.9", 1920}, {"true", 1}, {"false", 0}, {"-1", 4294967295u}, {"4294967297", 1}}) {
    SingleDisplayConfiguration config;
    ASSERT_TRUE(readJsonText(configuration_with("resolution", std::string(R"({"width":)") + c.width + R"(,"height":2})"), config)) << c.width;
    EXPECT_EQ(config.resolution->width, c.expected) << c.width;
  }

  SingleDisplayConfiguration config;
  config.hdr_state = HdrState::Enabled;
  ASSERT_TRUE(readJsonText(configuration_with("refresh_rate", R"({"type":"double","value":60})"), config));
  EXPECT_EQ(config.refresh_rate, FractionOrNumber {60.0}) << "an integer reads as the floating alternative";
  EXPECT_FALSE(config.hdr_state) << "null empties an optional member";

  StringSet strings;
  ASSERT_TRUE(readJsonText(R"(["b","a","b"])", strings));
  EXPECT_EQ(strings, (StringSet {"a", "b"}));
}

TEST(DisplayDeviceJson, EveryTextTypeRoundTrips) {
  DeviceEntry inactive {"{b2}", "HDMI-1", "TV", std::nullopt, std::nullopt};
  const DeviceEntryList list {active_entry(), inactive};
  SingleDisplayConfiguration config {"{a1}", prep::EnsureOnlyDisplay, PixelSize {3840, 2160}, FractionOrNumber {Fraction {5994, 100}}, HdrState::Disabled};

  auto round_trip = [](const auto &original, std::optional<unsigned> indent) {
    bool ok = false;
    const auto text = writeJsonText(original, indent, &ok);
    ASSERT_TRUE(ok) << text;
    std::decay_t<decltype(original)> back {};
    std::string error;
    ASSERT_TRUE(readJsonText(text, back, &error)) << error;
    EXPECT_TRUE(back == original) << text;
  };
  for (std::optional<unsigned> indent : {std::optional<unsigned> {}, std::optional<unsigned> {4}}) {
    round_trip(list, indent);
    round_trip(active_entry(), indent);
    round_trip(*active_entry().edid, indent);
    round_trip(config, indent);
    round_trip(SingleDisplayConfiguration {}, indent);
    round_trip(StringSet {"x - y", "a"}, indent);
    round_trip(std::string {"quote \" and line\nbreak"}, indent);
    round_trip(false, indent);
  }
}

TEST(DisplayDeviceRecords, RatesCompareTolerantlyOnlyInsideDeviceState) {
  struct equality_case {
    const char *name;
    FractionOrNumber a, b;
    bool state_equal, config_equal;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<equality_case> cases {
    {"0.1 + 0.2 against 0.3", 0.1 + 0.2, 0.3, true, false},
    {"1/1 against 1.0", Fraction {1, 1}, 1.0, false, false},
    {"2/4 against 1/2", Fraction {2, 4}, Fraction {1, 2}, false, false},
    {"equal fractions", Fraction {5994, 100}, Fraction {5994, 100}, true, true},
    {"zero of either sign", 0.0, -0.0, true, true},
    {"zero against a tiny number", 0.0, 1e-300, false, false},
    {"not a number", nan, nan, false, false},
    {"clearly different", 59.94, 60.0, false, false},
  };
  for (const auto &c : cases) {
    DeviceState sa, sb;
    sa.refresh_rate = c.a;
    sb.refresh_rate = c.b;
    EXPECT_EQ(sa == sb, c.state_equal) << c.name;
    sa.refresh_rate = {};
    sb.refresh_rate = {};
    sa.resolution_scale = c.a;
    sb.resolution_scale = c.b;
    EXPECT_EQ(sa == sb, c.state_equal) << c.name << " (scale)";
    EXPECT_EQ(with_refresh(c.a) == with_refresh(c.b), c.config_equal) << c.name;
  }
}
