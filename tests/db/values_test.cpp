// Parameter values and result columns against a real server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "db/timestamp.hpp"
#include "db_test_util.hpp"

namespace drovane::db::test {
namespace {

using drovane::test::TempDatabase;
using std::chrono::system_clock;

// Members are built in order and destroyed in reverse: the connection goes before its pool, and
// the pool before the database it points to. Keep this order when adding members.
class Values : public ::testing::Test {
 protected:
  TempDatabase tdb{false};
  std::shared_ptr<Pool> pool = MustPool(tdb.ConnString());
  Conn conn = MustAcquire(*pool);
};

TEST_F(Values, TextArrayRoundTripsAnyText) {
  // The list mixes array syntax (commas, braces, quotes, backslashes), blanks and the word NULL in
  // several cases. Sent unquoted, an element such as a,b would split in two and NULL would arrive
  // as an SQL null.
  const std::vector<std::string> nasty = {
      "plain", "",    " ",   "  padded  ", "a,b", "{", "}", "{a,b}", "\"", "\\", "a\"b\\c", "\\\"", "NULL",
      "null",  "Null", "'",   "$1",        "\n",  "tab\there", "ünïcødé ✓", "(x)", "[1]", "a b,c{d}\"e\\f"};
  // The ordinality column numbers the elements and the sort follows it, so row i can be compared
  // with input i.
  auto rows = conn.Query(Scope::Never(),
                         "SELECT x, x IS NULL, n FROM unnest($1::text[]) WITH ORDINALITY AS u(x, n) ORDER BY n",
                         std::vector<Param>{Param::TextArray(nasty)});
  ASSERT_TRUE(rows) << rows.error().What();
  std::size_t i = 0;
  while (rows->Next()) {
    std::string x;
    bool is_null = true;
    std::int64_t n = 0;
    ASSERT_TRUE(rows->Scan(&x, &is_null, &n));
    ASSERT_LT(i, nasty.size());
    EXPECT_EQ(x, nasty[i]) << "element " << n;
    EXPECT_FALSE(is_null) << "element " << n;
    ++i;
  }
  // Without this count, a result that ended early would pass, since the loop only checks the rows
  // it gets.
  EXPECT_EQ(i, nasty.size());
  // An empty vector has to arrive as an empty array; a null array would have a null cardinality,
  // not 0.
  EXPECT_EQ(Value(conn, "SELECT cardinality($1::text[])", {Param::TextArray({})}), "0");
}

// Three inputs have three outcomes: no value is an SQL null, the text null is a JSON null that SQL
// does not count as null, and an empty string is an error.
TEST_F(Values, JsonAbsentIsSqlNullAndDistinctFromEmptyAndJsonNull) {
  EXPECT_EQ(Value(conn, "SELECT $1::jsonb IS NULL", {Param::Json(std::nullopt)}), "t");
  EXPECT_EQ(Value(conn, "SELECT ($1::jsonb IS NULL)::text || ' ' || $1::jsonb::text",
                  {Param::Json(std::string("null"))}),
            "false null");
  // The empty string is not valid JSON, so the server refuses it with 22P02, its code for text it
  // can't read as the type.
  auto empty = conn.Exec(Scope::Never(), "SELECT $1::jsonb", std::vector<Param>{Param::Json(std::string())});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().FindCode(), "22P02") << empty.error().What();
  // jsonb does not keep the input text: it sorts the keys and puts a space after each colon and
  // comma, hence a before b in the expected string.
  EXPECT_EQ(Value(conn, "SELECT $1::jsonb::text", {Param::Json(std::string(R"({"b":[1,"x\"y"], "a":null})"))}),
            R"({"a": null, "b": [1, "x\"y"]})");
}

