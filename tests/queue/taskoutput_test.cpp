/*
 * Runs DecodeTaskOutput and ToDatabaseText over tables of inputs with known results. Accepted
 * documents are compared as raw text, so a decoder that parsed a value and wrote it out again
 * would fail; refused ones are matched against a piece of the error text. The tables feed
 * value-parameterized suites through GetParam, while the deep nesting and "after" cases are plain
 * tests that put their documents together in code.
 */
#include "queue/taskoutput.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace drovane::queue {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// The name becomes the suffix of the GoogleTest test name, so it must be unique in its table and
// hold only letters, digits and underscores. An expected data of nullopt means the document gives
// no data, while the text null means it has a data member whose value is null.
struct Good {
  string name;
  string input;
  optional<string> data;
  std::vector<NewTask> tasks;
};

// GoogleTest finds this overload by argument-dependent lookup when it shows the parameter; without
// it a failure would print the raw bytes of the struct.
void PrintTo(const Good& c, std::ostream* os) { *os << c.name; }

class DecodeGood : public testing::TestWithParam<Good> {};

TEST_P(DecodeGood, KeepsExactValues) {
  const Good& c = GetParam();
  auto out = DecodeTaskOutput(c.input);
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(out->Data, c.data);
  // The sizes must agree before the loop, which indexes both vectors up to the expected count.
  ASSERT_EQ(out->NewTasks.size(), c.tasks.size());
  for (std::size_t i = 0; i < c.tasks.size(); ++i) {
    EXPECT_EQ(out->NewTasks[i].Queue, c.tasks[i].Queue) << i;
    EXPECT_EQ(out->NewTasks[i].Data, c.tasks[i].Data) << i;
  }
}

