/*
 * Tests the datasets module: the four type texts and their sizes, decoding a full file, inputs
 * with no datasets, and exact error texts from strict decoding. Further tests cover input that
 * only has to be rejected, reading from disk, and the order of validation problems. Every check
 * goes through ParseDatasetsFile, LoadDatasetsFile or Validate. Error Text() is compared verbatim,
 * and core::Is confirms that sentinel errors can still be found after joining.
 */
#include "measurements/datasets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qlv::measurements {
namespace {

// Near misses such as lowercase "bit" or "INT32" must be invalid with size 0, while String() still
// returns the text given.
TEST(MeasurementTypeTest, SizesAndValidity) {
  struct Case {
    const char* text;
    int size;
    bool valid;
  };
  for (const Case& tc : std::vector<Case>{{"BIT", 1, true},
                                          {"INT16", 2, true},
                                          {"UINT16", 2, true},
                                          {"UINT32", 4, true},
                                          {"bit", 0, false},
                                          {"UINT", 0, false},
                                          {"INT32", 0, false},
                                          {"", 0, false}}) {
    const MeasurementType t(tc.text);
    EXPECT_EQ(t.GetSize(), tc.size) << tc.text;
    EXPECT_EQ(t.Valid(), tc.valid) << tc.text;
    EXPECT_EQ(t.String(), tc.text);
  }
  // Equality compares the stored text, so a freshly built "UINT16" equals the shared constant.
  EXPECT_EQ(kUint16, MeasurementType("UINT16"));
  EXPECT_EQ(kBit.GetKind(), MeasurementType::Kind::kBit);
}

// future_key and comment test that unknown keys are ignored. The flow-style item omits bit_offset,
// so it must stay at 0. After "---" comes a second document whose size x would fail if decoded, so
// a passing parse shows that only the first document is read.
constexpr const char* kFile = R"(
enumeration_version: 1.2.0
future_key: ignored
datasets:
  HVAC11:
    size_in_bytes: 8
    comment: ignored
    items:
      - name: Mode
        type: UINT16
        byte_offset: 0
        bit_offset: 0
      - name: Heating
        type: BIT
        byte_offset: 2
        bit_offset: 7
      - {name: Temp, type: INT16, byte_offset: 0x4}
  Empty:
    size_in_bytes: 1
    items: []
  NoItems:
    size_in_bytes: 2
---
datasets: {Second: {size_in_bytes: x}}
)";

// A well-formed file decodes in item order; unknown keys and later documents are ignored.
TEST(ParseDatasetsFileTest, Decodes) {
  auto file = ParseDatasetsFile(kFile);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->enumeration_version, "1.2.0");
  // NoItems has no items key at all but still counts as one of the three datasets.
  ASSERT_EQ(file->datasets.size(), 3u);
  const DatasetEntry& hvac = file->datasets.at("HVAC11");
  EXPECT_EQ(hvac.size_in_bytes, 8);
  ASSERT_EQ(hvac.items.size(), 3u);
  EXPECT_EQ(hvac.items[0].name, "Mode");
  EXPECT_EQ(hvac.items[0].type, kUint16);
  EXPECT_EQ(hvac.items[1].type, kBit);
  EXPECT_EQ(hvac.items[1].byte_offset, 2);
  EXPECT_EQ(hvac.items[1].bit_offset, 7);
  EXPECT_EQ(hvac.items[2].byte_offset, 4);
  EXPECT_EQ(hvac.items[2].bit_offset, 0);
  EXPECT_TRUE(file->datasets.at("Empty").items.empty());
  // An empty error converts to false, so the whole file validates.
  EXPECT_FALSE(Validate(file->datasets));
}

// A file without datasets, or with an empty mapping, loads and validates.
TEST(ParseDatasetsFileTest, NoDatasets) {
  // The last text is a document whose root is null. Decoding returns at once, so it yields an
  // empty file, not ErrEOF.
  for (const char* text : {"enumeration_version: 1\n", "datasets: {}\n", "datasets:\n", "---\n"}) {
    auto file = ParseDatasetsFile(text);
    ASSERT_TRUE(file) << text;
    EXPECT_TRUE(file->datasets.empty());
    EXPECT_FALSE(Validate(file->datasets));
  }
}