TEST_F(Values, IntegersAndReferences) {
  const std::int64_t big = std::numeric_limits<std::int64_t>::min();
  std::int64_t got64 = 0;
  std::int32_t got32 = 0;
  ASSERT_TRUE(conn.QueryRow(Scope::Never(), "SELECT $1::bigint, $2::integer",
                            std::vector<Param>{Param::Int64(big), Param::Int32(std::numeric_limits<std::int32_t>::min())})
                  .Scan(&got64, &got32));
  EXPECT_EQ(got64, big);
  EXPECT_EQ(got32, std::numeric_limits<std::int32_t>::min());

  const std::int64_t node = 9'007'199'254'740'993;  // not exact as a double
  // This is 2^53 + 1, so a trip through a double would show as a last digit of 2 instead of 3.
  EXPECT_EQ(Value(conn, "SELECT $1::bigint", {Param::Int64Ref(&node)}), "9007199254740993");
  EXPECT_EQ(Value(conn, "SELECT $1::bigint IS NULL", {Param::Int64Ref(nullptr)}), "t");
  EXPECT_EQ(Value(conn, "SELECT $1::text IS NULL", {Param::Null()}), "t");
}

TEST_F(Values, TextWithNulByteIsRefusedNotTruncated) {
  // The explicit length 5 keeps the bytes after the NUL; built from the literal alone, the string
  // would end at ab and the test would prove nothing.
  auto r = conn.Exec(Scope::Never(), "SELECT $1::text", std::vector<Param>{Param::Text(std::string("ab\0cd", 5))});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("NUL"), std::string::npos) << r.error().What();
  // The refusal concerns the value alone, so the connection stays usable.
  EXPECT_FALSE(conn.Broken());
}

TEST_F(Values, TimestampsAreExactInstantsWhateverTheSessionZone) {
  struct Case {
    const char* zone;
    const char* literal;
  };
  const Case cases[] = {
      {"UTC", "2024-02-29 23:59:59.123456+00"},
      {"Asia/Kolkata", "2001-09-09 01:46:40.000001+00"},
      {"America/St_Johns", "1999-12-31 23:59:59.5+00"},
      {"Europe/Amsterdam", "1900-01-01 00:00:00+00"},  // local mean time: a seconds offset
      {"Pacific/Kiritimati", "1969-12-31 23:59:59.999999+00"},
      {"America/Los_Angeles", "2262-04-11 23:47:16+00"},
      {"UTC", "1677-09-21 00:12:44+00"},
      // A producer's odd values, over the server's whole range.
      {"UTC", "1600-01-01 00:00:00+00"},
      {"Europe/Amsterdam", "1600-02-29 12:00:00+00"},
      {"UTC", "200000-01-01 00:00:00+00"},
      {"America/Los_Angeles", "4713-11-24 00:00:00+00 BC"},
      {"UTC", "0001-01-01 00:00:00+00 BC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.literal);
    // The setting lasts for the session, so each case sets its own zone, UTC included, rather than
    // inherit the previous one.
    MustExec(conn, std::string("SET TimeZone TO '") + c.zone + "'");
    Timestamp ts;
    std::string micros;
    std::string text;
    // The server works out the expected count itself, and the epoch does not depend on the session
    // zone. The cast to numeric(30,0) drops the decimals: 1999-12-31 23:59:59.5 gives
    // 946684799500000.
    ASSERT_TRUE(conn.QueryRow(Scope::Never(),
                              "SELECT t, (extract(epoch FROM t) * 1000000)::numeric(30,0)::text, t::text "
                              "FROM (SELECT $1::timestamptz AS t) s",
                              std::vector<Param>{Param::Text(c.literal)})
                    .Scan(&ts, &micros, &text));
    EXPECT_TRUE(ts.valid);
    auto got = std::chrono::duration_cast<std::chrono::microseconds>(ts.time.time_since_epoch()).count();
    EXPECT_EQ(std::to_string(got), micros) << "server text " << text;
  }
  // Starts out valid with a real time, so the check passes only if scanning a null clears the
  // flag.
  Timestamp null_ts{std::chrono::floor<std::chrono::microseconds>(system_clock::now()), true};
  ASSERT_TRUE(conn.QueryRow(Scope::Never(), "SELECT NULL::timestamptz").Scan(&null_ts));
  EXPECT_FALSE(null_ts.valid);
}

TEST(ValuesConnect, TimestampsReadWithANonIsoDateStyle) {
  TempDatabase tdb{false};
  // In the German style the server writes the day first, as 06.05.2020. The scan must still give
  // the same instant, with the .25 seconds as the final 250 milliseconds.
  auto pool = MustPool(tdb.ConnString() + " options='-c DateStyle=German'");
  auto conn = MustAcquire(*pool);
  Timestamp ts;
  ASSERT_TRUE(conn.QueryRow(Scope::Never(), "SELECT '2020-05-06 07:08:09.25+00'::timestamptz").Scan(&ts));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(ts.time.time_since_epoch()).count(),
            1588748889250);
}

