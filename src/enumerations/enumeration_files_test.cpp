/*
 * Tests for loading enumeration files: Parse on YAML text, Validate on decoded records,
 * RetrieveByType through an in-memory reader, and LoadEnumerationTypeFiles against a temporary
 * directory on disk. kValidFile exercises every record member, including nested metadata, a
 * negative enum value and a bitfield without a name. FakeFiles stands in for the file system
 * behind the Reader function and records each opened path, so tests can check which files were
 * touched and in what order. logging::ScopedCapture collects the per-file error lines that
 * accompany a failed load.
 */
#include "enumerations/enumeration_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "logging/logging.h"

namespace qlv::enumerations {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// off, on and 2.1.0 are kept as plain text because every scalar is read as text. The ~ under
// nested metadata becomes an absent value.
constexpr std::string_view kValidFile = R"(version: 1.0.0
header:
  identifier: KWX_MEASUREMENTS
  rollingstock: KWX
  version: 2.1.0
metadata:
  owner: team
  nested: {a: [1, 2], b: ~}
fields:
  - name: speed
    type: ushort
    description: train speed
    metadata:
      unit: km/h
  - name: mode
    type: enum
    enum:
      - name: off
        value: 0
      - name: on
        value: -1
  - type: booleans
    fields:
      - name: door1
        type: boolean
      - name: door2
        type: boolean
)";

// Wraps the text in a stream, so Parse reads it exactly as it reads a file.
core::Expected<EnumerationV1> parseText(std::string_view text) {
  std::istringstream in{std::string(text)};
  return Parse(in);
}

// A well-formed file decodes into the records, nested members and metadata included.
TEST(ParseTest, DecodesAllMembers) {
  auto v1 = parseText(kValidFile);
  ASSERT_TRUE(v1) << v1.error().Text();
  EXPECT_EQ(v1->Version, "1.0.0");
  EXPECT_EQ(v1->Header.Identifier, "KWX_MEASUREMENTS");
  EXPECT_EQ(v1->Header.RollingStock, "KWX");
  EXPECT_EQ(v1->Header.Version, "2.1.0");
  // Metadata scalars are text and ~ is absent, printed <nil>; the flow list [1, 2] prints
  // space-separated.
  EXPECT_EQ(fmt::format("{}", v1->Metadata.at("nested")), "map[a:[1 2] b:<nil>]");
  ASSERT_EQ(v1->Fields.size(), 3u);
  EXPECT_EQ(v1->Fields[0].Name, "speed");
  EXPECT_EQ(v1->Fields[0].Type, "ushort");
  EXPECT_TRUE(v1->Fields[0].HasPrimitiveType());
  ASSERT_EQ(v1->Fields[1].Enum.size(), 2u);
  EXPECT_EQ(v1->Fields[1].Enum[1].Name, "on");
  EXPECT_EQ(v1->Fields[1].Enum[1].Value, -1);
  // The bitfield entry has no name key, so Name stays empty rather than failing.
  EXPECT_EQ(v1->Fields[2].Name, "");
  ASSERT_EQ(v1->Fields[2].Fields.size(), 2u);
  EXPECT_EQ(v1->Fields[2].Fields[1].Name, "door2");
  EXPECT_FALSE(Validate(*v1));
  // The record's %v, as the conversion's debug line prints it.
  EXPECT_EQ(fmt::format("{}", v1->Fields[0]), "{speed ushort train speed [] [] map[unit:km/h]}");
  // The empty description yields two spaces between enum and the first bracket.
  EXPECT_EQ(fmt::format("{}", v1->Fields[1]), "{mode enum  [] [{off 0} {on -1}] map[]}");
}

