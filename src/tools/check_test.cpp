/*
 * Tests the cross-check by building a LoadedSet in memory from datasets text and the fields of one
 * enumeration file, running CrossCheck, and matching the findings by file, field path and a
 * message substring. makeSet goes through the real parsers and records a parse failure as a test
 * failure without stopping, so a bad fixture shows up as a parse error followed by missing
 * findings. The table test does not reject extra findings: each case needs at least one matching
 * finding, with its severity checked where the case fixes one. A last test pins the one-line text
 * form of a finding.
 */
#include "tools/check.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qlv::tools {
namespace {

// A set from datasets-file text and the fields part of one enumeration file.
LoadedSet makeSet(const std::string& datasets, const std::string& fields) {
  LoadedSet set;
  set.datasetsPath = "datasets.yml";
  auto ds = measurements::ParseDatasetsFile(datasets);
  EXPECT_TRUE(ds) << ds.error().Text();
  // Only the parsed datasets are kept; on a parse failure the set keeps empty datasets, so the
  // cross-check still runs and the case fails on its missing finding.
  if (ds) set.datasets = ds->datasets;
  // The header is fixed, so every case's enumeration is e1 for rolling stock KWX; `fields` must be
  // YAML list items indented two spaces so that they sit under "fields:".
  std::istringstream in(
      "version: \"1.0.0\"\nheader: {identifier: e1, rollingstock: KWX, version: \"1\"}\n"
      "fields:\n" +
      fields);
  auto e = enumerations::Parse(in);
  EXPECT_TRUE(e) << e.error().Text();
  // "e1.yml" is the file name that findings about enumeration fields carry, which the cases below
  // match against.
  if (e) set.enumerations.push_back({"e1.yml", std::make_shared<enumerations::EnumerationV1>(std::move(*e))});
  return set;
}

// Joins the formatted findings one per line, for failure messages.
std::string dump(const std::vector<Finding>& findings) {
  std::string out;
  for (const auto& f : findings) out += FormatFinding(f) + "\n";
  return out;
}

// D1 is 8 bytes: flag is bit 0 of byte 0, temp covers bytes 2-3, hours bytes 4-5 and energy bytes
// 4-7, so hours and energy overlap; the clean test shows that this overlap alone gives no finding.
constexpr char kDatasets[] = R"(
datasets:
  D1:
    size_in_bytes: 8
    items:
      - {name: flag, type: BIT, byte_offset: 0, bit_offset: 0}
      - {name: temp, type: INT16, byte_offset: 2}
      - {name: hours, type: UINT16, byte_offset: 4}
      - {name: energy, type: UINT32, byte_offset: 4}
)";

TEST(CrossCheckTest, CleanSetHasOnlyInfos) {
  // Every D1 item is used by a field of a type that takes it, and Comstatus_HVAC11 is filled by a
  // ComStatus unit as a boolean, so not even an info finding is expected.
  const LoadedSet set = makeSet(kDatasets,
                                "  - {name: flag, type: boolean}\n"
                                "  - {name: temp, type: short}\n"
                                "  - {name: hours, type: ushort}\n"
                                "  - {name: energy, type: uint}\n"
                                "  - {name: Comstatus_HVAC11, type: boolean}\n");
  const auto findings = CrossCheck(set);
  EXPECT_TRUE(findings.empty()) << dump(findings);
  EXPECT_TRUE(Passed(findings));
}

