/*
 * Checks a JSON decoder against small texts and records: which member a key fills, what null,
 * missing and wrong-kind values leave behind, and the exact message, offset and field path of
 * errors. The table-driven tests decode into a fresh target per row, so nothing carries over, and
 * SCOPED_TRACE names the row that failed. A syntax error is found before any member is written,
 * while a type error is noted and reading goes on; many expectations rest on that difference.
 * Later tests compare the two syntax passes in json::detail with each other, run deep nesting on a
 * thread with a small stack, and hold the decoder against nlohmann::json on mutated text.
 */
#include <pthread.h>

#include <gtest/gtest.h>

#include "core/json/test_records.h"

namespace {

using codectest::Envelope;
using codectest::Event;
using codectest::Key;

// Folding covers letter case alone: key_id does not match keyId, so the last row leaves the member
// empty and still succeeds. An exact match has no precedence over a folded one when both lead to
// the same member; only their order in the text counts, as the rows with e and f and with g and h
// show.
TEST(JsonDecode, KeysMatchExactlyThenWithoutRegardToCase) {
  const struct {
    const char* text;
    const char* keyId;
  } cases[] = {
      {R"({"keyId":"a"})", "a"},
      {R"({"KEYID":"b"})", "b"},
      {R"({"KeyId":"c","keyid":"d"})", "d"},  // both fold; the later counts
      {R"({"keyId":"e","KEYID":"f"})", "f"},  // of a key given twice the later counts
      {R"({"keyid":"g","keyId":"h"})", "h"},
      {R"({"keyId":"i","unknown":[1,{"x":2}]})", "i"},  // unknown keys ignored
      {R"({"key_id":"j"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Event event;
    ASSERT_TRUE(json::decode(c.text, event).ok());
    EXPECT_EQ(event.KeyId, c.keyId);
  }
}

TEST(JsonDecode, ExactMatchWinsOverCaseFolding) {
  struct TwoCases {
    std::string Lower;
    std::string Upper;
    // The table pairs a key with a pointer to the member it fills. Its order matters: where
    // several keys fold equal to the one read and none is exact, the entry listed first takes the
    // value, so swapping these two would send "Name" to Upper.
    static constexpr auto jsonMembers() {
      return std::tuple{json::member("name", &TwoCases::Lower),
                        json::member("NAME", &TwoCases::Upper)};
    }
  };
  TwoCases value;
  // NAME equals the second key exactly and goes to Upper, although it also folds to the first. If
  // folding were tried first, both values would land in Lower and Upper would stay empty.
  ASSERT_TRUE(json::decode(R"({"NAME":"upper","Name":"folded"})", value).ok());
  EXPECT_EQ(value.Upper, "upper");
  EXPECT_EQ(value.Lower, "folded");  // the first member that folds equal
}

// Neither spelling of the key reaches either of the two members, and that is no error: decoding
// succeeds and the next key is read as usual.
TEST(JsonDecode, DoublyClaimedKeyIsNotRead) {
  codectest::Schedule schedule;
  ASSERT_TRUE(
      json::decode(R"({"objHolderId":"x","OBJHOLDERID":"y","objHolderFirstName":"Ann"})", schedule)
          .ok());
  EXPECT_FALSE(schedule.ObjHolderID);
  EXPECT_FALSE(schedule.KeyholderID);
  EXPECT_EQ(schedule.KeyholderFirstName, "Ann");
}

TEST(JsonDecode, NeverWrittenMemberIsNotRead) {
  // Neither an empty key nor the member's own name fills LockID, and both are passed over as
  // unknown keys are, without an error.
  codectest::LockState state;
  ASSERT_TRUE(json::decode(R"({"":"x","LockID":"y","state":"OPEN"})", state).ok());
  EXPECT_EQ(state.LockID, "");
  EXPECT_EQ(state.State, "OPEN");
}

TEST(JsonDecode, NullAndMissingMembers) {
  // Both members are set beforehand, so that a member which null leaves alone can be told from one
  // which null clears.
  Key key;
  key.ID = "kept";
  key.Longitude = 3;
  ASSERT_TRUE(
      json::decode(R"({"id":null,"longitude":null,"active":null,"allowACL":null})", key).ok());
  EXPECT_EQ(key.ID, "kept");  // null leaves a plain member as it was
  EXPECT_FALSE(key.Longitude);
  EXPECT_FALSE(key.Active);

  Envelope envelope;
  envelope.Code = 5;
  // A null for the whole record acts like null for a plain member: it succeeds and changes
  // nothing, so Code stays 5. The blanks around it are allowed.
  EXPECT_TRUE(json::decode(" null ", envelope).ok());
  EXPECT_EQ(envelope.Code, 5);

  // A list differs from a record here: null empties it, so the one element put in beforehand must
  // be gone.
  std::vector<Event> events{Event{}};
  ASSERT_TRUE(json::decode("null", events).ok());
  EXPECT_TRUE(events.empty());
}

TEST(JsonDecode, WrongKindGoesOnAndReportsTheFirstError) {
  Key key;
  // The text holds two wrong kinds, a string for longitude and a number for active. Only the first
  // is reported, yet both members are checked below, since reading continues past each.
  const json::DecodeResult result = json::decode(
      R"({"id":"k1","longitude":"51.5","latitude":4.25,"active":3,"userId":"u","allowACL":true})",
      key);
  ASSERT_FALSE(result.ok());
  ASSERT_TRUE(result.isTypeError());
  const json::DecodeError& error = *result.error;
  EXPECT_EQ(error.message,
            "json: cannot unmarshal string into field Key.longitude of type float32");
  EXPECT_EQ(error.expectedType, "float32");
  EXPECT_EQ(error.received, "string");
  EXPECT_EQ(error.field, "longitude");
  EXPECT_EQ(error.record, "Key");
  // The offset counts the bytes read so far: 23 up to and including the colon after longitude,
  // plus 6 for the quoted "51.5", makes 29.
  EXPECT_EQ(error.offset, 29u);  // just past "51.5"
  // The other members are read; a nullable member of the wrong kind holds its zero value.
  EXPECT_EQ(key.ID, "k1");
  // The nullable member is set, not empty, after a wrong kind. A caller therefore can't tell 0
  // from a failed read by the member alone and has to look at the result.
  ASSERT_TRUE(key.Longitude);
  EXPECT_EQ(*key.Longitude, 0);
  EXPECT_EQ(key.Latitude, 4.25f);
  ASSERT_TRUE(key.Active);
  EXPECT_FALSE(*key.Active);
  EXPECT_EQ(key.UserID, "u");
  EXPECT_TRUE(key.AllowACL);
}

// For a scalar the offset lies just past the value, for a container just past its opening bracket:
// in the row with {"a":1} the brace is byte 8 and the offset is 8. A number's digits are quoted
// when a numeric member can't hold it, as with 2147483648 for int32, but not when a record was
// expected.
TEST(JsonDecode, TypeErrorTexts) {
  const struct {
    const char* text;
    const char* message;
    std::size_t offset;
    const char* field;
  } cases[] = {
      {R"([{"rfId":"x"}])", "json: cannot unmarshal string into field Event.rfId of type int64", 12,
       "rfId"},
      {R"([{"serial":2147483648}])",
       "json: cannot unmarshal number 2147483648 into field Event.serial of type int32", 21,
       "serial"},
      {R"([{"rfId":1.5}])", "json: cannot unmarshal number 1.5 into field Event.rfId of type int64",
       12, "rfId"},
      {R"([{"keyId":true}])", "json: cannot unmarshal bool into field Event.keyId of type string",
       14, "keyId"},
      {R"([{"id":{"a":1}}])", "json: cannot unmarshal object into field Event.id of type int64", 8,
       "id"},
      {R"([{"id":[1]}])", "json: cannot unmarshal array into field Event.id of type int64", 8,
       "id"},
      {R"({"id":1})", "json: cannot unmarshal object into value of type []codectest.Event", 1, ""},
      {R"([1])", "json: cannot unmarshal number into value of type codectest.Event", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Event> events;
    const json::DecodeResult result = json::decode(c.text, events);
    ASSERT_TRUE(result.isTypeError());
    EXPECT_EQ(result.message(), c.message);
    EXPECT_EQ(result.error->offset, c.offset);
    EXPECT_EQ(result.error->field, c.field);
  }
  codectest::UserLogin login;
  // The message joins the type of the innermost record to the whole path from the top, which gives
  // Key.key.longitude: Key is the record type, key the member of UserLogin that holds it. The
  // field alone leaves the type out.
  const json::DecodeResult nested =
      json::decode(R"({"username":"u","key":{"id":"k","longitude":[]}})", login);
  EXPECT_EQ(nested.message(),
            "json: cannot unmarshal array into field Key.key.longitude of type float32");
  EXPECT_EQ(nested.error->field, "key.longitude");
  // Here the value for the nested record is itself of the wrong kind, so the record named is the
  // outer one and the path stops at key.
  const json::DecodeResult whole = json::decode(R"({"key":"k"})", login);
  EXPECT_EQ(whole.message(),
            "json: cannot unmarshal string into field UserLogin.key of type codectest.Key");
  // Type names are built from the outside in: the vector gives [], the shared_ptr gives * and the
  // record its qualified name.
  EXPECT_EQ(json::typeName<std::vector<std::shared_ptr<codectest::Lock>>>(), "[]*codectest.Lock");
}

// A record that holds records of its own kind, for paths of any depth.
struct Branch {
  std::vector<Branch> Twigs;
  std::vector<Branch> Shoots;
  std::int64_t Leaf = 0;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("twigs", &Branch::Twigs),
                      json::member("shoots", &Branch::Shoots), json::member("leaf", &Branch::Leaf)};
  }
};

// The key of the list at `level` of the test's trees: they alternate, so that every path differs.
std::string branchKey(std::size_t level) {
  // Levels 0 to 4 give twigs, shoots, twigs, twigs, shoots.
  return level % 3 == 1 ? "shoots" : "twigs";
}

// The field path of an error names every key from the top down, at any depth; the first error is
// kept and the path is undone as the reading climbs back out.
TEST(JsonDecode, TheFieldPathOfAnErrorNamesEveryKeyAtAnyDepth) {
  for (const std::size_t depth :
       {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{20}}) {
    SCOPED_TRACE(depth);
    std::string opening;
    std::string closing;
    std::string path;  // of the innermost record
    std::string parentPath;
    // Each level wraps the innermost record once more. For depth 1 the text is {"leaf":1,"twigs":[
    // then the record, then ],"leaf":"y"}, so every enclosing record has a good leaf before its
    // list and a bad one after it. List elements add no index to the path, only the key and a dot.
    for (std::size_t i = 0; i < depth; ++i) {
      opening += R"({"leaf":1,")" + branchKey(i) + R"(":[)";
      closing += R"(],"leaf":"y"})";
      // Saved before path grows, so that after the loop it is one key shorter than path: for depth
      // 2, "twigs." against "twigs.shoots.". At depth 1 it is empty, since the parent is the top
      // record.
      parentPath = path;
      path += branchKey(i) + ".";
    }
    Branch top;
    // The bad leaf "x" is met first, and the bad "y" of each enclosing record follows it. The
    // deepest path must survive all of them.
    const json::DecodeResult result = json::decode(opening + R"({"leaf":"x"})" + closing, top);
    ASSERT_TRUE(result.isTypeError());
    EXPECT_EQ(result.error->field, path + "leaf");
    EXPECT_EQ(result.message(),
              "json: cannot unmarshal string into field Branch." + path + "leaf of type int64");
    // Without the deepest error the first one is met on the way back out, under the shorter path
    // of the record that holds the innermost one.
    Branch outer;
    const json::DecodeResult climbed = json::decode(opening + R"({"leaf":1})" + closing, outer);
    ASSERT_TRUE(climbed.isTypeError());
    EXPECT_EQ(climbed.error->field, parentPath + "leaf");
  }
}

// The offset counts bytes up to and including the offending one, so x in the fourth row is the
// 17th byte; for input that ends too soon it is the length of the text. A literal cut off at the
// end, as in nul, is reported as if a blank followed, but with the offset still at the length 3.
TEST(JsonDecode, SyntaxErrorsFillNothing) {
  const struct {
    const char* text;
    const char* message;
    std::size_t offset;
  } cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"   ", "unexpected end of JSON input", 3},
      {R"({"id":1)", "unexpected end of JSON input", 7},
      {R"({"id":1,"keyId":x})", "invalid character 'x' looking for beginning of value", 17},
      {R"({"id":1}})", "invalid character '}' after top-level value", 9},
      {R"({"id" 1})", "invalid character '1' after object key", 7},
      {R"({"id":1 "x":2})", "invalid character '\"' after object key:value pair", 9},
      {R"({id:1})", "invalid character 'i' looking for beginning of object key string", 2},
      {R"([1,])", "invalid character ']' looking for beginning of value", 4},
      {R"([1 2])", "invalid character '2' after array element", 4},
      {"[01]", "invalid character '1' after array element", 3},
      {"[1.]", "invalid character ']' after decimal point in numeric literal", 4},
      {"[1e]", "invalid character ']' in exponent of numeric literal", 4},
      {"[-]", "invalid character ']' in numeric literal", 3},
      {"[tru]", "invalid character ']' in literal true (expecting 'e')", 5},
      {"nul", "invalid character ' ' in literal null (expecting 'l')", 3},
      {"[\"a\nb\"]", "invalid character '\\n' in string literal", 4},
      {R"(["\x"])", "invalid character 'x' in string escape code", 4},
      {R"(["\u12G4"])", "invalid character 'G' in \\u hexadecimal character escape", 7},
      {"\x01", "invalid character '\\x01' looking for beginning of value", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Event event;
    // A value that no text here holds. Several rows carry a good "id":1 before the error, so a 9
    // afterwards shows that the syntax of the whole text is checked before the first member is
    // written.
    event.ID = 9;
    const json::DecodeResult result = json::decode(c.text, event);
    ASSERT_TRUE(result.isSyntaxError());
    EXPECT_EQ(result.message(), c.message);
    EXPECT_EQ(result.error->offset, c.offset);
    EXPECT_EQ(event.ID, 9);
  }
}