// Strict decoding: unknown keys outside metadata, repeated keys (also inside metadata) and values of the
// wrong kind are all refused with the unmarshalling wrapper.
TEST(ParseTest, RejectsWhatTheFormatDoesNotDefine) {
  struct Case {
    std::string_view name;
    std::string_view yaml;
    std::string_view detail;
  };
  // Each detail is matched as a substring, so a row stays valid when other problems are reported
  // alongside it. Rows with line numbers pin the one-based count. 9223372036854775808 is one above
  // the int64 maximum and is refused. yaml-cpp's own exception text begins with its library name.
  const Case cases[] = {
      {"misspelt member list", "version: 1.0.0\nfield:\n  - name: a\n",
       "field field not found in type EnumerationV1"},
      {"unknown header key", "header:\n  identifier: x\n  colour: red\n",
       "field colour not found in type Header"},
      {"unknown key in a bitfield member", "fields:\n  - type: booleans\n    fields:\n      - nme: a\n",
       "line 4: field nme not found in type Field"},
      {"unknown key in an enum value", "fields:\n  - enum:\n      - name: a\n        val: 1\n",
       "field val not found in type EnumValue"},
      {"repeated top-level key", "version: 1.0.0\nversion: 1.0.0\n",
       "line 2: mapping key \"version\" already defined at line 1"},
      {"repeated field key", "fields:\n  - name: a\n    name: b\n", "mapping key \"name\" already defined"},
      {"repeated metadata key", "metadata:\n  a: 1\n  a: 2\n", "mapping key \"a\" already defined"},
      {"text for an integer", "fields:\n  - enum:\n      - value: abc\n",
       "cannot unmarshal !!str `abc` into int64"},
      {"quoted integer", "fields:\n  - enum:\n      - value: \"5\"\n",
       "cannot unmarshal !!str `5` into int64"},
      {"integer beyond int64", "fields:\n  - enum:\n      - value: 9223372036854775808\n", "into int64"},
      {"list for a text", "version: [1]\n", "cannot unmarshal !!seq into string"},
      {"map for the member list", "fields:\n  name: a\n", "cannot unmarshal !!map into []Field"},
      {"text for the header", "header: abc\n", "cannot unmarshal !!str `abc` into Header"},
      {"list for metadata", "metadata: [1]\n", "cannot unmarshal !!seq into map[string]interface {}"},
      {"a sequence document", "- a\n- b\n", "cannot unmarshal !!seq into EnumerationV1"},
      {"broken YAML", "fields: [a\n", "yaml-cpp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v1 = parseText(c.yaml);
    ASSERT_FALSE(v1);
    // Every failure, whether found by the decoder or thrown by yaml-cpp, carries the same prefix.
    EXPECT_THAT(v1.error().Text(), StartsWith("unmarshalling error: "));
    EXPECT_THAT(v1.error().Text(), HasSubstr(c.detail));
  }
}

// Omitted values leave members empty; integers in other YAML notations and any metadata keys decode.
TEST(ParseTest, AcceptsOmittedValuesAndAnyMetadata) {
  // "version:" with no value and "header: ~" are nulls and leave members empty. 0x10 and +7 decode
  // as 16 and 7 through base-0 integer parsing.
  auto v1 = parseText(
      "version:\nheader: ~\nmetadata:\n  anything: {x: 1}\nfields:\n  - name: a\n    enum:\n      - value: "
      "0x10\n"
      "      - value: +7\n    metadata:\n      free: [x]\n");
  ASSERT_TRUE(v1) << v1.error().Text();
  EXPECT_EQ(v1->Version, "");
  EXPECT_EQ(v1->Header.Identifier, "");
  ASSERT_EQ(v1->Fields.at(0).Enum.size(), 2u);
  EXPECT_EQ(v1->Fields[0].Enum[0].Value, 16);
  EXPECT_EQ(v1->Fields[0].Enum[1].Value, 7);
  // A field type that no conversion knows is not a load-time problem.
  EXPECT_TRUE(parseText("fields:\n  - name: a\n    type: quaternion\n"));
}

// Validation runs its checks in a fixed order and reports the first failure.
TEST(ValidateTest, ReportsTheFirstFailedCheck) {
  struct Case {
    std::string_view yaml;
    std::string_view error;  // empty: valid
  };
  // The empty document parses to an empty record and fails first on the version. A header missing
  // both identifier and rollingstock reports only identifier.
  const Case cases[] = {
      {"version: 1.0.0\nheader: {identifier: a, rollingstock: b, version: c}\n", ""},
      {"version: 1.0\nheader: {identifier: a, rollingstock: b, version: c}\n",
       "validation failure, only version 1.0.0 is supported"},
      {"", "validation failure, only version 1.0.0 is supported"},
      {"version: 1.0.0\nheader: {rollingstock: b, version: c}\n", "validation failure, identifier missing"},
      {"version: 1.0.0\nheader: {version: c}\n", "validation failure, identifier missing"},
      {"version: 1.0.0\nheader: {identifier: a, version: c}\n", "validation failure, rollingstock missing"},
      {"version: 1.0.0\nheader: {identifier: a, rollingstock: b}\n",
       "validation failure, version metadata missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto v1 = parseText(c.yaml);
    ASSERT_TRUE(v1) << v1.error().Text();
    EXPECT_EQ(Validate(*v1).Text(), c.error);
  }
}

// A minimal valid file. %s is replaced by an identifier suffix, so each loaded record can be told
// apart.
constexpr std::string_view kGood =
    "version: 1.0.0\nheader: {identifier: ID_%s, rollingstock: KWX, version: '1'}\n";

// An in-memory file system behind the Reader seam; records which paths were opened.
struct FakeFiles {
  std::map<std::string, std::string> files;
  // mutable so that the reader lambda, built in a const method, can record opened paths.
  mutable std::vector<std::string> opened;

  EnumerationFilesReader reader() const {
    return EnumerationFilesReader{
        .Reader = [this](const std::string& path) -> core::Expected<std::unique_ptr<std::istream>> {
          opened.push_back(path);
          auto it = files.find(path);
          if (it == files.end())
            return core::Unexpected(core::Error::New("open " + path + ": no such file or directory"));
          // A fresh stream is made on each open, so a path loaded twice is parsed twice.
          return std::make_unique<std::istringstream>(it->second);
        }};
  }
  void add(const std::string& path, std::string_view id) {
    std::string text(kGood);
    // Only the first %s is replaced; kGood has exactly one.
    text.replace(text.find("%s"), 2, id);
    files[path] = text;
  }
};

Enumerations config(std::vector<File> files) {
  // Every entry is joined under /enum, matching the keys given to FakeFiles::add.
  return Enumerations{.base_directory = "/enum", .files = std::move(files)};
}

// Loads the selected files in configuration order; other types are never opened; duplicates load twice.
TEST(RetrieveByTypeTest, SelectsByExactTypeInOrder) {
  FakeFiles fs;
  fs.add("/enum/a.yml", "A");
  fs.add("/enum/b.yml", "B");
  // missing.yml has another kind and must never be opened. "Measurements" differs in case and is
  // skipped. "/a.yml" still resolves to /enum/a.yml. b.yml is listed twice and loads twice.
  const auto cfg = config({{"b.yml", "measurements", {}},
                           {"missing.yml", "events", {}},
                           {"a.yml", "Measurements", {}},
                           {"/a.yml", "measurements", {}},
                           {"b.yml", "measurements", {}}});
  auto loaded = fs.reader().RetrieveByType(cfg, "measurements");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0]->Header.Identifier, "ID_B");
  EXPECT_EQ((*loaded)[1]->Header.Identifier, "ID_A");
  EXPECT_EQ((*loaded)[2]->Header.Identifier, "ID_B");
  // Duplicate entries give separate records, not one shared pointer.
  EXPECT_NE((*loaded)[0], (*loaded)[2]);
  EXPECT_EQ(fs.opened, (std::vector<std::string>{"/enum/b.yml", "/enum/a.yml", "/enum/b.yml"}));
}