// Exercises the parser alone, with no server.
TEST(TimestampText, Forms) {
  struct Case {
    const char* text;
    std::int64_t micros;  // since the epoch
  };
  // The offset is subtracted from the local time, so 05:30:00.000001+05:30 is 1, and it may carry
  // seconds. A fraction is read by place: .1 is 100000 microseconds. 1 BC comes directly before
  // year 1, with no year 0 between. The last two cases share a result because the later one is
  // held at the 64-bit maximum instead of wrapping.
  const Case ok[] = {
      {"1970-01-01 00:00:00+00", 0},
      {"1970-01-01 01:00:00+01", 0},
      {"1969-12-31 19:00:00-05", 0},
      {"1970-01-01 05:30:00.000001+05:30", 1},
      {"1970-01-01 00:19:32+00:19:32", 0},
      {"1970-01-01 00:00:00.1+00", 100000},
      {"1969-12-31 23:59:59.999999+00", -1},
      {"2000-02-29 00:00:00+00", 951782400000000},
      {"1600-01-01 00:00:00+00", -11676096000000000},
      {"1600-02-29 12:00:00+00", -11670955200000000},
      {"200000-01-01 00:00:00+00", 6249223180800000000},
      {"4713-11-24 00:00:00+00 BC", -210835180800000000},
      {"0001-12-31 23:59:59+00 BC", -62135596801000000},
      // The server's last years lie beyond 64-bit microseconds since 1970.
      {"294247-01-10 04:00:54.775807+00", std::numeric_limits<std::int64_t>::max()},
      {"294276-12-31 23:59:59.999999+00", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : ok) {
    auto t = ParseTimestamptz(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().What();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(t->time_since_epoch()).count(), c.micros)
        << c.text;
  }
  // The server's infinities map to the two ends of Instant.
  EXPECT_EQ(*ParseTimestamptz("infinity"), Instant::max());
  EXPECT_EQ(*ParseTimestamptz("-infinity"), Instant::min());
  // An offset is required, as is the time of day, and nothing may follow a complete value except
  // BC. Dates are checked against the calendar: 2100 is no leap year, being divisible by 100 but
  // not by 400, while 2000 and 1600 are.
  for (const char* bad : {"", "2020-01-01", "2020-01-01 00:00:00", "2020-13-01 00:00:00+00", "2020-02-30 00:00:00+00",
                          "2100-02-29 00:00:00+00", "06.05.2020 07:08:09 UTC", "2020-01-01 00:00:00+00 junk",
                          "0044-03-15 12:00:00+00 BCE", "2020-00-01 00:00:00+00"}) {
    EXPECT_FALSE(ParseTimestamptz(bad)) << bad;
  }
}

TEST_F(Values, ScanErrorsAndNoRows) {
  std::int64_t v = 0;
  // A plain integer has no way to show a null, so the scan fails; the optional further down takes
  // one.
  auto null_scan = conn.QueryRow(Scope::Never(), "SELECT NULL::bigint").Scan(&v);
  ASSERT_FALSE(null_scan);
  EXPECT_NE(null_scan.error().What().find("NULL"), std::string::npos);

  std::string a;
  // Two columns into one target is an error, but a different one from kNoRows, so a caller testing
  // for an empty result does not mistake the mismatch for it.
  auto count = conn.QueryRow(Scope::Never(), "SELECT 1, 2").Scan(&a);
  ASSERT_FALSE(count);
  EXPECT_FALSE(count.error().Is(db::kNoRows));

  auto none = conn.QueryRow(Scope::Never(), "SELECT 1 WHERE false").Scan(&v);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(db::kNoRows));

  // Both targets start with the opposite of what is expected, so the scan has to write each of
  // them.
  std::optional<std::string> maybe = "x";
  bool flag = false;
  ASSERT_TRUE(conn.QueryRow(Scope::Never(), "SELECT NULL::text, true").Scan(&maybe, &flag));
  EXPECT_FALSE(maybe.has_value());
  EXPECT_TRUE(flag);
}