// Text after the first value is not judged, which is why garbage behind it passes here but is an
// error for decode. Input without any value gives "EOF", input that stops inside a value gives
// "unexpected EOF", so a reader can tell a finished stream from a cut one.
TEST(JsonDecode, StreamReadsTheFirstValueOnly) {
  const struct {
    const char* text;
    bool ok;
    const char* message;
    std::int64_t id;
  } cases[] = {
      {R"( {"id":1} {"id":2})", true, "", 1},
      {R"({"id":3}garbage)", true, "", 3},
      {"", false, "EOF", 0},
      {" \n ", false, "EOF", 0},
      {R"({"id":4)", false, "unexpected EOF", 0},
      {R"({"id":x})", false, "invalid character 'x' looking for beginning of value", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Event event;
    const json::DecodeResult result = json::decodeStream(c.text, event);
    EXPECT_EQ(result.ok(), c.ok);
    EXPECT_EQ(result.message(), c.message);
    EXPECT_EQ(event.ID, c.id);
  }
  std::int64_t number = 0;
  // A number has no closing mark of its own: it ends at the first byte that can't continue it,
  // here the a, or at the end of the input, as in "12" below.
  EXPECT_TRUE(json::decodeStream("123abc", number).ok());
  EXPECT_EQ(number, 123);
  EXPECT_EQ(json::decodeStream("12", number).message(), "");
  EXPECT_EQ(json::decodeStream("\"ab", number).error->kind, json::DecodeError::Kind::EndOfInput);
  bool flag = false;
  EXPECT_TRUE(json::decodeStream("true]", flag).ok());
  EXPECT_TRUE(flag);
  std::string text;
  EXPECT_TRUE(json::decodeStream(R"( "a\"b\u00e9"x)", text).ok());
  EXPECT_EQ(text, "a\"b\u00e9");
}

// Skipping a container ends at its own closing bracket, whatever its strings hold (brackets,
// escaped quotes, backslashes) and wherever they fall, and the reading goes on after it.
TEST(JsonDecode, RawJsonKeepsTheExactTextOfAnyContainer) {
  std::vector<std::string> raws;
  // The padding moves the quotes, backslashes and brackets through 18 successive positions, so a
  // skip that went wrong only at certain offsets would show.
  for (std::size_t pad = 0; pad <= 17; ++pad) {
    const std::string a(pad, 'a');
    raws.push_back(R"({"k":")" + a + R"(}]{[","l":1})");
    raws.push_back(R"([")" + a + R"(\"]",[]])");
    raws.push_back("[" + std::string(pad, ' ') + R"({"x":[1,{"y":"\\"}]},"\\\\"])");
    raws.push_back(R"({"a":[[[)" + std::string(pad, '1') + R"(]]],"b":{"c":"}"},"d":"\u005d"})");
    // Whether a quote closes the string depends on the run of backslashes before it. Three of them
    // are an escaped backslash and an escaped quote, so the string goes on; the two after that are
    // one escaped backslash, so the next quote ends it.
    raws.push_back(R"({")" + a + R"(":{"":{"":[")" + a + R"(\\\"\\"]}}})");
  }
  for (const std::string& raw : raws) {
    SCOPED_TRACE(raw);
    Envelope envelope;
    ASSERT_TRUE(json::decode(R"({"rc":1,"result":)" + raw + R"(,"rm":"after"})", envelope).ok());
    EXPECT_EQ(envelope.Result.text, raw);
    // A skip that stopped too early or too late would lose this member or fail the decode.
    EXPECT_EQ(envelope.Message, "after");
  }
}

