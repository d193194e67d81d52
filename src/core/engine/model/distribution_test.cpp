/*
 * Exercises the probability and dwell-time model: normalizing rows and categories, sampling dwell
 * times and values, looking up rows by age, and reading YAML and writing JSON. Tests mostly run a
 * table of cases through one function and compare exact results or messages. FixedDraws stands in
 * for the random source, so a sample becomes plain arithmetic, and LogCapture hands over a logger
 * whose handler copies records into a vector for inspection. Two tests call Sample() without a
 * source instead: one checks bounds over many draws, the other expects an unhandled kind to end
 * the process.
 */
#include "core/engine/model/distribution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/yaml/yaml.h"

namespace fen::model {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();

// Fixed draws; Int63n answers `pick` (kept below n) and records the n it was asked for.
struct FixedDraws {
  double uniform = 0;
  double normal = 0;
  double exponential = 0;
  int64_t pick = 0;
  // Stays -1 until Int63n is called, so a test can tell which range size a sampler requested.
  int64_t asked_n = -1;
  double Float64() { return uniform; }
  double NormFloat64() { return normal; }
  double ExpFloat64() { return exponential; }
  int64_t Int63n(int64_t n) {
    asked_n = n;
    // The remainder keeps the answer within [0, n): a pick of 7 with n = 1 gives 0. An n of zero
    // would be a division by zero.
    return pick % n;
  }
};

// Captures the records of the process-wide logger while a test runs.
struct Captured {
  log::Level level;
  std::string msg;
  std::string attrs;  // "k=v k=v", as the text handler writes them
};

// Formats each record twice, with and without attributes, to separate the attribute text from the
// rest, then appends the parts to a vector it does not own. That vector must outlive the handler.
class CaptureHandler : public log::Handler {
 public:
  // The text handler gets a null output because only its Format is called here; nothing is written
  // through it.
  explicit CaptureHandler(std::vector<Captured>* out)
      : out_(out),
        text_(log::NewTextHandler(nullptr, log::HandlerOptions{log::Level::kDebug, nullptr})) {}
  // Every level is accepted, since the tests also count debug records.
  bool Enabled(log::Level) const override { return true; }
  Status Handle(const log::Record& r) override {
    // Both records carry the same empty time, level and message, so the two formatted lines differ
    // only from the first attribute on.
    log::Record bare{.time = {}, .level = r.level, .message = r.message, .attrs = {}};
    std::string head = text_->Format(bare);
    std::string line =
        text_->Format({.time = {}, .level = r.level, .message = r.message, .attrs = r.attrs});
    // The newline ending the bare line takes up as much room as the space before the first
    // attribute, so cutting at head.size() starts right at the first key. A record without
    // attributes yields an empty string.
    std::string attrs = line.size() > head.size() ? line.substr(head.size()) : "";
    if (!attrs.empty() && attrs.back() == '\n') attrs.pop_back();
    out_->push_back({r.level, r.message, attrs});
    return {};
  }
  // Returns the same handler, so attributes or groups bound to a derived logger do not show up in
  // the captured text; only those on the record itself do. shared_from_this needs the handler to
  // be owned by a shared_ptr, as LogCapture arranges.
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) override {
    return shared_from_this();
  }
  std::shared_ptr<log::Handler> WithGroup(std::string) override { return shared_from_this(); }

 private:
  std::vector<Captured>* out_;
  std::shared_ptr<log::LineHandler> text_;
};

// A logger that keeps its records, for the functions that are handed one.
struct LogCapture {
  // Must stay declared before logger: the handler takes this vector's address during construction,
  // and the reverse order of destruction drops the logger first. A copied LogCapture would still
  // log into the original's vector.
  std::vector<Captured> records;
  log::Logger logger{std::make_shared<CaptureHandler>(&records)};
};

void ExpectNear(const std::vector<double>& got, const std::vector<double>& want) {
  // A size mismatch returns from this helper only, before the loop could read past the shorter
  // vector; the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "entry " << i;
}