TEST(CrossCheckTest, BrokenCombinations) {
  struct Case {
    const char* name;
    std::string datasets;
    std::string fields;
    std::optional<Severity> severity;  // nothing: error or warning, whichever the conversion gives
    std::string file;
    std::string field;
    std::string message;
  };
  // Worked size cases: a UINT16 at byte_offset 2 ends at byte 4 (2 + 2), beyond size 3; a UINT32
  // at byte_offset 1 ends at byte 5, beyond 4, and only the "beyond" part of that message is
  // matched.
  const std::vector<Case> cases = {
      {"item beyond size_in_bytes",
       "datasets:\n  D:\n    size_in_bytes: 3\n    items:\n      - {name: v, type: UINT16, byte_offset: 2}\n",
       "  - {name: v, type: ushort}\n", Severity::kError, "datasets.yml", "datasets.D.items[0] (v)",
       "ends at byte 4, beyond size_in_bytes 3"},
      {"uint32 item beyond size_in_bytes",
       "datasets:\n  D:\n    size_in_bytes: 4\n    items:\n      - {name: v, type: UINT32, byte_offset: 1}\n",
       "  - {name: v, type: uint}\n", Severity::kError, "datasets.yml", "datasets.D.items[0] (v)",
       "beyond size_in_bytes 4"},
      {"field nothing fills", kDatasets,
       "  - {name: flag, type: boolean}\n  - {name: missing, type: ushort}\n", Severity::kWarning, "e1.yml",
       "fields[1] (missing)", "always null"},
      {"bitfield member nothing fills", kDatasets,
       "  - name: bits\n    type: booleans\n    fields:\n      - {name: flag, type: boolean}\n"
       "      - {name: gone, type: boolean}\n",
       Severity::kWarning, "e1.yml", "fields[0].fields[1] (gone)", "the bitfield bits is always null"},
      {"enum field fed by an integer", kDatasets,
       "  - {name: hours, type: enum, enum: [{name: a, value: 0}]}\n", Severity::kError, "e1.yml",
       "fields[0] (hours)", "type enum can never take a decoded UINT16"},
      {"ubyte field fed by UINT16", kDatasets, "  - {name: hours, type: ubyte}\n", std::nullopt, "e1.yml",
       "fields[0] (hours)", "type ubyte"},
      {"short field fed by UINT32", kDatasets, "  - {name: energy, type: short}\n", std::nullopt, "e1.yml",
       "fields[0] (energy)", "type short"},
      {"string field fed by a bit", kDatasets, "  - {name: flag, type: string}\n", Severity::kError, "e1.yml",
       "fields[0] (flag)", "can never take a decoded boolean"},
      {"ComStatus unit into a number", kDatasets, "  - {name: Comstatus_HVAC11, type: ushort}\n",
       Severity::kError, "e1.yml", "fields[0] (Comstatus_HVAC11)", "from ComStatus unit"},
      {"bitfield member fed by an integer", kDatasets,
       "  - name: bits\n    type: booleans\n    fields:\n      - {name: hours, type: boolean}\n",
       Severity::kError, "e1.yml", "fields[0].fields[0] (hours)", "can never take a decoded UINT16"},
      {"one name from two datasets",
       "datasets:\n  A:\n    size_in_bytes: 1\n    items:\n      - {name: v, type: BIT, byte_offset: 0}\n"
       "  B:\n    size_in_bytes: 1\n    items:\n      - {name: v, type: BIT, byte_offset: 0}\n",
       "  - {name: v, type: boolean}\n", Severity::kWarning, "datasets.yml", "v",
       "produced by datasets A, B: which one wins is not fixed"},
      {"item no enumeration uses", kDatasets, "  - {name: flag, type: boolean}\n", Severity::kInfo,
       "datasets.yml", "datasets.D1.items[1] (temp)", "no enumeration uses this item"},
  };
  for (const Case& tc : cases) {
    const LoadedSet set = makeSet(tc.datasets, tc.fields);
    const auto findings = CrossCheck(set);
    bool found = false;
    for (const auto& f : findings) {
      // A finding matches when its file and field are equal to the case's and its message contains
      // the case text; all other findings of the run are skipped.
      if (f.file != tc.file || f.field != tc.field || f.message.find(tc.message) == std::string::npos)
        continue;
      found = true;
      // Every matching finding must carry the expected severity, not only the first one.
      if (tc.severity) {
        EXPECT_EQ(f.severity, *tc.severity) << tc.name << "\n" << dump(findings);
      } else {
        // For narrowing conversions the severity depends on whether the type can never take the
        // value or only up to a limit, so only info is ruled out.
        EXPECT_NE(f.severity, Severity::kInfo) << tc.name << "\n" << dump(findings);
      }
    }
    EXPECT_TRUE(found) << tc.name << ": no finding " << tc.file << " " << tc.field << ": " << tc.message
                       << "\n"
                       << dump(findings);
    // Only error cases must make Passed fail; warning and info cases leave Passed unchecked.
    if (tc.severity == Severity::kError) {
      EXPECT_FALSE(Passed(findings)) << tc.name;
    }
  }
}

TEST(CrossCheckTest, FormatNamesSeverityFileAndField) {
  EXPECT_EQ(FormatFinding({Severity::kWarning, "a.yml", "fields[0] (x)", "always null"}),
            "warning a.yml fields[0] (x): always null");
  // An empty field drops both the field and its leading space, so the colon follows the file name
  // directly.
  EXPECT_EQ(FormatFinding({Severity::kError, "c.yml", "", "cannot read"}), "error c.yml: cannot read");
}

}  // namespace
}  // namespace qlv::tools