// Blanks around the value are dropped, those inside it stay, and neither numbers nor escapes are
// rewritten: 2.50 and -1.0e5 keep their spelling. A null is kept as the text null, which sets it
// apart from a missing key.
TEST(JsonDecode, RawJsonKeepsTheExactText) {
  const struct {
    const char* text;
    const char* raw;
  } cases[] = {
      {R"({"rc":200,"result":{ "a" : [1, 2.50] }})", R"({ "a" : [1, 2.50] })"},
      {R"({"result":null})", "null"},
      {R"({"result":"x\u00e9"})", R"("x\u00e9")"},
      {R"({"result":  -1.0e5 ,"rc":1})", "-1.0e5"},
      {R"({"rc":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Envelope envelope;
    ASSERT_TRUE(json::decode(c.text, envelope).ok());
    EXPECT_EQ(envelope.Result.text, c.raw);
  }
  // The kept text decodes a second time; a missing result is empty text, which fails.
  Envelope envelope;
  ASSERT_TRUE(json::decode(R"({"result":[{"id":5}]})", envelope).ok());
  std::vector<Event> events;
  ASSERT_TRUE(json::decode(envelope.Result.text, events).ok());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ID, 5);
  EXPECT_FALSE(json::decode(json::RawJson{}.text, events).ok());
}