// All or nothing: every selected file is tried, each failure logged with its cause, and the error names
// exactly the failed entries in brackets.
TEST(RetrieveByTypeTest, FailingFilesFailTheWholeLoad) {
  FakeFiles fs;
  fs.add("/enum/good.yml", "G");
  // Parses, but fails validation on the version; used further down.
  fs.files["/enum/bad.yml"] = "version: 1.0\n";
  logging::ScopedCapture cap;
  // second.yml and third.yml do not exist. other.yml has another kind, so although it is also
  // missing it must be neither tried nor logged.
  const auto cfg = config({{"good.yml", "measurements", {}},
                           {"second.yml", "measurements", {}},
                           {"third.yml", "measurements", {}},
                           {"other.yml", "events", {}}});
  auto loaded = fs.reader().RetrieveByType(cfg, "measurements");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(core::Is(loaded.error(), ErrEnumerationReadFailed));
  // Failed entries appear in configuration order, named as configured rather than as joined paths.
  EXPECT_EQ(loaded.error().Text(), "failed to read enumeration files: [second.yml third.yml]");
  auto second = cap.Find("failed to read file 'second.yml'");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].level, logging::Level::kError);
  EXPECT_EQ(second[0].Get("error"), "open /enum/second.yml: no such file or directory");
  EXPECT_EQ(cap.Find("failed to read file 'third.yml'").size(), 1u);
  // Exactly one error line per failed file, and nothing else.
  EXPECT_EQ(cap.Lines().size(), 2u);

  // A validation failure counts the same way.
  auto invalid = fs.reader().RetrieveByType(config({{"bad.yml", "measurements", {}}}), "measurements");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "failed to read enumeration files: [bad.yml]");
}

