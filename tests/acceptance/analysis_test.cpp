// The static views a user asks for instead of a run: -dump, -analyze, -predictScalability,
// and the memory budget of -maxResidentBytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/peer.h"
#include "run_fen.h"

namespace fen::acceptance {
namespace {

// The whole report for a scenario with the single machine Order. Sections without findings still
// print their heading with (none), so a new or reordered section changes this text.
const char kOneReport[] =
    "=== Parallelism Verdict ===\n\n"
    "Verdict: Fully parallel (1 machine(s), 1 partition(s), 1 independent)\n\n"
    "  Partition 0: [Order]\n\n"
    "=== Hazards ===\n\n"
    "No hazards — all machines can run in parallel.\n\n"
    "=== Policy Tables ===\n\n(none)\n\n"
    "=== Spawn Graph ===\n\n(none)\n\n"
    "=== Message Graph ===\n\n(none)\n\n"
    "=== Reference Connectivity ===\n\n(none)\n\n"
    "=== Unused Reference Slots ===\n\n(none)\n\n"
    "=== Collections on Never-Passivating Parents ===\n\n(none)\n\n"
    "=== Seed Types ===\n\n  Order\n\n"
    "=== Cycle Detection ===\n\nNo cycles detected.\n\n";

// Customers live ten steps and place five orders each; orders live two steps.
std::string GrowthBlock(int turns, int seeds, const std::string& rows, const std::string& range,
                        const std::string& peak) {
  // Rows, range and peak arrive already formatted, because the program rounds them and picks the
  // unit. The figures follow from the scenario: a customer and its five orders make 6 rows per
  // seed, the range runs from 60% to 140% of that, and the peak is rows times 53 bytes. For 3
  // seeds this gives 18 rows, 10.8 to 25.2 shown as 11 - 25, and 954 B.
  return "=== Scalability Prediction (no flush) ===\n\n"
         "  spawn spectral radius r = 0.00  (bounded)\n"
         "  projected rows @ " +
         std::to_string(turns) + " turns, " + std::to_string(seeds) + " seeds ~= " + rows +
         "  (range " + range + ")\n" + "  projected peak resident ~= " + peak +
         "  (bytes/row=53, schema-derived)\n\n"
         "  VERDICT: bounded - fine without --flush\n\n";
}

TEST(AnalysisTest, ReportAndPrediction) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string growth = "testdata/analysis/growth.yaml";
  // The row count follows the seeds and not the turns: 100 seeds give 600 rows and 2000 give
  // 12000, shown as 12.0k. The last case shows that -run 0 counts as no run and falls back to 100
  // turns.
  const Case cases[] = {
      {{"-analyze", "testdata/analysis/one.yaml"}, kOneReport},
      // -analyze wins over -predictScalability.
      {{"-analyze", "-predictScalability", "testdata/analysis/one.yaml"}, kOneReport},
      // Without -run the prediction is for 100 turns; the seeds are -seedCount's.
      {{"-predictScalability", growth}, GrowthBlock(100, 100, "600", "360 - 840", "31.1 KiB")},
      {{"-predictScalability", "-run", "7", "-seedCount", "3", growth},
       GrowthBlock(7, 3, "18", "11 - 25", "954 B")},
      {{"-predictScalability", "-run", "0", "-seedCount", "2000", growth},
       GrowthBlock(100, 2000, "12.0k", "7.2k - 16.8k", "621.1 KiB")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FenRun r = RunFen(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }

  // The spawn edge ties Customer and Order into one partition, so neither machine is independent
  // and the verdict turns serial. Only the sections that differ through this edge are compared.
  FenRun r = RunFen({"-analyze", growth});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Verdict: Fully serial (2 machine(s), 1 partition(s), 0 independent)\n\n"
                       "  Partition 0: [Customer, Order]\n\n"
                       "=== Hazards ===\n\n  Customer <-> Order: spawn edge\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("=== Spawn Graph ===\n\n  Customer spawns Order\n\n"), std::string::npos);
}

// The budget is tested before the run starts, so a refusal leaves standard output empty and puts
// the prediction and the error on standard error.
TEST(AnalysisTest, MemoryBudget) {
  const std::string growth = "testdata/analysis/growth.yaml";
  FenRun r = RunFen({"-maxResidentBytes", "1000", "-run", "10", growth});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The error gives the peak in plain bytes, 600 * 53 = 31800, while the block above it shows the
  // same value as 31.1 KiB.
  EXPECT_EQ(r.err, GrowthBlock(10, 100, "600", "360 - 840", "31.1 KiB") +
                       "Error: refusing unflushed run: projected peak ~31800 bytes exceeds "
                       "--maxResidentBytes 1000\n");

  // Here each seed is a single row, so the peak is 100 * 53 = 5300 bytes.
  r = RunFen({"-maxResidentBytes", "1", "-run", "10", "testdata/analysis/one.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: refusing unflushed run: projected peak ~5300 bytes exceeds "
                       "--maxResidentBytes 1\n"),
            std::string::npos)
      << r.err;

  // Within the budget, with -flush or without a run the test passes and the run goes on.
  const std::vector<std::string> passing[] = {
      {"-maxResidentBytes", "31800", "-run", "10", growth},
      {"-maxResidentBytes", "1", "-flush", "-run", "10", growth},
  };
  // Taken by value because the loop adds flags to it. A budget of exactly 31800 passes, so only a
  // peak above the budget is refused; with -flush even a budget of 1 passes.
  for (std::vector<std::string> args : passing) {
    SCOPED_TRACE(::testing::PrintToString(args));
    testing::TempDir out;
    // The flags go in front because the scenario file has to stay the last argument. The log level
    // keeps standard error empty for the check below, and each run writes into a directory of its
    // own.
    args.insert(args.begin(), {"-logLevel", "error", "-out", out.path()});
    r = RunFen(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Experiment complete: 10 turns, ")) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // Without -run nothing is simulated, so even a budget of 1 byte is not applied and the file is
  // only validated.
  r = RunFen({"-maxResidentBytes", "1", growth});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Config loaded and validated successfully.\n");
}

TEST(AnalysisTest, DumpIsStandardJSON) {
  testing::TempDir dir;
  std::vector<std::string> files;
  const char* scenarios[] = {"../../examples/shop/shop.yaml",
                             "../../examples/delivery/delivery.yaml",
                             "../../examples/support/support.yaml", "testdata/analysis/names.yaml"};
  for (const char* scenario : scenarios) {
    SCOPED_TRACE(scenario);
    // -dump wins over -analyze: the output must begin and end as one JSON object, with no report
    // after it.
    FenRun r = RunFen({"-dump", "-analyze", scenario});
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    ASSERT_EQ(r.out.rfind("{\n  \"config_name\": ", 0), 0u) << r.out.substr(0, 200);
    EXPECT_TRUE(r.out.ends_with("\n}\n"));
    // The number is taken before the file is added, so the names run from 0.json to 3.json.
    files.push_back(dir.File(std::to_string(files.size()) + ".json"));
    testing::WriteFileOrDie(files.back(), r.out);
  }
  std::vector<std::string> argv{"node", testing::ToolsDir() + "/check/json_parse.js"};
  argv.insert(argv.end(), files.begin(), files.end());
  testing::CommandResult node = testing::RunCommand(argv);
  EXPECT_EQ(node.exit_code, 0) << node.output;
  // One line per file, in argument order. The last name is split in two literals because a hex
  // escape takes every hex digit after it, and the e of end would be read as part of \xA8.
  EXPECT_EQ(node.output,
            "ok \"shop\"\nok \"delivery\"\nok \"support\"\n"
            "ok \"Shop <b>Main</b> & Co\xE2\x80\xA8"
            "end\"\n");
}

TEST(AnalysisTest, DumpEscapesAndEmptyForms) {
  FenRun r = RunFen({"-dump", "testdata/analysis/names.yaml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("  \"config_name\": \"Shop \\u003cb\\u003eMain\\u003c/b\\u003e \\u0026 "
                       "Co\\u2028end\",\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("        \"\\u003cgold\\u003e\": 0.5,\n        \"a\\u0026b\": 0.5\n"),
            std::string::npos)
      << r.out;

  // Empty parts take three forms that a consumer can tell apart: most of those checked here are
  // null, taxonomy_order is an empty list, and the keys in the second loop are left out
  // altogether.
  r = RunFen({"-dump", "testdata/analysis/one.yaml"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* line :
       {"  \"taxonomy_normalization\": null,\n", "  \"taxonomy_order\": [],\n",
        "  \"conditions\": null,\n", "  \"actions\": null,\n", "  \"catalogs\": null,\n",
        "  \"message_payload_keys\": null,\n", "  \"policy_table_index\": null\n",
        "      \"linked_actions\": null\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
  for (const char* key :
       {"\"timing\"", "\"dwells\"", "\"policy_tables\"", "\"spawn_policies\"", "\"passive\""}) {
    EXPECT_EQ(r.out.find(key), std::string::npos) << key;
  }
  // Warnings go to standard error before the dump, which still succeeds.
  r = RunFen({"-dump", "testdata/no_type.yaml"});
  EXPECT_EQ(r.status, 0);
  // The warning must be the first thing on standard error and must not leak into standard output,
  // which still starts with the JSON object.
  EXPECT_EQ(r.err.rfind("  - [A9] ", 0), 0u) << r.err;
  EXPECT_EQ(r.out.rfind("{\n", 0), 0u);
}

}  // namespace
}  // namespace fen::acceptance