// A type error in the code doesn't cost the caller the rest of the envelope: the message and the
// result code that follow it are still filled.
TEST(JsonDecode, EnvelopeWithTextCodeFails) {
  Envelope envelope;
  const json::DecodeResult result = json::decode(R"({"rc":"200","RM":"ok","SRC":"S"})", envelope);
  EXPECT_EQ(result.message(), "json: cannot unmarshal string into field Envelope.rc of type int64");
  EXPECT_EQ(envelope.Message, "ok");
  EXPECT_EQ(envelope.SomeResultCode, "S");
}

TEST(JsonDecode, NestedRecordsListsAndReferences) {
  codectest::LockTransactionResponse response;
  ASSERT_TRUE(json::decode(R"({"locks":[{"id":"a","serial":1},null,{"id":"b"}],)"
                           R"("session":{"id":"k","latitude":1.25}})",
                           response)
                  .ok());
  ASSERT_EQ(response.Locks.size(), 3u);
  EXPECT_EQ(response.Locks[0]->ID, "a");
  EXPECT_EQ(response.Locks[0]->Serial, 1);
  // A null in a list of references keeps its place as an empty pointer, so the positions of later
  // elements don't shift.
  EXPECT_EQ(response.Locks[1], nullptr);
  EXPECT_EQ(response.Locks[2]->ID, "b");
  ASSERT_TRUE(response.Session);
  EXPECT_EQ(response.Session->ID, "k");
  EXPECT_EQ(response.Session->Latitude, 1.25f);

  codectest::Frame frame;
  ASSERT_TRUE(json::decode(R"({"digital_event":[]})", frame).ok());
  // An empty list in the text sets the nullable member to an empty list rather than leaving it
  // unset.
  ASSERT_TRUE(frame.DigitalInputs);
  EXPECT_TRUE(frame.DigitalInputs->empty());

  std::map<std::string, std::vector<std::int32_t>> map;
  ASSERT_TRUE(json::decode(R"({"b":[1,2],"a":[],"b":[3]})", map).ok());
  // The second b replaces the first list instead of adding to it: the result is {3}, not {1, 2,
  // 3}.
  EXPECT_EQ(map, (std::map<std::string, std::vector<std::int32_t>>{{"a", {}}, {"b", {3}}}));
}