// Nothing selected is its own error, and LoadEnumerationTypeFiles wraps either error.
TEST(LoadEnumerationTypeFilesTest, NothingSelected) {
  // Both an empty configuration and one with only non-matching kinds (MEASUREMENTS differs in
  // case) must report that nothing was selected.
  for (const auto& cfg : {config({}), config({{"a.yml", "MEASUREMENTS", {}}, {"b.yml", "events", {}}})}) {
    auto loaded = LoadEnumerationTypeFiles(cfg, "measurements");
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(core::Is(loaded.error(), ErrNoEnumerationFilesFound));
    // The two sentinels are distinct, so callers can tell an empty selection from failed reads.
    EXPECT_FALSE(core::Is(loaded.error(), ErrEnumerationReadFailed));
    EXPECT_EQ(
        loaded.error().Text(),
        "failed to parse enumeration files for measurements: no valid enumeration files were found: type "
        "measurements");
  }
}

// A real directory made with mkdtemp and removed, with everything in it, on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qlv_enum_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  // The temporary ofstream writes the text and closes at the end of the statement.
  void write(const std::string& name, std::string_view text) const { std::ofstream(path_ / name) << text; }

 private:
  std::filesystem::path path_;
};

// The default reader against real files: a good file loads; a missing file and a directory both fail
// with the operating system's reason as the logged cause.
TEST(LoadEnumerationTypeFilesTest, ReadsRealFiles) {
  TempDir dir;
  dir.write("enum.yml", kValidFile);
  std::filesystem::create_directory(dir.path() / "adir");
  // The leading slash is joined under the base directory, not treated as an absolute path.
  Enumerations cfg{.base_directory = dir.path().string(), .files = {{"/enum.yml", "measurements", {}}}};
  auto loaded = LoadEnumerationTypeFiles(cfg, "measurements");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front()->Fields.size(), 3u);

  logging::ScopedCapture cap;
  // nope.yml is absent and adir is a directory. Both fail while the good file still loads, and the
  // whole load fails.
  cfg.files.push_back({"nope.yml", "measurements", {}});
  cfg.files.push_back({"adir", "measurements", {}});
  auto failed = LoadEnumerationTypeFiles(cfg, "measurements");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(core::Is(failed.error(), ErrEnumerationReadFailed));
  EXPECT_EQ(failed.error().Text(),
            "failed to parse enumeration files for measurements: failed to read enumeration files: [nope.yml "
            "adir]");
  EXPECT_THAT(cap.Find("failed to read file 'nope.yml'").at(0).Get("error"),
              HasSubstr("no such file or directory"));
  // Reading a directory fails with the system's is-a-directory reason, which reaches the log
  // line's error field.
  EXPECT_THAT(cap.Find("failed to read file 'adir'").at(0).Get("error"), HasSubstr("is a directory"));
}

}  // namespace
}  // namespace qlv::enumerations