TEST_F(Values, ServerErrorsCarryTheirTextAndSqlstate) {
  auto r = conn.Exec(Scope::Never(), "SELECT * FROM no_such_table");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().FindCode(), "42P01");
  EXPECT_NE(r.error().What().find("relation \"no_such_table\" does not exist"), std::string::npos)
      << r.error().What();
  // A statement the server rejects leaves the connection usable, and the next query runs on it.
  EXPECT_FALSE(conn.Broken());
  // Division by zero is reported by Query itself here, before any call to Next.
  auto q = conn.Query(Scope::Never(), "SELECT $1::int / 0", std::vector<Param>{Param::Int32(1)});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().FindCode(), "22012");
  EXPECT_EQ(Value(conn, "SELECT 1"), "1");
}

TEST_F(Values, CommandTags) {
  MustExec(conn, "CREATE TABLE t(x int)");
  auto ins = conn.Exec(Scope::Never(), "INSERT INTO t SELECT generate_series(1, $1::int)",
                       std::vector<Param>{Param::Int32(3)});
  ASSERT_TRUE(ins);
  // In an INSERT tag the row count is the last number; the 0 before it is not a count.
  EXPECT_EQ(ins->text, "INSERT 0 3");
  EXPECT_EQ(ins->RowsAffected(), 3);
  // The table holds 1, 2 and 3, and x > 1 matches two of them.
  auto upd = conn.Exec(Scope::Never(), "UPDATE t SET x = x + 1 WHERE x > $1", std::vector<Param>{Param::Int32(1)});
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->RowsAffected(), 2);
  auto create = conn.Exec(Scope::Never(), "CREATE TABLE u(y int)");
  ASSERT_TRUE(create);
  // The tag of CREATE TABLE has no number, which reads as 0 rows.
  EXPECT_EQ(create->RowsAffected(), 0);
}

TEST_F(Values, RowsCursor) {
  auto rows = conn.Query(Scope::Never(), "SELECT g FROM generate_series(1, $1::int) g", std::vector<Param>{Param::Int32(3)});
  ASSERT_TRUE(rows);
  std::vector<std::int64_t> got;
  while (rows->Next()) {
    std::int64_t g = 0;
    ASSERT_TRUE(rows->Scan(&g));
    got.push_back(g);
  }
  EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2, 3}));
  // Next returns false at the end of the rows, so Err is what tells a finished result from a
  // failed one.
  EXPECT_FALSE(rows->Err());
  EXPECT_FALSE(rows->Next());

  auto closed = conn.Query(Scope::Never(), "SELECT 1");
  ASSERT_TRUE(closed);
  closed->Close();
  // The single row was never read, yet after Close the cursor gives nothing more.
  EXPECT_FALSE(closed->Next());
}

}  // namespace
}  // namespace drovane::db::test