TEST(JsonDecode, AnyValues) {
  codectest::Device device;
  ASSERT_TRUE(
      json::decode("{\"DeviceNodes\":[1,-2,18446744073709551615,1.5,\"\xFF\",{\"k\":[true,null]}]}",
                   device)
          .ok());
  ASSERT_EQ(device.DeviceNodes.size(), 6u);
  EXPECT_EQ(device.DeviceNodes[0], 1);
  EXPECT_EQ(device.DeviceNodes[1], -2);
  // This is the largest 64-bit unsigned value, beyond both int64 and the exact range of a double,
  // so it must be kept as an unsigned integer.
  EXPECT_EQ(device.DeviceNodes[2], 18446744073709551615u);
  EXPECT_EQ(device.DeviceNodes[3], 1.5);
  EXPECT_EQ(device.DeviceNodes[4], "\xEF\xBF\xBD");
  EXPECT_EQ(device.DeviceNodes[5], nlohmann::json::parse(R"({"k":[true,null]})"));
  nlohmann::json any;
  EXPECT_EQ(json::decode("[1e999]", any).message(),
            "json: cannot unmarshal number 1e999 into value of type float64");
}

TEST(JsonDecode, InvalidUtf8AndEscapesInStrings) {
  // One replacement character stands for each bad byte, not for each bad sequence: the three bytes
  // ED A0 80 give three. A high and low surrogate escape in that order join into one character;
  // alone or reversed, each gives its own replacement. The literals are split after \xFF and the
  // like where a hex digit follows, since C++ would take it into the escape.
  const struct {
    const char* text;
    const char* value;
  } cases[] = {
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xC3\xA9\"", "\xC3\xA9"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate in UTF-8
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00\ud83d\u0041")",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {R"("\"\\\/\b\f\n\r\t\u00e9")", "\"\\/\b\f\n\r\t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string value;
    ASSERT_TRUE(json::decode(c.text, value).ok());
    EXPECT_EQ(value, c.value);
  }
  Event event;
  ASSERT_TRUE(json::decode("{\"key\xFFId\":\"x\",\"k\\u0065yId\":\"y\"}", event).ok());
  EXPECT_EQ(event.KeyId, "y");  // escaped keys match; the broken one does not
}