// Strict decoding: empty input, duplicate keys at any level, wrong kinds and syntax errors are errors.
TEST(ParseDatasetsFileTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The multi-error case expects both bad ints joined, which shows that decoding goes on after the
  // first problem. The unclosed flow map fails in the loader, with a column in its message.
  const std::vector<Case> cases = {
      {"", "EOF"},
      {"# nothing but a comment\n", "EOF"},
      {"datasets: {}\ndatasets: {}\n", "yaml: line 2: mapping key \"datasets\" already defined at line 1"},
      {"datasets:\n  A: {size_in_bytes: 1}\n  A: {size_in_bytes: 2}\n",
       "yaml: line 3: mapping key \"A\" already defined at line 2"},
      {"datasets:\n  A:\n    size_in_bytes: 1\n    items:\n      - name: a\n        name: b\n",
       "yaml: line 6: mapping key \"name\" already defined at line 5"},
      {"datasets:\n  A:\n    size_in_bytes: eight\n",
       "yaml: line 3: cannot unmarshal \"eight\" into int: parsing \"eight\": invalid syntax"},
      {"datasets:\n  A:\n    size_in_bytes: \"8\"\n", "yaml: line 3: cannot unmarshal string \"8\" into int"},
      {"datasets:\n  A:\n    size_in_bytes: 99999999999999999999\n",
       "yaml: line 3: cannot unmarshal \"99999999999999999999\" into int: parsing \"99999999999999999999\": "
       "value out "
       "of range"},
      {"datasets:\n  A:\n    items: {name: a}\n",
       "yaml: line 3: cannot unmarshal mapping into []DatasetItem"},
      {"datasets:\n  A:\n    items:\n      - name: [a]\n",
       "yaml: line 4: cannot unmarshal sequence into string"},
      {"datasets: [a]\n", "yaml: line 1: cannot unmarshal sequence into Datasets"},
      {"hello\n", "yaml: line 1: cannot unmarshal scalar \"hello\" into DatasetFile"},
      {"datasets: {A: {size_in_bytes: x, items: [{byte_offset: y}]}}\n",
       "yaml: line 1: cannot unmarshal \"x\" into int: parsing \"x\": invalid syntax\n"
       "yaml: line 1: cannot unmarshal \"y\" into int: parsing \"y\": invalid syntax"},
      {"datasets:\n  A: {size_in_bytes: 1\n", "yaml: line 3, column 1: end of map flow not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto file = ParseDatasetsFile(tc.text);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Text(), tc.want);
  }
  // core::Is matches the sentinel itself, not just the text "EOF".
  EXPECT_TRUE(core::Is(ParseDatasetsFile("").error(), ErrEOF));
}

// Garbage and hostile input give an error, never a crash.
TEST(ParseDatasetsFileTest, HostileInput) {
  std::string noise;
  // The noise bytes are built deterministically, so any failure reproduces on every run.
  for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 131) % 256));
  // The inputs are a self-referencing alias, 50000 levels of nested brackets and an anchor used
  // inside itself. The result is discarded: only finishing without a crash counts.
  for (const std::string& text :
       {noise, std::string("datasets: &a {x: *a}\n"), std::string(50000, '[') + std::string(50000, ']'),
        std::string("datasets:\n  A:\n    items: &i [*i]\n")}) {
    (void)ParseDatasetsFile(text);
  }
}

