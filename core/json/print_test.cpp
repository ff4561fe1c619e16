/*
 * Pins the text json::printV builds: record members inside braces with a space between them, lists
 * in square brackets, maps as map[key:value], and absent values as <nil>. Further tests cover
 * members printed as addresses and a type that supplies its own appendV.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/test_records.h"

namespace {

using codectest::Event;

TEST(JsonPrintV, RecordsListsAndAbsentValues) {
  Event event{7, "k1", 4294967295, -1, 12.5f, std::nullopt};
  codectest::LockState state{"lock-1", 17, 1e-7f, 1e21f, "OPEN"};
  codectest::UserLogin login{"u", "p", codectest::Key{"k", 0.5f, std::nullopt, true, "", false}};
  codectest::Frame frame;
  // One pointer is set and one is null: the first prints as the record it points to, the second as
  // <nil>.
  frame.Temperature = {std::make_shared<codectest::Measurement>(codectest::Measurement{1, 23, {}}),
                       nullptr};
  // The empty string prints as nothing, leaving two spaces in a row, and the raw JSON 12 prints as
  // its byte codes, 49 and 50.
  codectest::Envelope envelope{200, "ok", "", json::RawJson{"12"}};
  // The object is given with b before a, yet prints in key order.
  codectest::Device device{
      5, "secret-key", {nlohmann::json::parse(R"({"b":1e6,"a":[1,"x"]})")}, "secret-pac"};

  const struct {
    std::string printed;
    const char* expected;
  } cases[] = {
      {json::printV(event), "{7 k1 4294967295 -1 12.5 <nil>}"},
      {json::printV(Event{}), "{0  0 0 <nil> <nil>}"},
      // Never-written members are printed too.
      {json::printV(state), "{lock-1 17 1e-07 1e+21 OPEN}"},
      {json::printV(login), "{u p {k 0.5 <nil> true  false}}"},
      {json::printV(frame), "{0 [{1 23 <nil>} <nil>] <nil> 0}"},
      {json::printV(envelope), "{200 ok  [49 50]}"},
      // Secrets are left out.
      {json::printV(device), "{5 [map[a:[1 x] b:1e+06]]}"},
      {json::printV(std::vector<std::uint8_t>{0, 5, 255}), "[0 5 255]"},
      {json::printV(std::optional<bool>{}), "<nil>"},
      {json::printV(std::optional<bool>{true}), "true"},
      {json::printV(
           std::map<std::string, std::vector<std::string>>{{"B", {"2"}}, {"A", {"1", "x"}}}),
       "map[A:[1 x] B:[2]]"},
      {json::printBytes("{}"), "[123 125]"},
      {json::printV("text"), "text"},
      {json::printV(std::string_view("view")), "view"},
      {fmt::format("Log event [{}]", json::v(event)),
       "Log event [{7 k1 4294967295 -1 12.5 <nil>}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected);
}

TEST(JsonPrintV, AddressesWhereTheRecordAsksForThem) {
  struct Pointed {
    std::int64_t ID = 0;
    std::optional<float> Longitude;
    std::optional<float> Latitude;
    static constexpr auto jsonMembers() {
      return std::tuple{json::member("id", &Pointed::ID),
                        json::member("longitude", &Pointed::Longitude, json::printAsAddress),
                        json::member("latitude", &Pointed::Latitude, json::printAsAddress)};
    }
  };
  Pointed value{3, 1.5f, std::nullopt};
  const std::string printed = json::printV(value);
  // Doubled braces are fmt's escape for single ones. The address expected is that of the float
  // inside value itself, so printing from a copy of the record would fail here.
  EXPECT_EQ(printed, fmt::format("{{3 {} <nil>}}", fmt::ptr(&*value.Longitude)));
  EXPECT_TRUE(printed.starts_with("{3 0x"));
}

TEST(JsonPrintV, OwnPrinter) {
  struct Reply {
    std::string body;
    // Appends, so text already in out stays. For the body a, whose byte is 97, it adds {[97] 200},
    // and the list supplies the outer brackets.
    void appendV(std::string& out) const { out += "{" + json::printBytes(body) + " 200}"; }
  };
  EXPECT_EQ(json::printV(std::vector<Reply>{{"a"}}), "[{[97] 200}]");
}

}  // namespace