// A wrong longitude is no error here and leaves the member empty, and null and 7 each still yield
// an element with default values. The list reader has to call the record's own decoder for that;
// the call to decodeFields below shows the same kind of mistake failing by the table.
TEST(JsonDecode, OwnDecoderRunsWhereverTheRecordIsRead) {
  std::vector<codectest::TolerantLock> locks;
  ASSERT_TRUE(
      json::decode(R"([{"lockId":"a","longitude":"x"},{"lockId":"b","longitude":2},null,7])", locks)
          .ok());
  ASSERT_EQ(locks.size(), 4u);
  EXPECT_EQ(locks[0].LockID, "a");
  EXPECT_FALSE(locks[0].Longitude);
  EXPECT_EQ(locks[1].Longitude, 2.0f);
  EXPECT_EQ(locks[2].LockID, "");
  EXPECT_EQ(locks[3].LockID, "");
  // decodeFields reads by the table alone.
  codectest::TolerantLock lock;
  EXPECT_TRUE(json::decodeFields(R"({"longitude":"x"})", lock).isTypeError());
}

// Only the blank, tab, line feed and carriage return separate tokens; every other byte up to the
// blank is a syntax error there.
TEST(JsonDecode, OnlyTheFourBlanksOfJsonSeparateTokens) {
  // The range runs one past the blank, so 0x21 is tried too. The byte is joined on as a char, so
  // the zero byte stays in the text instead of ending it.
  for (int byte = 0; byte <= 0x21; ++byte) {
    const char c = static_cast<char>(byte);
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    SCOPED_TRACE(byte);
    std::vector<std::int64_t> values;
    const std::string separated = std::string("[1,") + c + "2]";
    EXPECT_EQ(json::decode(separated, values).ok(), blank);
    const std::string around = std::string(1, c) + "{" + c + "}" + c;
    codectest::Event event;
    EXPECT_EQ(json::decode(around, event).ok(), blank);
  }
}