// Values keep their spelling, inner spaces and escapes included, and only the space around them
// goes. Member names match after their escapes are decoded and without regard to case, even with
// U+017F for s and U+212A for k. Of repeated members the last one counts, so a later null
// new_tasks clears the list. In FollowUps the null element still takes a place, with an empty
// queue and no data, whereas the explicit null data is kept as the text null. 1e400 is beyond the
// range of a double and must survive as text.
INSTANTIATE_TEST_SUITE_P(
    TaskOutput, DecodeGood,
    testing::Values(
        Good{"DataObject", R"({"data":{"a": 1,  "b" :[true]}})", R"({"a": 1,  "b" :[true]})", {}},
        Good{"WhiteSpaceAroundEverything", " \n\t{ \"data\" \r\n:\t [1, 2 ,3]  } \n", "[1, 2 ,3]", {}},
        Good{"Null", "null", nullopt, {}},
        Good{"NullWithLineBreak", "  null\n", nullopt, {}},
        Good{"EmptyObject", "{}", nullopt, {}},
        Good{"DataNull", R"({"data":null})", "null", {}},
        Good{"BigDecimal", R"({"data":123456789012345678901234567890.5})", "123456789012345678901234567890.5", {}},
        Good{"HugeExponent", R"({"data": 1e400 })", "1e400", {}},
        Good{"NegativeTinyNumber", R"({"data":-0.000000000000000000000000000001E-400})",
             "-0.000000000000000000000000000001E-400", {}},
        Good{"StringWithEscapes", R"({"data":"x\u0041\n\"y"})", R"("x\u0041\n\"y")", {}},
        Good{"FalseAndTrue", R"({"data":false})", "false", {}},
        Good{"CaseInsensitiveNames",
             R"({"DATA":1,"New_Tasks":[{"QUEUE":"a","Data":2}]})",
             "1",
             {NewTask{"a", "2"}}},
        Good{"EscapedKey", R"({"d\u0061ta":7})", "7", {}},
        Good{"LongSAsS", "{\"new_ta\xC5\xBFks\":[{\"queue\":\"a\",\"data\":1}]}", nullopt, {NewTask{"a", "1"}}},
        Good{"KelvinAsK", "{\"new_tas\xE2\x84\xAAs\":[{\"queue\":\"a\",\"data\":1}]}", nullopt, {NewTask{"a", "1"}}},
        Good{"FollowUps",
             R"({"new_tasks":[{"queue":"a","data":{"x": 1}}, null ,{"queue":"b"},{"queue":null,"data":null}]})",
             nullopt,
             {NewTask{"a", R"({"x": 1})"}, NewTask{"", nullopt}, NewTask{"b", nullopt}, NewTask{"", "null"}}},
        Good{"NewTasksNull", R"({"new_tasks":null,"data":[]})", "[]", {}},
        Good{"NewTasksEmpty", R"({"new_tasks":[]})", nullopt, {}},
        Good{"LaterDataWins", R"({"data":1,"data":{"z":2}})", R"({"z":2})", {}},
        Good{"LaterNewTasksWin",
             R"({"new_tasks":[{"queue":"a","data":1}],"new_tasks":[{"queue":"b","data":2}]})",
             nullopt,
             {NewTask{"b", "2"}}},
        Good{"NullNewTasksClears", R"({"new_tasks":[{"queue":"a","data":1}],"New_tasks":null})", nullopt, {}},
        Good{"LaterQueueWins", R"({"new_tasks":[{"queue":"a","queue":"b","data":1,"data":[2]}]})", nullopt,
             {NewTask{"b", "[2]"}}},
        Good{"NullQueueIsEmpty", R"({"new_tasks":[{"queue":"a","queue":null,"data":1}]})", nullopt,
             {NewTask{"", "1"}}},
        Good{"OtherMembersIgnored",
             R"({"extra":{"new_tasks":5,"data":"no"},"list":[[{"queue":1}]],"data":[{"data":1}]})",
             R"([{"data":1}])",
             {}},
        Good{"FollowUpDataLooksLikeOutput",
             R"({"new_tasks":[{"data":{"queue":5,"new_tasks":"x"},"queue":"q","other":[1]}]})",
             nullopt,
             {NewTask{"q", R"({"queue":5,"new_tasks":"x"})"}}},
        Good{"LongInteger", "{\"data\":" + string(400, '9') + "}", string(400, '9'), {}},
        Good{"NumbersEverywhere", R"({"new_tasks":[{"queue":"n","data":[1e999,-0,0.5E+3,{"k":-12e-5}]}],"x":1e9999})",
             nullopt, {NewTask{"n", "[1e999,-0,0.5E+3,{\"k\":-12e-5}]"}}},
        Good{"NumberThenSpace", "{\"data\":12345678901234567890123 ,\"n\":1}", "12345678901234567890123", {}},
        Good{"DigitsInStrings", R"({"data":"1e400 \" 12","queue":"-1"})", R"("1e400 \" 12")", {}},
        Good{"DeepNesting", R"({"data":[[[[[{"a":[[[]]]}]]]]]})", R"([[[[[{"a":[[[]]]}]]]]])", {}}),
    [](const testing::TestParamInfo<Good>& p) { return p.param.name; });

struct Bad {
  string name;
  string input;
  string fragment;  // part of the error text
};

void PrintTo(const Bad& c, std::ostream* os) { *os << c.name; }

class DecodeBad : public testing::TestWithParam<Bad> {};

TEST_P(DecodeBad, IsAnError) {
  const Bad& c = GetParam();
  auto out = DecodeTaskOutput(c.input);
  // An accepted document ends the test here, as there would be no error text to search.
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().What().find(c.fragment), string::npos) << out.error().What();
}