// A missing amount goes to the largest entry, while an excess is divided out. {0.2, 0.3} lacks
// 0.5, so 0.3 becomes 0.8; {0.5, 0.5, 0.5} is divided by 1.5. An empty optional means that the
// input needs no change, which includes an empty row and a sum only 5e-10 short. For 1e308 twice,
// a plain sum would be infinite and dividing by it would give zeros.
TEST(NormalizeDistributionTest, Cases) {
  struct Case {
    std::vector<double> in;
    std::optional<std::vector<double>> want;
  };
  const Case cases[] = {
      {{0.2, 0.3}, std::vector<double>{0.2, 0.8}},                        // deficit to the largest
      {{0.5, 0.5, 0.5}, std::vector<double>{1.0 / 3, 1.0 / 3, 1.0 / 3}},  // excess divides
      {{0.4, 0.4, 0.1}, std::vector<double>{0.5, 0.4, 0.1}},  // first of the tied largest
      {{0, 0, 0}, std::vector<double>{1, 0, 0}},              // all zero
      {{0.5, 0.4999999995}, std::nullopt},                    // within tolerance
      {{1}, std::nullopt},
      {{}, std::nullopt},
      {{1e308, 1e308}, std::vector<double>{0.5, 0.5}},  // sum overflows a double
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::optional<std::vector<double>> got = NormalizeDistribution(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) ExpectNear(*got, *c.want);
  }
}

