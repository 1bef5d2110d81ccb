/*
 * Tests level parsing and naming, local RFC 3339 time text, text-form quoting and key order, JSON
 * key names, rotation backup names and function-name extraction. Most tests walk a table of cases
 * and stream the case into each failure message. ScopedTZ fixes the local zone for the tests whose
 * output depends on it, so it must be constructed before any formatting.
 */
#include "logging/format.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/time.h"
#include "logging/writers.h"

namespace qlv::logging {
namespace {

using namespace std::chrono_literals;

// 2025-05-09T08:52:57.005 UTC
const std::chrono::system_clock::time_point kTime =
    std::chrono::sys_days{std::chrono::year{2025} / 5 / 9} + 8h + 52min + 57s + 5ms;

// Switches the process's local time zone for one test.
class ScopedTZ {
 public:
  // Saves any existing TZ value before overwriting it; tzset makes the C library reread TZ, so
  // local-time conversions see the new zone at once.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back the saved TZ, or removes TZ when none was set, and calls tzset again so later tests
  // see the process's original zone.
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset at construction, which tells the destructor to unset it rather than
  // set it.
  std::optional<std::string> old_;
};

TEST(LevelTest, Parse) {
  struct Case {
    const char* name;
    std::optional<Level> want;
  };
  // Parsing ignores case but nothing else: a leading space, a longer word or a digit all give
  // nullopt.
  const Case cases[] = {
      {"panic", Level::kPanic},   {"FATAL", Level::kFatal},      {"Error", Level::kError},
      {"warn", Level::kWarning},  {"WARNING", Level::kWarning},  {"info", Level::kInfo},
      {"INFO", Level::kInfo},     {"debug", Level::kDebug},      {"trace", Level::kTrace},
      {"", std::nullopt},         {"information", std::nullopt}, {" info", std::nullopt},
      {"warnings", std::nullopt}, {"5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLevel(c.name), c.want) << c.name;
  }
}

TEST(LevelTest, PrintedNamesParseBack) {
  for (Level l : {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning, Level::kInfo, Level::kDebug,
                  Level::kTrace}) {
    // Round-trips even for kWarning, whose printed name "warning" differs from the shorter
    // accepted "warn".
    EXPECT_EQ(ParseLevel(LevelName(l)), l) << LevelName(l);
  }
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
}

// Times are RFC 3339 in local time with three fractional digits; "Z" for UTC, else "+hh:mm".
TEST(FormatTest, Time) {
  struct Case {
    const char* tz;
    bool millis;
    const char* want;
  };
  // POSIX TZ strings: "CET-1" is one hour east of UTC, so 08:52:57 becomes 09:52:57+01:00;
  // "<-0330>3:30" is three and a half hours west, giving 05:22:57-03:30.
  const Case cases[] = {
      {"UTC0", true, "2025-05-09T08:52:57.005Z"},
      {"UTC0", false, "2025-05-09T08:52:57Z"},
      {"CET-1", true, "2025-05-09T09:52:57.005+01:00"},
      {"<-0330>3:30", true, "2025-05-09T05:22:57.005-03:30"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(core::FormatLocalRFC3339(kTime, c.millis), c.want) << c.tz;
  }
  ScopedTZ tz("UTC0");
  // 57.005 s plus 999999 us is 58.004999 s; the expected ".004" shows the fraction is truncated,
  // not rounded.
  EXPECT_EQ(core::FormatLocalRFC3339(kTime + 999999us, true), "2025-05-09T08:52:58.004Z");
}

// Values with anything but letters, digits and - . _ / @ ^ + are double-quoted with escapes.
TEST(FormatTest, TextQuoting) {
  ScopedTZ tz("UTC0");
  struct Case {
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "msg=plain"},
      {"a-b.c_d/e@f^g+h09AZ", "msg=a-b.c_d/e@f^g+h09AZ"},
      {"two words", R"(msg="two words")"},
      {"k=v", R"(msg="k=v")"},
      {R"(say "hi")", R"(msg="say \"hi\"")"},
      {"back\\slash", R"(msg="back\\slash")"},
      {"line\nbreak\ttab", R"(msg="line\nbreak\ttab")"},
      {"\x1b[31mred\x1b[0m", R"(msg="\u001b[31mred\u001b[0m")"},
      {"caf\xc3\xa9", "msg=\"caf\xc3\xa9\""},
      {"a:b", R"(msg="a:b")"},
  };
  for (const auto& c : cases) {
    // Empty function and file strings leave the func and file keys out of the line.
    Record rec{kTime, Level::kInfo, c.message, "", "", {}};
    EXPECT_EQ(FormatLine(rec, Form::kText), "time=\"2025-05-09T08:52:57.005Z\" level=info " + c.want + "\n")
        << c.message;
  }
}

// Text keys: time, level, msg, func, file, then the attached fields by name; never colour codes.
TEST(FormatTest, TextKeyOrder) {
  ScopedTZ tz("UTC0");
  Record rec{kTime,
             Level::kError,
             "Failed",
             "qlv::zqamqp::Connection::Send",
             "src/zqamqp/connection.cpp:42",
             {{"error", "send failed: timeout"}, {"package", "zqamqp"}}};
  EXPECT_EQ(FormatLine(rec, Form::kText),
            "time=\"2025-05-09T08:52:57.005Z\" level=error msg=Failed func=\"qlv::zqamqp::Connection::Send\" "
            "file=\"src/zqamqp/connection.cpp:42\" error=\"send failed: timeout\" package=zqamqp\n");
  // The first 33 characters cover the time value and "level", enough to show that kInitialText
  // drops the milliseconds.
  EXPECT_EQ(FormatLine(rec, Form::kInitialText).substr(0, 33), "time=\"2025-05-09T08:52:57Z\" level");
  // A field named like one of the line's own keys cannot hide or duplicate it.
  Record clash{kTime, Level::kInfo, "m", "", "", {{"level", "x"}, {"msg", "y"}}};
  // Fields whose keys equal line keys are written after the line's own keys with a "fields."
  // prefix.
  EXPECT_EQ(FormatLine(clash, Form::kText),
            "time=\"2025-05-09T08:52:57.005Z\" level=info msg=m fields.level=x fields.msg=y\n");
}

// JSON lines carry "@timestamp" and "message" (not "time"/"msg") and sorted keys.
TEST(FormatTest, JSONKeys) {
  ScopedTZ tz("CET-1");
  Record rec{kTime, Level::kWarning, "say \"hi\"\n", "main", "cmd/qlv_kwx/main.cpp:7", {{"error", "boom"}}};
  const std::string line = FormatLine(rec, Form::kJSON);
  ASSERT_TRUE(line.ends_with("}\n"));
  // The only newline is the terminator, so the newline inside the message must come out escaped.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line,
            R"({"@timestamp":"2025-05-09T09:52:57.005+01:00","error":"boom","file":"cmd/qlv_kwx/main.cpp:7",)"
            R"("func":"main","level":"warning","message":"say \"hi\"\n"})"
            "\n");
  const auto j = nlohmann::json::parse(line);
  EXPECT_FALSE(j.contains("time"));
  EXPECT_FALSE(j.contains("msg"));

  Record clash{kTime, Level::kInfo, "m", "", "", {{"message", "shadow"}}};
  // The prefixed copy keeps the field's value while "message" keeps the record's message; no func
  // key appears when the function is empty.
  const auto c = nlohmann::json::parse(FormatLine(clash, Form::kJSON));
  EXPECT_EQ(c["message"], "m");
  EXPECT_EQ(c["fields.message"], "shadow");
  EXPECT_FALSE(c.contains("func"));
}

TEST(FormatTest, BackupName) {
  // 123456 us yields ".123" in every expected name, again truncated to milliseconds.
  const auto t = std::chrono::sys_days{std::chrono::year{2025} / 5 / 9} + 8h + 52min + 57s + 123456us;
  struct Case {
    const char* path;
    const char* want;
  };
  // The stamp goes before the last extension of the final path component; "logs.d/app" has none,
  // so the stamp is appended and the dot in the directory is left alone.
  const Case cases[] = {
      {"app.log", "app-2025-05-09T08-52-57.123.log"},
      {"/var/log/qlv/app.log", "/var/log/qlv/app-2025-05-09T08-52-57.123.log"},
      {"logs.d/app", "logs.d/app-2025-05-09T08-52-57.123"},
      {"a.b.json", "a.b-2025-05-09T08-52-57.123.json"},
  };
  // Local time is one hour ahead here, yet the names expect 08-52-57, the UTC time.
  ScopedTZ tz("CET-1");  // rotation names are in UTC whatever the local zone
  for (const auto& c : cases) EXPECT_EQ(internal::BackupName(c.path, t), c.want);
}

TEST(FormatTest, FunctionName) {
  // The return type, argument list and trailing qualifiers are stripped; the qualified name stays
  // whole.
  EXPECT_EQ(FunctionName("void qlv::zqamqp::Connection::Send(int) const"), "qlv::zqamqp::Connection::Send");
  EXPECT_EQ(FunctionName("int main(int, char**)"), "main");
}

}  // namespace
}  // namespace qlv::logging