// Whether the quick pass and the state machine of the syntax check judge `text` alike and, where
// both accept it, end the value at the same byte; `accepted` tells whether the quick pass did.
::testing::AssertionResult bothPassesAgree(const std::string& text, bool stream, bool& accepted) {
  std::size_t quickEnd = 0;
  std::size_t scanEnd = 0;
  accepted = json::detail::quickValidate(text, stream, quickEnd);
  const std::optional<json::DecodeError> scanned =
      json::detail::scanValidate(text, stream, scanEnd);
  // The two report in opposite senses: true from the quick pass means accepted, a value from the
  // state machine means an error. Equal flags are therefore a disagreement.
  if (accepted == scanned.has_value()) {
    return ::testing::AssertionFailure()
           << "the quick pass " << (accepted ? "accepts" : "refuses") << ", the state machine "
           << (scanned ? "refuses: " + scanned->message : "accepts");
  }
  // The end is compared only after both accept.
  if (accepted && quickEnd != scanEnd) {
    return ::testing::AssertionFailure()
           << "the quick pass ends at " << quickEnd << ", the state machine at " << scanEnd;
  }
  return ::testing::AssertionSuccess();
}

// The quick pass of the syntax check accepts exactly what its state machine accepts and ends the
// value at the same byte, as whole texts and as streams.
TEST(JsonDecode, BothPassesOfTheSyntaxCheckAgree) {
  // Exactly as deep as allowed; tooDeep adds one level, so the pair tests both sides of the limit
  // in both passes.
  const std::string deep = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  const std::string tooDeep = "[" + deep + "]";
  // clang-format off
  const std::string texts[] = {
      "", " ", "0", "-0", "01", "1.", "1.5e", "1.5e+3", "-", "12 34", "1x",
      R"("a"x)", R"("a)", R"("\u00e9\ud800")", R"("\x")", "\"\x01\"", "\"\xff\"",
      "true", "tru", "truex", "nul",
      "[]", "[1,]", "[1 2]", "[1]]", " [1] x", deep, tooDeep,
      "{}", R"({"a":1})", R"({"a" 1})", R"({"a":})", "{,}", R"({"a":[{},[]]} )",
      // The four blanks of JSON, and bytes near them that are none.
      "\t[1,\r\n2] \n", "{ \"a\"\t:\r1\n}", "\v1", "\f1", "[1,\x0b" "2]", "1\x1f", "\x08[]", "[\x0e]",
      "\x20\x21",
  };
  // clang-format on
  for (const std::string& text : texts) {
    // The mode changes the verdict for texts with something behind the value: "12 34" is refused
    // as a whole text and accepted as a stream.
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(text.substr(0, 40) + (stream ? " (stream)" : ""));
      bool accepted = false;
      EXPECT_TRUE(bothPassesAgree(text, stream, accepted));
    }
  }
}

// The same for strings that hold a byte the syntax check must judge (a quote, a backslash with
// or without a valid escape, a control byte, bytes around 0x20 and 0x80) at every position of the
// first 24, before and after a run of plain bytes, as a value and as a key.
TEST(JsonDecode, BothPassesAgreeOnEveryByteOfAStringWherever) {
  // A lone backslash takes its meaning from what follows: with no tail it escapes the closing
  // quote and the string never ends, with a tail of b it becomes the valid escape \b. The zero
  // byte is built by count, because a plain literal would end at it and give an empty string.
  const std::string judged[] = {
      "\"",   "\\",   "\\\"", "\\u00e9", "\\u00g9", "\\x",  std::string(1, '\0'),
      "\x01", "\x1f", "\x20", "\x21",    "\x7f",    "\x80", "\xc3\xa9",
      "\xff", "\\\\", "\\/",  "\\n\\t",
  };
  std::vector<std::string> texts;
  for (const std::string& bytes : judged) {
    for (std::size_t at = 0; at < 24; ++at) {
      for (const std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{11}}) {
        const std::string inside = std::string(at, 'a') + bytes + std::string(after, 'b');
        texts.push_back("\"" + inside + "\"");
        texts.push_back("{\"" + inside + "\":1}");
        texts.push_back("[\"" + inside);  // cut off inside the string
      }
    }
  }
  std::size_t accepted = 0;
  for (const std::string& text : texts) {
    for (const bool stream : {false, true}) {
      // PrintToString escapes the control bytes, which would otherwise garble the trace.
      SCOPED_TRACE(::testing::PrintToString(text) + (stream ? " (stream)" : ""));
      bool quick = false;
      ASSERT_TRUE(bothPassesAgree(text, stream, quick));
      if (quick) ++accepted;
    }
  }
  // Both kinds occur: the table is no set of texts that all fail alike.
  EXPECT_GT(accepted, 0u);
  EXPECT_LT(accepted, 2 * texts.size());
}