// Negative entries take precedence over non-finite ones across the whole row: {+Inf, -1} reports
// entry 1, although entry 0 is bad too. Negative infinity counts as negative, and NaN as
// non-finite.
TEST(CheckNonNegativeTest, ReportsFirstBadEntry) {
  struct Case {
    std::vector<double> in;
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {{0, 0.5, 1}, ""},
      {{}, ""},
      {{0.5, -0.25, -1}, "row: entry 1 is negative (-0.25); probabilities must be >= 0"},
      {{0.5, kNaN}, "row: entry 1 is not a finite number (NaN); probabilities must be finite"},
      {{kInf, 0}, "row: entry 0 is not a finite number (+Inf); probabilities must be finite"},
      {{kInf, -1}, "row: entry 1 is negative (-1); probabilities must be >= 0"},
      {{kNaN, -kInf}, "row: entry 1 is negative (-Inf); probabilities must be >= 0"},
  };
  for (const Case& c : cases) {
    Status st = CheckNonNegative(c.in, "row");
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.want;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

// Row {0.3, 0.3} sums to 0.6, so the missing 0.4 goes to the first of the tied entries. Being off
// by more than 0.01 adds a warning, logged before the debug record that accompanies the actual
// change.
TEST(NormalizeTest, RowInPlaceWithWarnings) {
  LogCapture logs;
  ProbabilityDistribution row{0.3, 0.3};
  row.Normalize("idle", logs.logger);
  ExpectNear(row, {0.7, 0.3});
  ASSERT_EQ(logs.records.size(), 2u);
  EXPECT_EQ(logs.records[0].level, log::Level::kWarn);
  EXPECT_EQ(logs.records[0].msg, "distribution sum deviates from 1.0; will be renormalized");
  EXPECT_EQ(logs.records[0].attrs, "context=idle sum=0.6 threshold=0.01");
  EXPECT_EQ(logs.records[1].level, log::Level::kDebug);
  EXPECT_EQ(logs.records[1].msg, "normalizing probability distribution");
  EXPECT_EQ(logs.records[1].attrs, "state=idle");

  logs.records.clear();
  ProbabilityDistribution degenerate{0, 1, 0};
  degenerate.Normalize("s", logs.logger);
  ExpectNear(degenerate, {0, 1, 0});  // already sums to 1: unchanged, no debug record
  ASSERT_EQ(logs.records.size(), 1u);
  EXPECT_EQ(logs.records[0].msg, "degenerate distribution normalizes to a single outcome");
  EXPECT_EQ(logs.records[0].attrs, "context=s column=1");

  logs.records.clear();
  ProbabilityDistribution near{0.5, 0.495};  // off by 0.005: below the warning threshold
  near.Normalize("s", logs.logger);
  ExpectNear(near, {0.505, 0.495});
  ASSERT_EQ(logs.records.size(), 1u);
  EXPECT_EQ(logs.records[0].level, log::Level::kDebug);
}

// Ties are settled by key order, not by the order of writing: "a" precedes "b" in the map, so it
// receives the missing 0.5 and ends at 0.7.
TEST(NormalizeTest, CategoricalGivesDeficitToFirstTiedKey) {
  LogCapture logs;
  CategoricalDistribution dist{{"b", 0.2}, {"a", 0.2}, {"c", 0.1}};
  dist.Normalize("taxonomy \"size\"", logs.logger);
  EXPECT_NEAR(dist["a"], 0.7, 1e-12);
  EXPECT_NEAR(dist["b"], 0.2, 1e-12);
  EXPECT_NEAR(dist["c"], 0.1, 1e-12);
  ASSERT_EQ(logs.records.size(), 2u);
  EXPECT_EQ(logs.records[1].msg, "normalizing categorical distribution");
  // The name holds a space and quotes, so the text handler wraps the value in quotes and escapes
  // the inner ones.
  EXPECT_EQ(logs.records[1].attrs, "name=\"taxonomy \\\"size\\\"\"");

  CategoricalDistribution empty;
  empty.Normalize("x", logs.logger);
  EXPECT_TRUE(empty.empty());
}

TEST(DwellSampleTest, BoundsAndRounding) {
  struct Case {
    const char* name;
    // Positional order is kind, value, min, max, mean, stddev. For the normal and exponential
    // kinds a max of 0 means no ceiling.
    DwellSpec spec;
    FixedDraws draws;
    int64_t want;
  };
  // Normal samples are mean + stddev * draw, rounded with halves away from zero, then held to min
  // and max: 10 + 2 * -1.75 = 6.5 gives 7, and -2.5 gives -3. Exponential samples are mean * draw
  // with a floor of 1, so 2 * 0.3 = 0.6 gives 1. Results too large for int64 saturate, and a NaN
  // mean falls back to the lower bound.
  const Case cases[] = {
      {"fixed", {DwellKind::kFixed, 3}, {}, 3},
      {"uniform low", {DwellKind::kUniform, 0, 2, 5}, {.pick = 0}, 2},
      {"uniform high", {DwellKind::kUniform, 0, 2, 5}, {.pick = 3}, 5},
      {"uniform single", {DwellKind::kUniform, 0, 4, 4}, {.pick = 7}, 4},
      {"normal half rounds up", {DwellKind::kNormal, 0, 1, 0, 2.5, 0}, {}, 3},
      {"normal below half", {DwellKind::kNormal, 0, 1, 0, 2.49, 0}, {}, 2},
      {"normal draw scaled", {DwellKind::kNormal, 0, 1, 0, 10, 2}, {.normal = -1.75}, 7},
      {"normal floor", {DwellKind::kNormal, 0, 1, 0, -4, 0}, {}, 1},
      {"normal negative half away", {DwellKind::kNormal, 0, -9, 0, -2.5, 0}, {}, -3},
      {"normal no ceiling", {DwellKind::kNormal, 0, 1, 0, 1e6, 0}, {}, 1000000},
      {"normal ceiling", {DwellKind::kNormal, 0, 1, 5, 10, 0}, {}, 5},
      {"normal huge mean", {DwellKind::kNormal, 0, 1, 0, 1e300, 0}, {}, kMaxInt},
      {"normal infinite mean", {DwellKind::kNormal, 0, 1, 0, kInf, 0}, {}, kMaxInt},
      {"normal NaN mean", {DwellKind::kNormal, 0, 2, 0, kNaN, 0}, {}, 2},
      {"exponential zero draw", {DwellKind::kExponential, 0, 0, 0, 3}, {.exponential = 0}, 1},
      {"exponential rounds up", {DwellKind::kExponential, 0, 0, 0, 2}, {.exponential = 0.3}, 1},
      {"exponential whole", {DwellKind::kExponential, 0, 0, 0, 2}, {.exponential = 2}, 4},
      {"exponential ceiling", {DwellKind::kExponential, 0, 0, 3, 2}, {.exponential = 9}, 3},
      {"exponential huge", {DwellKind::kExponential, 0, 0, 0, 1e300}, {.exponential = 5}, kMaxInt},
      {"exponential NaN", {DwellKind::kExponential, 0, 0, 0, kNaN}, {.exponential = 1}, 1},
      {"forever", {DwellKind::kForever}, {}, 9223372036854775807},
      {"unknown kind", {static_cast<DwellKind>(9), 5}, {}, 1},
  };
  for (const Case& c : cases) {
    // Sampling changes the source, because Int63n stores asked_n, so each case works on a copy of
    // its const draws.
    FixedDraws draws = c.draws;
    EXPECT_EQ(c.spec.Sample(draws), c.want) << c.name;
  }

  FixedDraws draws;
  DwellSpec{DwellKind::kUniform, 0, 2, 5}.Sample(draws);
  // Bounds 2 to 5 hold 5 - 2 + 1 = 4 values; asking for 3 would make 5 unreachable.
  EXPECT_EQ(draws.asked_n, 4);  // both bounds included
}

// Uses the process's own generator, so only bounds can be asserted. With 2000 draws over the four
// values 3 to 6, the chance of missing either end is negligible. The exponential mean of 50 lies
// far above its max of 3, which puts the ceiling to work in nearly every draw.
TEST(DwellSampleTest, ProcessGeneratorStaysInBounds) {
  DwellSpec uniform{DwellKind::kUniform, 0, 3, 6};
  DwellSpec exponential{DwellKind::kExponential, 0, 0, 3, 50};
  DwellSpec normal{DwellKind::kNormal, 0, 2, 8, 5, 10};
  bool saw_low = false, saw_high = false;
  for (int i = 0; i < 2000; ++i) {
    int64_t u = uniform.Sample();
    ASSERT_GE(u, 3);
    ASSERT_LE(u, 6);
    saw_low |= u == 3;
    saw_high |= u == 6;
    int64_t e = exponential.Sample();
    ASSERT_GE(e, 1);
    ASSERT_LE(e, 3);
    int64_t n = normal.Sample();
    ASSERT_GE(n, 2);
    ASSERT_LE(n, 8);
  }
  EXPECT_TRUE(saw_low && saw_high);
}

// Normal gives 3 + 2 * 1.5 = 6, uniform 2 + 0.25 * (6 - 2) = 3, and exponential divides the draw
// by the rate: 2 / 4 = 0.5. Dwell times differ in that they multiply the draw by a mean.
TEST(ValueDistributionTest, SampleByKind) {
  FixedDraws draws{.uniform = 0.25, .normal = 1.5, .exponential = 2};
  EXPECT_DOUBLE_EQ((ValueDistribution{ValueDistKind::kNormal, 3, 2}.Sample(draws)), 6);
  EXPECT_DOUBLE_EQ((ValueDistribution{ValueDistKind::kUniform, 0, 0, 2, 6}.Sample(draws)), 3);
  EXPECT_DOUBLE_EQ(
      (ValueDistribution{.Kind = ValueDistKind::kExponential, .Rate = 4}.Sample(draws)), 0.5);
  EXPECT_EQ(String(ValueDistKind::kExponential), "exponential");
  EXPECT_EQ(String(static_cast<ValueDistKind>(3)), "unknown");
  EXPECT_EQ(String(DwellKind::kForever), "forever");
  EXPECT_EQ(String(static_cast<DwellKind>(-1)), "unknown");
}

// EXPECT_EXIT runs the statement in a child process and matches its stderr against a regular
// expression, hence the escaped parentheses. An unknown value kind exits with code 2, whereas an
// unknown dwell kind simply samples as 1.
TEST(ValueDistributionDeathTest, UnhandledKindStops) {
  ValueDistribution bad{static_cast<ValueDistKind>(7)};
  EXPECT_EXIT(bad.Sample(), testing::ExitedWithCode(2),
              "ValueDistribution.Sample: unhandled kind 7 \\(unknown\\); the loader should have "
              "rejected it");
}

// Fractions are cut toward zero. 9223372036854775808.0 is 2^63, one more than int64 can hold, and
// a plain cast of it would be undefined behavior; -2^63 is exactly the minimum and fits. NaN maps
// to 0.
TEST(SaturatingInt64Test, Limits) {
  EXPECT_EQ(SaturatingInt64(3.9), 3);
  EXPECT_EQ(SaturatingInt64(-3.9), -3);
  EXPECT_EQ(SaturatingInt64(9223372036854775808.0), kMaxInt);
  EXPECT_EQ(SaturatingInt64(-1e300), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(SaturatingInt64(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(SaturatingInt64(kNaN), 0);
}

// Only keys that the kind uses are written, even when other members are set, and a zero bound is
// left out: the uniform case with min 0 shows just max. An unknown kind writes its dist alone.
TEST(DwellJSONTest, KeysByKind) {
  struct Case {
    DwellSpec spec;
    std::string want;
  };
  const Case cases[] = {
      {{DwellKind::kFixed, 3}, R"({"dist":"fixed","value":3})"},
      {{DwellKind::kFixed, 3, 1, 9, 2, 1}, R"({"dist":"fixed","value":3})"},
      {{DwellKind::kUniform, 0, 0, 5}, R"({"dist":"uniform","max":5})"},
      {{DwellKind::kNormal, 0, 1, 0, 2.5, 0.5},
       R"({"dist":"normal","min":1,"mean":2.5,"stddev":0.5})"},
      {{DwellKind::kExponential, 0, 0, 3, 4}, R"({"dist":"exponential","max":3,"mean":4})"},
      {{DwellKind::kForever, 1, 1, 1, 1, 1}, R"({"dist":"forever"})"},
      {{static_cast<DwellKind>(8), 1, 1, 1, 1, 1}, R"({"dist":"unknown"})"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = c.spec.MarshalJSON();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // JSON has no number for NaN, so marshalling reports an error instead of producing text.
  EXPECT_FALSE((DwellSpec{DwellKind::kNormal, 0, 1, 0, kNaN}.MarshalJSON().has_value()));
}

// With age keys, the row chosen is the last whose key is not above the age: keys 0, 10, 30 send 29
// to row 1 and 30 to row 2. Without keys the age is itself the index, clamped to the existing
// rows. Negative ages land on row 0 in both forms.
TEST(AgeMatrixTest, RowForAge) {
  AgeMatrix sparse{{{1}, {0.5, 0.5}, {0, 1}}, {0, 10, 30}, {}};
  struct Case {
    int64_t age;
    int64_t want;
  };
  for (Case c : {Case{0, 0}, {9, 0}, {10, 1}, {29, 1}, {30, 2}, {100000, 2}, {-1, 0}}) {
    auto [idx, row] = sparse.RowForAge(c.age);
    EXPECT_EQ(idx, c.want) << "sparse age " << c.age;
    // Comparing data pointers shows that the returned row is a view into the matrix rather than a
    // copy, so it depends on the matrix staying alive.
    EXPECT_EQ(row.data(), sparse.Rows[c.want].data());
    EXPECT_EQ(row.size(), sparse.Rows[c.want].size());
  }

  AgeMatrix dense{{{1}, {0.5, 0.5}, {0, 1}}, {}, {}};
  for (Case c :
       {Case{0, 0}, {1, 1}, {2, 2}, {99, 2}, {-1, 0}, {std::numeric_limits<int64_t>::min(), 0}}) {
    EXPECT_EQ(dense.RowForAge(c.age).first, c.want) << "dense age " << c.age;
  }

  // An empty matrix has no row to clamp to, so callers get index -1 with an empty span and must
  // check before indexing.
  AgeMatrix empty;
  EXPECT_EQ(empty.RowForAge(5).first, -1);
  EXPECT_TRUE(empty.RowForAge(5).second.empty());

  // More keys than rows (never built by the loader): the index stays on a row.
  AgeMatrix short_rows{{{1}}, {0, 5}, {}};
  EXPECT_EQ(short_rows.RowForAge(7).first, 0);
}

// Rows share one array, padded with zeros to the widest row, while each keeps its own width.
// Appending three entries to a stride of 2 moves the second row from offset 2 to offset 3, so
// spans taken before such an append must not be used afterwards.
TEST(ProbabilityRowsTest, OneFlatArrayWithAStride) {
  ProbabilityRows rows;
  rows.Append(std::vector<double>{0.5, 0.5});
  rows.Append(std::vector<double>{1});
  EXPECT_EQ(rows.Stride(), 2);
  EXPECT_THAT(rows.Flat(), ElementsAre(0.5, 0.5, 1, 0));  // the narrow row is padded
  // A wider row re-strides the array; earlier rows keep their values and widths.
  rows.Append(std::vector<double>{0.2, 0.3, 0.5});
  EXPECT_EQ(rows.Stride(), 3);
  EXPECT_EQ(rows.size(), 3);
  EXPECT_THAT(rows.Flat(), ElementsAre(0.5, 0.5, 0, 1, 0, 0, 0.2, 0.3, 0.5));
  // Indexing and iteration give each row at its own width, so the padding zeros do not appear as
  // probabilities.
  EXPECT_THAT(rows[0], ElementsAre(0.5, 0.5));
  EXPECT_THAT(rows[1], ElementsAre(1));
  EXPECT_THAT(rows[2], ElementsAre(0.2, 0.3, 0.5));
  EXPECT_EQ(rows.Width(1), 1);
  // Rows sit one stride apart in one array.
  EXPECT_EQ(rows[2].data() - rows[0].data(), 6);
  std::vector<size_t> widths;
  for (std::span<const double> r : rows) widths.push_back(r.size());
  EXPECT_THAT(widths, ElementsAre(2, 1, 3));
  // An empty row still counts as a row.
  rows.Append(std::vector<double>{});
  EXPECT_EQ(rows.size(), 4);
  EXPECT_TRUE(rows[3].empty());
  EXPECT_EQ(ProbabilityRows({{1, 0}, {0, 1}}), ProbabilityRows({{1, 0}, {0, 1}}));
  // Both sides hold the same flat values 1, 0; they differ in shape alone, so equality has to
  // consider the row layout too.
  EXPECT_NE(ProbabilityRows({{1, 0}}), ProbabilityRows({{1}, {0}}));
  rows.Clear();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(rows.Stride(), 0);
}

// With keys, an index outside the rows gives -1. Without keys the index is returned as the age and
// is not checked against the row count: index 4 on a one-row matrix gives 4.
TEST(AgeMatrixTest, AgeKeyAtAndShape) {
  AgeMatrix sparse{{{1}, {1}}, {0, 10}, {}};
  EXPECT_TRUE(sparse.Sparse());
  EXPECT_EQ(sparse.Len(), 2);
  EXPECT_EQ(sparse.AgeKeyAt(1), 10);
  EXPECT_EQ(sparse.AgeKeyAt(2), -1);
  EXPECT_EQ(sparse.AgeKeyAt(-1), -1);
  AgeMatrix dense{{{1}}, {}, {}};
  EXPECT_FALSE(dense.Sparse());
  EXPECT_EQ(dense.AgeKeyAt(4), 4);
  EXPECT_TRUE(AgeMatrix{}.Empty());
}

// Rows are written at their own width, so the second is [1] and not [1,0]. A matrix without keys
// omits age_keys, and the third member, set in the first matrix, leaves no trace in the output.
TEST(AgeMatrixTest, JSON) {
  std::string out;
  json::Writer w(&out);
  AgeMatrix{{{0.25, 0.75}, {1}}, {0, 5}, {{1, 3}}}.WriteJSON(w);
  EXPECT_EQ(out, R"({"rows":[[0.25,0.75],[1]],"age_keys":[0,5]})");
  out.clear();
  json::Writer w2(&out);
  AgeMatrix{{{1}}, {}, {}}.WriteJSON(w2);
  EXPECT_EQ(out, R"({"rows":[[1]]})");
}

// ASSERT macros need a void function, so a parse failure is recorded with EXPECT and null is
// returned; callers assert on the pointer before using it.
std::shared_ptr<const yaml::Document> ParseYAML(std::string_view text) {
  Result<std::shared_ptr<const yaml::Document>> doc = yaml::Parse(text);
  EXPECT_TRUE(doc.has_value()) << doc.error().Message();
  return doc.has_value() ? *doc : nullptr;
}

// Entries that are not plain numbers, such as quoted digits, booleans, null, lists and words,
// become 0 without an error and keep their place, so later columns do not shift. Hex 0x10 reads as
// 16, and the alias *b takes its anchor's 0.25.
TEST(DistributionYAMLTest, RowScalars) {
  auto doc = ParseYAML("base: &b 0.25\nrow: [1, 0.5, \"0.3\", true, ~, 0x10, .5, *b, [1], abc]\n");
  ASSERT_TRUE(doc);
  ProbabilityDistribution row;
  ASSERT_TRUE(row.UnmarshalYAML(*doc->root()->Get("row")).has_value());
  EXPECT_THAT(row, ElementsAre(1, 0.5, 0, 0, 0, 16, 0.5, 0.25, 0, 0));
}

// The unquoted key 7 becomes the string "7", and the quoted '0.5' counts as text and gives 0.
TEST(DistributionYAMLTest, CategoricalScalars) {
  auto doc = ParseYAML("d:\n  a: 1\n  b: '0.5'\n  c: .5\n  7: 0.25\n");
  ASSERT_TRUE(doc);
  CategoricalDistribution dist;
  ASSERT_TRUE(dist.UnmarshalYAML(*doc->root()->Get("d")).has_value());
  EXPECT_THAT(dist, ElementsAreArray(std::vector<std::pair<const std::string, double>>{
                        {"7", 0.25}, {"a", 1}, {"b", 0}, {"c", 0.5}}));
}

// Explicit keys beat merged ones wherever the merge stands: c stays 0.7 although it precedes the
// << entry. Within a merge list the earlier map wins, so b is 0.1 from more and not 0.5 from base.
TEST(DistributionYAMLTest, CategoricalMerges) {
  auto doc = ParseYAML(
      "base: &base {a: 0.5, b: 0.5}\n"
      "more: &more {b: 0.1, c: 0.2}\n"
      "one: {<<: *base, a: 0.9}\n"
      "two: {c: 0.7, <<: [*more, *base]}\n"
      "bad: {<<: 3}\n");
  ASSERT_TRUE(doc);
  using Entries = std::vector<std::pair<const std::string, double>>;
  CategoricalDistribution one, two, bad;
  ASSERT_TRUE(one.UnmarshalYAML(*doc->root()->Get("one")).has_value());
  EXPECT_THAT(one, ElementsAreArray(Entries{{"a", 0.9}, {"b", 0.5}}));  // explicit key wins
  ASSERT_TRUE(two.UnmarshalYAML(*doc->root()->Get("two")).has_value());
  EXPECT_THAT(two, ElementsAreArray(Entries{{"a", 0.5}, {"b", 0.1}, {"c", 0.7}}));
  Status st = bad.UnmarshalYAML(*doc->root()->Get("bad"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "yaml: map merge requires map or sequence of maps as the value");
  // A malformed merge is a plain error, so code looking for YAMLTypeError will not find one here.
  EXPECT_EQ(As<YAMLTypeError>(st.error()), nullptr);
}

TEST(DistributionYAMLTest, WrongShapes) {
  auto doc = ParseYAML(
      "m: {a: 1}\n"
      "s: abcdefghijkl\n"
      "t: short\n"
      "l: [1, 2]\n"
      "d:\n  a: 1\n  b: 2\n  a: 3\n  [x]: 1\n");
  ASSERT_TRUE(doc);
  const yaml::Node* root = doc->root();
  struct Case {
    const char* key;
    bool categorical;
    std::vector<std::string> want;
  };
  // Long scalars are shortened to seven characters and dots in the message, while "short" appears
  // whole. The d case shows that problems are gathered rather than stopping at the first: the
  // repeated key and the list used as a key are both reported.
  const Case cases[] = {
      {"m", false, {"line 1: cannot unmarshal !!map into []float64"}},
      {"s", false, {"line 2: cannot unmarshal !!str `abcdefg...` into []float64"}},
      {"t", true, {"line 3: cannot unmarshal !!str `short` into map[string]float64"}},
      {"l", true, {"line 4: cannot unmarshal !!seq into map[string]float64"}},
      {"d",
       true,
       {"line 8: mapping key \"a\" already defined at line 6",
        "line 9: cannot unmarshal !!seq into string"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Status st;
    // Both targets start with contents, so that the checks at the end can show a failed read
    // leaves them as they were.
    ProbabilityDistribution row{0.5};
    CategoricalDistribution dist{{"keep", 1}};
    if (c.categorical) {
      st = dist.UnmarshalYAML(*root->Get(c.key));
    } else {
      st = row.UnmarshalYAML(*root->Get(c.key));
    }
    ASSERT_FALSE(st.has_value());
    const YAMLTypeError* te = As<YAMLTypeError>(st.error());
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->Errors, c.want);
    EXPECT_THAT(st.error().Message(), HasSubstr("yaml: unmarshal errors:\n  line "));
    EXPECT_THAT(row, ElementsAre(0.5));  // unchanged on failure
    EXPECT_EQ(dist.size(), 1u);
  }
}

}  // namespace
}  // namespace fen::model