// Inputs holding a NUL pass their length, because a string made from the bare literal would end at
// that NUL. With length 3 the first of them is two braces and the NUL, without the last brace. A
// NUL after a complete document has its own message, while one inside a string is invalid JSON.
// Well-formed JSON of the wrong type is reported by the type found or by the member it was found
// in.
INSTANTIATE_TEST_SUITE_P(
    TaskOutput, DecodeBad,
    testing::Values(Bad{"Empty", "", "empty"}, Bad{"OnlyWhiteSpace", " \n ", "empty"},
                    Bad{"TrailingText", "{} x", "invalid JSON"}, Bad{"TwoDocuments", "{}{}", "invalid JSON"},
                    Bad{"TrailingNull", "null null", "invalid JSON"},
                    Bad{"NulAfterDocument", string("{}\0{", 3), "NUL"},
                    Bad{"NulInsideString", string("{\"data\":\"a\0b\"}", 14), "invalid JSON"},
                    Bad{"Array", "[]", "array"}, Bad{"Number", "42", "number"}, Bad{"String", "\"s\"", "string"},
                    Bad{"True", "true", "boolean"}, Bad{"NewTasksObject", R"({"new_tasks":{}})", "new_tasks"},
                    Bad{"NewTasksString", R"({"new_tasks":"a"})", "new_tasks"},
                    Bad{"ElementNumber", R"({"new_tasks":[1]})", "element of new_tasks"},
                    Bad{"ElementArray", R"({"new_tasks":[[]]})", "element of new_tasks"},
                    Bad{"QueueNumber", R"({"new_tasks":[{"queue":1}]})", "queue"},
                    Bad{"QueueObject", R"({"new_tasks":[{"QUEUE":{}}]})", "queue"},
                    Bad{"TrailingComma", R"({"data":1,})", "invalid JSON"},
                    Bad{"NaN", R"({"data":NaN})", "invalid JSON"}, Bad{"LeadingZero", R"({"data":01})", "invalid JSON"},
                    Bad{"InvalidUtf8", "{\"data\":\"\xff\"}", "invalid JSON"},
                    Bad{"Comment", "// c\n{}", "invalid JSON"}, Bad{"ByteOrderMark", "\xEF\xBB\xBF{}", "invalid JSON"},
                    Bad{"MalformedNumbers", R"({"data":[1.e5]})", "invalid JSON"},
                    Bad{"PlusSign", R"({"data":+1})", "invalid JSON"},
                    Bad{"MinusAlone", R"({"data":-})", "invalid JSON"},
                    Bad{"NumberGlued", R"({"data":12ab})", "invalid JSON"},
                    Bad{"NumberPair", R"({"data":1 2})", "invalid JSON"},
                    Bad{"NumberAsKey", R"({1:2})", "invalid JSON"},
                    Bad{"Unterminated", R"({"data":[1,2)", "invalid JSON"}),
    [](const testing::TestParamInfo<Bad>& p) { return p.param.name; });

// A decoder that used a call frame for each level could run out of stack at 200,000 levels. The
// nested text must also come back whole, not merely be accepted.
TEST(TaskOutput, VeryDeepNestingIsNoCrash) {
  string deep(200000, '[');
  deep += string(200000, ']');
  auto out = DecodeTaskOutput("{\"data\":" + deep + "}");
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(out->Data, deep);
}