TEST(LoadDatasetsFileTest, ReadsFileOrReportsOSError) {
  // The process id in the name keeps parallel test runs out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("qlv_datasets_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "datasets.yml").string();
  std::ofstream(path) << "datasets:\n  A:\n    size_in_bytes: 2\n    items: [{name: a, type: UINT16}]\n";
  auto file = LoadDatasetsFile(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->datasets.at("A").items.at(0).type, kUint16);

  // A missing file fails at open. The directory passed on the next line opens but fails at read,
  // so the two messages differ.
  EXPECT_EQ(LoadDatasetsFile((dir / "missing.yml").string()).error().Text(),
            "open " + (dir / "missing.yml").string() + ": no such file or directory");
  EXPECT_EQ(LoadDatasetsFile(dir.string()).error().Text(), "read " + dir.string() + ": is a directory");
  EXPECT_EQ(LoadDatasetsFile("").error().Text(), "open : no such file or directory");
  // Truncating the file leaves it empty, which goes through parsing and yields ErrEOF.
  std::ofstream(path, std::ios::trunc).flush();
  EXPECT_TRUE(core::Is(LoadDatasetsFile(path).error(), ErrEOF));
  std::filesystem::remove_all(dir);
}

TEST(ValidateItemTest, Problems) {
  struct Case {
    DatasetItem item;
    // Text() of the empty error is "", so an empty want means a valid item.
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {{"a", "BIT", 0, 0}, ""},
      {{"a", "BIT", 3, 7}, ""},
      {{"a", "UINT32", 100, 0}, ""},
      {{"a", "UINT", 0, 0}, "dataset type unsupported or invalid"},
      {{"a", "bit", 0, 0}, "dataset type unsupported or invalid"},
      {{"", "INT16", 0, 0}, "dataset name required"},
      {{"a", "INT16", -1, 0}, "dataset byte_offset must be greater than 0"},
      {{"a", "UINT16", 0, 9}, "dataset bit_offset must be a bit index between 0 and 7"},
      {{"a", "BIT", 0, -1}, "dataset bit_offset must be a bit index between 0 and 7"},
      {{"", "X", -5, 8},
       "dataset name required\ndataset type unsupported or invalid\ndataset byte_offset must be greater than "
       "0\n"
       "dataset bit_offset must be a bit index between 0 and 7"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(Validate(tc.item).Text(), tc.want);
  }
  // Byte and bit offsets of 0 are both in range, so only two of the four sentinels may be found in
  // the joined error.
  const core::Error err = Validate(DatasetItem{"", "X", 0, 0});
  EXPECT_TRUE(core::Is(err, ErrDatasetNameRequired));
  EXPECT_TRUE(core::Is(err, ErrDatasetTypeInvalid));
  EXPECT_FALSE(core::Is(err, ErrDatasetBitOffset));
}

TEST(ValidateDatasetsTest, CollectsEveryProblemInOrder) {
  Datasets ds;
  // Item 0 of A is valid and must not be reported. Item 1 fails three checks, whose messages
  // follow the A[1] prefix on separate lines.
  ds["A"] = DatasetEntry{{{"ok", "BIT", 0, 0}, {"", "UINT", -1, 0}, {"b", "UINT16", 0, 9}}, 0};
  ds["B"] = DatasetEntry{{}, 0};
  ds["C"] = DatasetEntry{{{"far", "UINT32", 100, 0}}, 2};  // beyond the block: checked when decoding
  ds["D"] = DatasetEntry{{}, -3};
  const core::Error err = Validate(ds);
  // Order: A's size, A[1] and A[2], then B and D by name. C is absent because its size is positive
  // and its item is valid.
  EXPECT_EQ(err.Text(),
            "dataset A has incorrectly configured dataset size of 0\n"
            "invalid dataset at A[1]: dataset name required\n"
            "dataset type unsupported or invalid\n"
            "dataset byte_offset must be greater than 0\n"
            "invalid dataset at A[2]: dataset bit_offset must be a bit index between 0 and 7\n"
            "dataset B has incorrectly configured dataset size of 0\n"
            "dataset D has incorrectly configured dataset size of -3");
  EXPECT_TRUE(core::Is(err, ErrDatasetByteOffset));
  // Passing here shows that Validate does not compare offsets with the block length.
  EXPECT_FALSE(Validate(Datasets{{"C", ds["C"]}}));
  EXPECT_FALSE(Validate(Datasets{}));
}

}  // namespace
}  // namespace qlv::measurements