// Runs `body` on a thread with a 256 KiB stack, as the servers' connection threads have.
void onSmallStack(void (*body)()) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  reinterpret_cast<void (*)()>(argument)();
                  return nullptr;
                },
                reinterpret_cast<void*>(body)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(JsonDecode, DeepNestingIsRefusedCleanly) {
  onSmallStack([] {
    for (std::size_t depth : {json::kMaxDepth, json::kMaxDepth + 1, std::size_t{100000}}) {
      const std::string text = std::string(depth, '[') + std::string(depth, ']');
      nlohmann::json any;
      const json::DecodeResult result = json::decode(text, any);
      if (depth <= json::kMaxDepth) {
        EXPECT_TRUE(result.ok());
        // Encoding and printing run on the small stack as well, so they too must manage the
        // greatest depth. Printing is compared by size only, one byte per bracket.
        EXPECT_EQ(json::encode(any).text, text);
        EXPECT_EQ(json::printV(any).size(), text.size());
      } else {
        ASSERT_TRUE(result.isSyntaxError());
        EXPECT_EQ(result.message(), "invalid character '[' exceeded max depth");
        // The offset is that of the first bracket beyond the limit, however many follow: the same
        // for one level too many as for 100000.
        EXPECT_EQ(result.error->offset, json::kMaxDepth + 1);
      }
      json::RawJson raw;
      // The limit holds for raw text as well, though nothing is built from its inner levels.
      EXPECT_EQ(json::decode(text, raw).ok(), depth <= json::kMaxDepth);
      std::vector<Event> events;
      // The list and the object around the text add two levels, so it may have at most kMaxDepth -
      // 2 of its own. Even the first depth, accepted above, is too deep here.
      EXPECT_EQ(json::decode("[{\"x\":" + text + "}]", events).ok(), depth < json::kMaxDepth - 1);
    }
  });
}

}  // namespace

namespace {

// Byte-level mutations of a sample document: the reader must accept exactly what a strict JSON
// parser accepts, and read the same values.
TEST(JsonDecode, AgreesWithAStrictParserOnMutatedInput) {
  const std::string sample =
      R"({"a":[1,-2.5e3,true,false,null,"s\n\u00e9"],"b":{"c":{},"d":[]},"e":0.125,"f":"x"})";
  // Neither this alphabet nor three edits of the sample can yield a surrogate escape or a byte
  // beyond ASCII. That must stay so: the decoder replaces such input, while nlohmann's parser
  // refuses it, and the two would no longer agree.
  const std::string alphabet = "{}[]:,\"\\-+.eE0123456789 \tnultrfasx";
  std::uint32_t seed = 12345;
  // The generator starts from a fixed seed, so a failing round comes back on each run. The low 16
  // bits are dropped because in a generator of this form they repeat after short periods. The
  // bound must not be 0; the text can't become empty, as at most three bytes are erased from a
  // much longer sample.
  auto random = [&seed](std::uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % bound;
  };
  for (int round = 0; round < 5000; ++round) {
    std::string text = sample;
    const std::uint32_t edits = 1 + random(3);
    for (std::uint32_t e = 0; e < edits; ++e) {
      const std::size_t at = random(static_cast<std::uint32_t>(text.size()));
      switch (random(3)) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, alphabet[random(static_cast<std::uint32_t>(alphabet.size()))]);
          break;
        default:
          text[at] = alphabet[random(static_cast<std::uint32_t>(alphabet.size()))];
      }
    }
    SCOPED_TRACE(text);
    nlohmann::json ours;
    const json::DecodeResult result = json::decode(text, ours);
    const bool accepted = nlohmann::json::accept(text);
    // Success is compared, not the kind of error: a number too large for a double, which an edit
    // of the exponent can make, is a type error here and a refusal there.
    ASSERT_EQ(result.ok(), accepted) << result.message();
    if (accepted) {
      EXPECT_EQ(ours, nlohmann::json::parse(text));
    }
  }
}

}  // namespace