struct TextCase {
  string name;
  string in;
  string out;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class DatabaseText : public testing::TestWithParam<TextCase> {};

TEST_P(DatabaseText, RemovesNulAndReplacesIllFormedSequences) {
  EXPECT_EQ(ToDatabaseText(GetParam().in), GetParam().out);
}

// U+FFFD, the replacement character, in UTF-8. Being a std::string, it lets the table join
// literals with plus.
const string R = "\xEF\xBF\xBD";

// A cut-off sequence that began well becomes one replacement: E2 82 before z gives one, and z
// stays. Bytes that cannot belong together are replaced one by one: 80 may not follow E0, so E0 80
// 80 gives three, and F4 90 80 80, above U+10FFFF, gives four. F4 8F BF BF is U+10FFFF itself and
// is kept. In TruncatedFourByte the literal is split before b, since b is a hex digit and would
// otherwise be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    TaskOutput, DatabaseText,
    testing::Values(TextCase{"Ascii", "plain text\n", "plain text\n"}, TextCase{"Nul", string("a\0b\0", 4), "ab"},
                    TextCase{"TwoByte", "caf\xC3\xA9", "caf\xC3\xA9"},
                    TextCase{"FourByte", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
                    TextCase{"StrayContinuation", "a\x80z", "a" + R + "z"}, TextCase{"InvalidLead", "\xFF\xFE", R + R},
                    TextCase{"TruncatedTwoByte", "x\xC3", "x" + R},
                    TextCase{"TruncatedThreeByte", "\xE2\x82z", R + "z"},
                    TextCase{"TruncatedFourByte", "a\xF0\x9F\x98" "b", "a" + R + "b"},
                    TextCase{"Overlong", "\xC0\xAF", R + R}, TextCase{"OverlongThreeByte", "\xE0\x80\x80", R + R + R},
                    TextCase{"Surrogate", "\xED\xA0\x80", R + R + R},
                    TextCase{"AboveUnicode", "\xF4\x90\x80\x80", R + R + R + R},
                    TextCase{"LastValid", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}),
    [](const testing::TestParamInfo<TextCase>& p) { return p.param.name; });

// A follow-up may wait for earlier follow-ups of the same document, named
// by their index; anything else refuses the whole document.
TEST(TaskOutput, AfterNamesEarlierFollowUps) {
  struct Case {
    const char* after;              // the third follow-up's "after"
    std::vector<std::size_t> want;  // when accepted
    const char* error;              // part of the error, nullptr when accepted
  };
  // The list under test belongs to index 2, so only 0 and 1 are earlier; 2 would be the task
  // itself. An accepted list comes back sorted and without duplicates: [1, 0, 1] gives 0, 1. An
  // index must also be spelled as a plain integer, so 1e0 is refused although its value is 1, and
  // the error quotes the number as written, even one too long for an integer type.
  const Case cases[] = {
      {"[0, 1]", {0, 1}, nullptr},
      {"[1, 0, 1]", {0, 1}, nullptr},
      {"[]", {}, nullptr},
      {"null", {}, nullptr},
      {"[2]", {}, "after of new task 2 names 2, not the index of an earlier new task"},
      {"[3]", {}, "names 3, not the index"},
      {"[-1]", {}, "names -1, not the index"},
      {"[0.5]", {}, "names 0.5, not the index"},
      {"[1e0]", {}, "names 1e0, not the index"},
      {"[99999999999999999999999]", {}, "names 99999999999999999999999, not the index"},
      {"[\"0\"]", {}, "cannot decode string in after of new task 2"},
      {"[[0]]", {}, "cannot decode array in after of new task 2"},
      {"[null]", {}, "cannot decode null in after of new task 2"},
      {"0", {}, "cannot decode number as after, expected an array or null"},
      {"{}", {}, "cannot decode object as after"},
  };
  for (const auto& c : cases) {
    // All cases run inside one test, so the trace tells which list a failure belongs to. A failed
    // ASSERT leaves the test and skips the cases after it.
    SCOPED_TRACE(c.after);
    // Two follow-ups without the member come first, to give the third something to name. The
    // upper-case AFTER also checks that this name is matched without regard to case.
    const std::string doc = std::string(R"({"new_tasks":[{"queue":"shard","data":1},{"queue":"shard","data":2},)") +
                            R"({"queue":"report","data":3,"AFTER":)" + c.after + "}]}";
    auto out = DecodeTaskOutput(doc);
    if (c.error != nullptr) {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().What().find(c.error), std::string::npos) << out.error().What();
      continue;
    }
    ASSERT_TRUE(out) << out.error().What();
    ASSERT_EQ(out->NewTasks.size(), 3u);
    // A follow-up that has no such member waits for nothing.
    EXPECT_TRUE(out->NewTasks[0].After.empty());
    EXPECT_EQ(out->NewTasks[2].After, c.want);
    // The data before the list in the same object must be left as it was.
    EXPECT_EQ(out->NewTasks[2].Data, "3");
  }
}

}  // namespace
}  // namespace drovane::queue
