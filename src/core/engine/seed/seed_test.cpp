/*
 * Checks seeding end to end: rows and references taken from CSV files, the fall back to counting,
 * the errors that stop seeding, and the parsing of reference text. The fixture's Seed writes the
 * files, compiles a scenario, builds a fresh store and calls SeedAll, after which a test reads
 * entities back by handle and searches the captured log lines. The log matters because a rejected
 * file still gives a good status and shows only as a warning and a counted population, while a bad
 * reference comes back as an error. Tests that need a special reader or an altered plan repeat
 * Seed's steps by hand, and the last two tests use no files.
 */
#include "core/engine/seed/seed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/compile/compile.h"
#include "platform/log/linecapture_testutil.h"
#include "platform/testing/peer.h"
#include "platform/text/text.h"

namespace fen::seed {
namespace {

namespace fs = std::filesystem;

// The three types cover the ways to a count. Customer has a file and a spawn seed of 5, Order has
// a file but no spawn seed, and Shop has neither, so Shop takes the count passed to SeedAll. When
// their files fail or are missing, Customer therefore falls back to 5 entities and Order to the
// passed count. The starting value of 7 for visits tells a counted row, or an empty cell, from a
// row whose file gave a number.
constexpr const char* kScenario = R"(type: fenwold_scenario
name: seeds
taxonomy:
  tier:
    options: [gold, silver]
catalog:
  products:
    - {sku: A1, name: apple}
    - {sku: B2, name: bread}
state_machines:
  Customer:
    init_state: active
    load_file: customers.csv
    spawn:
      seed: 5
    fields:
      taxonomy:
        - name: tier
      catalog:
        - name: product
          func: random
          source: products
      counters:
        - name: visits
          init: 7
      measures:
        - name: score
      dimensions:
        - name: nick
      timestamp:
        - name: joined_at
          on: create
    states:
      active:
        events:
          - name: wait
        probabilities: [[0.5, 0.5]]
      vip:
        terminal: true
  Order:
    init_state: open
    load_file: orders.csv
    reference:
      - {name: buyer, entity: Customer}
    fields:
      counters:
        - name: n
    states:
      open:
        terminal: true
  Shop:
    init_state: idle
    states:
      idle:
        terminal: true
)";

// Shared ground of the scenario tests. One directory and one log capture last for the whole test,
// while cfg_ and store_ are replaced at each call of Seed, so the row helpers see only the latest
// population. Handles and views taken before a second call must not be used after it.
class SeedTest : public ::testing::Test {
 protected:
  // Compiles the scenario beside the given files and seeds it.
  Status Seed(const std::map<std::string, std::string>& files, int64_t count = 3,
              bool noSeedFiles = false, const char* scenario = kScenario) {
    // Files stay in the directory between calls within one test: a later call overwrites only the
    // names it is given, so a file from an earlier call is still found unless the test removes it.
    for (const auto& [name, text] : files) testing::WriteFileOrDie(dir_.File(name), text);
    testing::WriteFileOrDie(dir_.File("scenario.yaml"), scenario);
    compile::CompileResult res = compile::Compile(load::FileSource{dir_.File("scenario.yaml")});
    EXPECT_FALSE(res.hasErrors);
    cfg_ = res.Config;
    store_ = store::ArchetypeEntityStore::FromConfig(cfg_, false);
    // The store gets a clone of the dimension registry, so texts such as the nick values are
    // registered apart from the compiled config, which the tests hold as const.
    store_->WireSharedDimensionRegistry(
        std::make_shared<model::DimensionRegistry>(model::Clone(cfg_->Dimensions.get())));
    return SeedAll(*store_, *cfg_, count, dir_.path(), noSeedFiles);
  }
  // Seeded entities are pending, and Count does not include them, so the two numbers are added.
  // After seeding three customers from a file the walk gives 3 and Count gives 0.
  int64_t Total(std::string_view type) {
    int64_t n = 0;
    store_->ForEachPending(type, [&](model::EntityHandle, store::ArchetypeView) { ++n; });
    return n + store_->Count(type);
  }
  // Builds the handle from the type's index and a 0-based row. In a fresh store the first data row
  // of a seed file is row 0, so rows can be named by their place in the file. The type must exist
  // in the config, since the result of find is used without a test; the same holds for the field
  // name in F.
  store::ArchetypeView Row(std::string_view type, int64_t row) {
    return store_->Access(model::EntityHandle{cfg_->StateMachineIndex.find(type)->second, row});
  }
  model::FieldIdx F(std::string_view type, std::string_view field) {
    return cfg_->GetStateMachine(type)->FieldIndex.find(field)->second;
  }
  // Lines are joined without a separator, so callers either search for a part of one line or
  // compare the whole with an empty text.
  std::string Warnings() {
    std::string out;
    for (const std::string& l : logs_.Lines()) {
      if (l.find("level=WARN") != std::string::npos) out += l;
    }
    return out;
  }

  testing::TempDir dir_;
  log::log_internal::LineCapture logs_;
  std::shared_ptr<const model::Config> cfg_;
  std::unique_ptr<store::ArchetypeEntityStore> store_;
};

TEST_F(SeedTest, FilesSeedExactRowsAndReferences) {
  // The customer file mixes cases on purpose. The second ID column is ignored, since row 0 ends up
  // with 42 and not 7; colour names no field and is passed over without a warning; the quoted nick
  // holds commas and doubled quotes; and the blank \r\n line makes no row, so four lines after the
  // header give three customers.
  Status st = Seed({
      {"customers.csv",
       "ID,state,tier,product,visits,score,nick,joined_at,colour,ID,buyer_id\n"
       "Customer-00000042,vip,silver,bread,3,2.5,\"Ann, \"\"the\"\" first\",99,red,Customer-7,\n"
       ",nowhere,,A1,,,,,,,\n"
       "\r\n"
       ",,gold,,-4,1e-3,<b>,,,,\n"},
      {"orders.csv", "buyer,n,current_state\nCustomer[2],1,open\n,2,\nCustomer[0],3,open\n"},
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Warnings(), "");
  ASSERT_EQ(Total("Customer"), 3);
  EXPECT_EQ(store_->Count("Customer"), 0);  // pending until the first turn
  EXPECT_EQ(Total("Shop"), 3);              // no file, no spawn seed: the default count

  store::ArchetypeView c0 = Row("Customer", 0);
  EXPECT_EQ(c0.GetInt(F("Customer", "ID")), 42);
  EXPECT_EQ(store_->StateName(store_->HandleOf(c0)), "vip");
  // Taxonomy and catalog values are stored as 0-based indexes: silver is second after gold, and
  // bread is second after apple, so both give 1. Bread is matched by its name, whereas the next
  // row gives A1, a sku, and gets index 0, so either label works.
  EXPECT_EQ(c0.GetInt(F("Customer", "tier")), 1);
  EXPECT_EQ(c0.GetInt(F("Customer", "product")), 1);
  EXPECT_EQ(c0.GetInt(F("Customer", "visits")), 3);
  EXPECT_EQ(c0.GetFloat(F("Customer", "score")), 2.5);
  EXPECT_EQ(c0.arch()->resolveDimension(c0.GetDimension(F("Customer", "nick"))),
            "Ann, \"the\" first");
  EXPECT_EQ(c0.GetInt(F("Customer", "joined_at")), -1);  // a timestamp column is ignored

  // An empty ID takes the next automatic identifier, past the explicit 42; empty cells keep
  // the starting values; a state that is no state of the type gives the initial one.
  store::ArchetypeView c1 = Row("Customer", 1);
  EXPECT_EQ(c1.GetInt(F("Customer", "ID")), 43);
  EXPECT_EQ(store_->StateName(store_->HandleOf(c1)), "active");
  EXPECT_EQ(c1.GetInt(F("Customer", "product")), 0);
  EXPECT_EQ(c1.GetInt(F("Customer", "visits")), 7);
  store::ArchetypeView c2 = Row("Customer", 2);
  EXPECT_EQ(c2.GetInt(F("Customer", "ID")), 44);
  EXPECT_EQ(c2.GetInt(F("Customer", "visits")), -4);
  EXPECT_EQ(c2.GetFloat(F("Customer", "score")), 1e-3);

  const model::EntityTypeIdx customer = cfg_->StateMachineIndex.find("Customer")->second;
  auto buyer = [&](int64_t row) {
    // The pair holds the target's handle and whether the slot is set. Slot 0 is buyer, the only
    // reference Order declares.
    return store_->GetReference(store_->HandleOf(Row("Order", row)), model::ReferenceSlotIdx(0));
  };
  // The number in the brackets is a 0-based data row and not an identifier: Customer[2] is the
  // third customer, whose ID is 44.
  EXPECT_EQ(buyer(0).first, (model::EntityHandle{customer, 2}));
  EXPECT_FALSE(buyer(1).second);
  EXPECT_EQ(buyer(2).first, (model::EntityHandle{customer, 0}));
  EXPECT_EQ(Row("Order", 1).GetInt(F("Order", "n")), 2);

  const auto lines = logs_.Lines();
  // One line for each seeded type, in plan order: Customer and Order from their files, then Shop
  // by count.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("msg=\"seeded from file\" machine=Customer count=3 file=customers.csv"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[2].find("msg=\"seeded instances\" machine=Shop count=3"), std::string::npos)
      << lines[2];
}

// A text as a quoted log value shows it.
std::string Escaped(std::string_view s) {
  // Only quotes and backslashes get a backslash in front; other characters pass unchanged. A
  // reader error ending in missing " in quoted-field is thus looked for as missing \" in
  // quoted-field.
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A file that fails is seeded by count instead, leaving none of its own rows behind.
TEST_F(SeedTest, FileFailuresFallBackToCounting) {
  // The expected texts are built from the parsers' own errors, so these cases check how seeding
  // wraps a parse error and do not fix the parser's wording here.
  const std::string badFloat =
      Errorf("invalid float %q: %w", "abc", ParseFloat("abc").error()).Message();
  const std::string badInt = Errorf("invalid int %q: %w", "1.5", ParseInt("1.5").error()).Message();
  struct Case {
    std::string csv;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ID,score\n", "seed file has no data rows"},
      {"ID,score\n\n\n", "seed file has no data rows"},
      {"ID,score\n,1\n,2,3\n", "reading CSV: record on line 3: wrong number of fields"},
      {"ID,score\n,\"1\n", "reading CSV: parse error on line 2, column 5: extraneous or missing \" in "
                           "quoted-field"},
      {"ID\nOrder-00000001\n",
       "row 1: ID \"Order-00000001\" missing expected prefix \"Customer-\""},
      {"ID\nCustomer-x\n", "row 1: invalid ID \"Customer-x\": " +
                               Sprintf("%v", ParseInt("x").error())},
      {"ID\nCustomer-00000001\nCustomer-00000000\n",
       "row 2: ID \"Customer-00000000\" must be a positive number"},
      {"ID\nCustomer--3\n", "row 1: ID \"Customer--3\" must be a positive number"},
      {"ID\nCustomer-3\nCustomer-00000003\n", "duplicate ID Customer-00000003"},
      // An automatic identifier counts: the empty cell took 1.
      {"ID\n\"\"\nCustomer-00000001\n", "duplicate ID Customer-00000001"},
      {"ID,n\n,1\n,2\nCustomer-2,3\n", "duplicate ID Customer-00000002"},
      {"score\nabc\n", "row 1 field \"score\": " + badFloat},
      {"score\n1\nNaN\n", "row 2 field \"score\": invalid float \"NaN\": not a finite number"},
      {"score\n-Inf\n", "row 1 field \"score\": invalid float \"-Inf\": not a finite number"},
      {"visits\n1.5\n", "row 1 field \"visits\": " + badInt},
      {"tier\nbronze\n",
       "row 1 field \"tier\": unknown taxonomy value \"bronze\" for taxonomy \"tier\""},
      {"product\ncake\n",
       "row 1 field \"product\": unknown catalog label \"cake\" for catalog "
       "\"products\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    // A capture for each case keeps lines[0] the Customer warning of this case; the fixture's
    // capture lives through the whole loop.
    log::log_internal::LineCapture logs;
    Status st = Seed({{"customers.csv", c.csv}});
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Total("Customer"), 5);  // the spawn seed, and not a row more
    const auto lines = logs.Lines();
    // More lines follow for Order and Shop, so only a minimum is asked for and the first two are
    // compared.
    ASSERT_GE(lines.size(), 2u);
    // The Customer warning carries the reader's error; then its counting seeding.
    EXPECT_NE(lines[0].find("level=WARN msg=\"seed file failed validation, falling back to "
                            "count\" machine=Customer file=customers.csv error=\"" +
                            Escaped(c.error) + "\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("msg=\"seeded instances\" machine=Customer count=5"),
              std::string::npos);
    fs::remove(dir_.File("customers.csv"));
  }
}

// The disk, except that one file reads as one text when first opened and as another after.
class ChangingFile : public files::Reader {
 public:
  // Both texts are stored under the same path in separate memory readers, so Open can pass the
  // call on unchanged whichever text it picks.
  ChangingFile(std::string path, std::string first, std::string later) : path_(std::move(path)) {
    first_.Add(path_, std::move(first));
    later_.Add(path_, std::move(later));
  }
  Result<std::string> ReadFile(const std::string& path,
                               const files::ReadOptions& options) const override {
    return files::Disk().ReadFile(path, options);
  }
  Result<std::unique_ptr<files::Stream>> Open(const std::string& path,
                                              const files::ReadOptions& options) const override {
    // Only openings of the watched path are counted. The checking pass gets the first text and the
    // creating pass gets the later one, which puts the change exactly between the two readings.
    if (path != path_) return files::Disk().Open(path, options);
    return (opens_++ == 0 ? first_ : later_).Open(path, options);
  }
  // Answers yes for the watched path without touching the counter, so testing for the file does
  // not use up the first opening.
  bool IsNonEmptyRegularFile(const std::string& path) const override {
    return path == path_ || files::Disk().IsNonEmptyRegularFile(path);
  }

 private:
  std::string path_;
  files::MemoryReader first_;
  files::MemoryReader later_;
  // Mutable because Open is const in the Reader interface and yet has to remember that it was
  // called.
  mutable int opens_ = 0;
};

// A file that changes between its two readings so that the second fails leaves no entity of
// its own: counting seeding starts from the population before the file, identifiers too.
TEST_F(SeedTest, AFileThatChangesBetweenItsReadingsLeavesNothingBehind) {
  // The explicit 900 makes a leftover visible: the row after it would take 901, so an identifier
  // counter that was not taken back could not number the counted entities from 1. The visits of 1
  // to 3 likewise differ from the starting 7 that counted rows have.
  const std::string checked = "ID,visits,nick\n,1,a\nCustomer-00000900,2,b\n,3,c\n";
  struct Case {
    std::string later;
    std::string error;
  };
  // The later texts differ in turn by a row too many, rows missing, a bad value, a column missing
  // and a field too many. In the first and third cases the failure comes only at row 4 or row 3,
  // after earlier rows have passed, so there are created entities to take back.
  const std::vector<Case> cases = {
      {checked + ",4,d\n", "row 4: the seed file changed while it was read"},
      {"ID,visits,nick\n,1,a\n", "the seed file changed while it was read"},
      {"ID,visits,nick\n,1,a\nCustomer-00000900,2,b\n,x,c\n",
       "row 3 field \"visits\": invalid int \"x\": " + Sprintf("%v", ParseInt("x").error())},
      {"ID,visits\n,1\nCustomer-00000900,2\n,3\n", "the seed file changed while it was read"},
      {"ID,visits,nick\n,1,a\n,2,b,extra\n",
       "reading CSV: record on line 3: wrong number of fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.later);
    // Seed has no parameter for a reader, so its steps are repeated here in order to hand the
    // changing file to SeedAll.
    testing::WriteFileOrDie(dir_.File("customers.csv"), checked);
    testing::WriteFileOrDie(dir_.File("scenario.yaml"), kScenario);
    compile::CompileResult res = compile::Compile(load::FileSource{dir_.File("scenario.yaml")});
    ASSERT_FALSE(res.hasErrors);
    cfg_ = res.Config;
    store_ = store::ArchetypeEntityStore::FromConfig(cfg_, false);
    const ChangingFile files(dir_.File("customers.csv"), checked, c.later);
    log::log_internal::LineCapture logs;
    Status st = SeedAll(*store_, *cfg_, 3, dir_.path(), false, files);
    ASSERT_TRUE(st) << st.error().Message();
    // The spawn seed of 5, numbered from 1 as if the file had never been read.
    ASSERT_EQ(Total("Customer"), 5);
    const model::EntityTypeIdx t = cfg_->StateMachineIndex.find("Customer")->second;
    for (int64_t row = 0; row < 5; ++row) {
      EXPECT_EQ(store_->EntityIDOf({t, row}), row + 1);
      EXPECT_EQ(Row("Customer", row).GetInt(F("Customer", "visits")), 7);
    }
    // With five entities numbered 1 to 5 the value is 5, so NextID holds the last identifier
    // handed out and not the one to come.
    EXPECT_EQ(store_->archetype(t)->NextID(), 5);
    const auto lines = logs.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("msg=\"seed file failed validation, falling back to count\" "
                            "machine=Customer file=customers.csv error=\"" +
                            Escaped(c.error) + "\""),
              std::string::npos)
        << lines[0];
  }
}

TEST_F(SeedTest, MissingFilesAndTheSwitchSeedByCount) {
  // A directory with the file's name and, on the next line, an empty file: neither is a non-empty
  // regular file, so both are reported as not found and counted.
  fs::create_directory(dir_.File("orders.csv"));
  Status st = Seed({{"customers.csv", ""}});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Total("Customer"), 5);
  EXPECT_EQ(Total("Order"), 3);
  const std::string warn = Warnings();
  EXPECT_NE(warn.find("msg=\"load_file declared but not found, falling back to count\" "
                      "machine=Customer file=customers.csv"),
            std::string::npos)
      << warn;
  EXPECT_NE(warn.find("machine=Order file=orders.csv"), std::string::npos) << warn;

  // With seed files off nothing is read and nothing is warned about.
  log::log_internal::LineCapture quiet;
  st = Seed({{"customers.csv", "ID\nCustomer-9\n"}}, 2, /*noSeedFiles=*/true);
  ASSERT_TRUE(st);
  // The passed count of 2 reaches Order only, as Customer's spawn seed of 5 goes before it. Had
  // the valid one-row file been read, there would be a single customer.
  EXPECT_EQ(Total("Customer"), 5);
  EXPECT_EQ(Total("Order"), 2);
  for (const std::string& l : quiet.Lines()) EXPECT_EQ(l.find("WARN"), std::string::npos) << l;

  // A load file outside the scenario directory is never opened.
  std::string outside = kScenario;
  // The text replaced is 24 characters long: 10 for load_file:, one space and 13 for
  // customers.csv. Changing the searched text means changing this number with it.
  outside.replace(outside.find("load_file: customers.csv"), 24, "load_file: ../customers.csv");
  // The file outside holds one valid row, so reading it would give 1 customer instead of 5. It
  // lies above the test's own directory, which is why the test removes it itself at the end.
  testing::WriteFileOrDie(fs::path(dir_.path()).parent_path().string() + "/customers.csv",
                          "ID\nCustomer-9\n");
  st = Seed({}, 3, false, outside.c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(Total("Customer"), 5);
  fs::remove(fs::path(dir_.path()).parent_path() / "customers.csv");
}

TEST_F(SeedTest, BadReferencesStopSeeding) {
  const std::string customers = "ID\nCustomer-1\nCustomer-2\n";
  // The bad cell is always in the second data row, behind a good Customer[+1], so the message must
  // name row 2 and the first order must still have its reference.
  const std::string at = dir_.File("orders.csv") + " row 2 column \"buyer\": ";
  struct Case {
    std::string cell;
    std::string error;
  };
  // With two customers the valid rows are 0 and 1, so -1 and 2 fail on either side. Shop[0] is
  // also the wrong type for the slot but is reported as not file-loaded, so that test comes before
  // the slot's type; Order[0] passes it, as orders have a file, and fails on the type. A name that
  // is no type gets the same message as a type without a file.
  const std::vector<Case> cases = {
      {"Customer", "invalid seed reference \"Customer\": expected Entity[row] format"},
      {"Customer[0", "invalid seed reference \"Customer[0\": expected Entity[row] format"},
      {"[3]", "invalid seed reference \"[3]\": empty entity type"},
      {"Customer[x]", "invalid seed reference \"Customer[x]\": row index \"x\" is not an integer"},
      {"Customer[]", "invalid seed reference \"Customer[]\": row index \"\" is not an integer"},
      {"Customer[-1]",
       "reference \"Customer[-1]\" row index -1 out of range (type \"Customer\" has 2 rows)"},
      {"Customer[2]",
       "reference \"Customer[2]\" row index 2 out of range (type \"Customer\" has 2 rows)"},
      {"Shop[0]",
       "reference \"Shop[0]\" targets \"Shop\" which is not file-loaded (row order is "
       "non-deterministic for seedCount-generated entities)"},
      {"Nobody[0]",
       "reference \"Nobody[0]\" targets \"Nobody\" which is not file-loaded (row order is "
       "non-deterministic for seedCount-generated entities)"},
      {"Order[0]",
       "reference \"Order[0]\" targets \"Order\", but slot \"buyer\" refers to \"Customer\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    Status st = Seed({{"customers.csv", customers},
                      {"orders.csv", "n,buyer\n1,Customer[+1]\n2,\"" + c.cell + "\"\n"}});
    // Unlike a bad field value, a bad reference does not turn into counting: the status itself
    // fails, and the rows already created stay in the store.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), at + c.error);
    // Cells before the failing one keep their references.
    EXPECT_TRUE(
        store_->GetReference(store_->HandleOf(Row("Order", 0)), model::ReferenceSlotIdx(0)).second);
  }
}

// References between the rows of one file, back, forward and to the row itself, and cells in
// the plain forms and the others that every reader must read alike.
TEST_F(SeedTest, ReferencesWithinOneFileAndCellForms) {
  // Person refers to its own type, which is what allows a reference to be set while the file is
  // still being read. There is no spawn seed, so a rejected file gives the passed count of 3.
  constexpr const char* kPeople = R"(type: fenwold_scenario
name: people
taxonomy:
  grade:
    options: [g0, g1, g2, g3, g4, g5, g6, g7, g8, g9]
state_machines:
  Person:
    init_state: here
    load_file: people.csv
    reference:
      - {name: mentor, entity: Person}
    fields:
      taxonomy:
        - name: grade
      counters:
        - name: n
      measures:
        - name: score
    states:
      here:
        terminal: true
)";
  Status st = Seed({{"people.csv",
                     "ID,mentor,n,score,grade\n"
                     ",Person[1],1,1.5,g9\n"
                     ",Person[0],+2,-0.25,g0\n"
                     ",Person[2],007,1e2,g5\n"
                     ",,-3,12345678901234567,g1\n"}},
                   3, false, kPeople);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(Total("Person"), 4);
  const model::EntityTypeIdx t = cfg_->StateMachineIndex.find("Person")->second;
  auto mentor = [&](int64_t row) {
    return store_->GetReference({t, row}, model::ReferenceSlotIdx(0));
  };
  EXPECT_EQ(mentor(0).first, (model::EntityHandle{t, 1}));  // forward: after the file
  EXPECT_EQ(mentor(1).first, (model::EntityHandle{t, 0}));  // back: at once
  EXPECT_EQ(mentor(2).first, (model::EntityHandle{t, 2}));  // itself
  EXPECT_FALSE(mentor(3).second);
  const model::TaxonomyDefinition& grade = cfg_->Taxonomy.find("grade")->second;
  // The forms read as decimal numbers: 007 is 7 and 1e2 is 100. The last score lies above 2^53,
  // where a double cannot hold each integer, so the reader must round to the same double as the
  // literal here for the exact comparison to pass.
  const std::vector<std::pair<int64_t, double>> want = {
      {1, 1.5}, {2, -0.25}, {7, 100}, {-3, 12345678901234567.0}};
  const std::vector<std::string> grades = {"g9", "g0", "g5", "g1"};
  for (int64_t row = 0; row < 4; ++row) {
    SCOPED_TRACE(row);
    store::ArchetypeView v = Row("Person", row);
    EXPECT_EQ(v.GetInt(F("Person", "n")), want[row].first);
    EXPECT_EQ(v.GetFloat(F("Person", "score")), want[row].second);
    EXPECT_EQ(v.GetInt(F("Person", "grade")),
              grade.ValueIndex.find(grades[row])->second.value());
  }

  // A reference to a row past the file's end is refused once every file is read.
  st = Seed({{"people.csv", "mentor\nPerson[1]\nPerson[2]\n"}}, 3, false, kPeople);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            dir_.File("people.csv") + " row 2 column \"mentor\": reference \"Person[2]\" row "
                                      "index 2 out of range (type \"Person\" has 2 rows)");
  // A taxonomy of more than a few values is looked up by hash: an unknown one still fails.
  st = Seed({{"people.csv", "grade\ng3\ng10\n"}}, 3, false, kPeople);
  ASSERT_TRUE(st);
  EXPECT_EQ(Total("Person"), 3);
  // The error sits inside a quoted log value, so its own quotes appear with a backslash before
  // them.
  EXPECT_NE(Warnings().find("unknown taxonomy value \\\"g10\\\" for taxonomy \\\"grade\\\""),
            std::string::npos)
      << Warnings();
}

TEST_F(SeedTest, AReferenceIntoAnotherPartitionIsRefused) {
  testing::WriteFileOrDie(dir_.File("customers.csv"), "ID\nCustomer-1\n");
  testing::WriteFileOrDie(dir_.File("orders.csv"), "buyer\nCustomer[0]\n");
  testing::WriteFileOrDie(dir_.File("scenario.yaml"), kScenario);
  compile::CompileResult res = compile::Compile(load::FileSource{dir_.File("scenario.yaml")});
  ASSERT_TRUE(res.Config);
  // A plan that put the two types apart (the planner keeps them together).
  auto& plan = const_cast<model::ExecutionPlan&>(res.Config->Plan);
  // Each type gets a partition of its own before the store is built and seeded. Customer[0]
  // exists, is file-loaded and has the slot's type, so the partition is the one thing left to
  // refuse it.
  plan.Partitions = {{model::EntityTypeIdx(0)}, {model::EntityTypeIdx(1)},
                     {model::EntityTypeIdx(2)}};
  auto st = store::ArchetypeEntityStore::FromConfig(res.Config, false);
  Status s = SeedAll(*st, *res.Config, 1, dir_.path(), false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), dir_.File("orders.csv") +
                                     " row 1 column \"buyer\": reference \"Customer[0]\" "
                                     "targets \"Customer\", which runs in another partition");
}

TEST(SeedAllConfig, SeedTypeFailures) {
  auto cfg = std::make_shared<model::Config>();
  auto st = store::ArchetypeEntityStore::FromConfig(cfg, false);
  Status s = SeedAll(*st, *cfg, 1, "", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "no seed types found (every machine is spawned by another)");
  // The plan now names a type that has no state machine. SeedAll and a direct call of
  // seedInstances must both report it with the same text.
  cfg->Plan.SeedTypes = {"Ghost"};
  s = SeedAll(*st, *cfg, 1, "", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "seed type \"Ghost\" not found in config");
  s = seedInstances(*st, *cfg, "Ghost", 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "seed type \"Ghost\" not found in config");
}

TEST(SeedReference, Parse) {
  // The type is the text before the first bracket and may hold spaces, and the row may carry a
  // plus sign. The parsed Type is a view, so the text given must outlive it, as these literals do.
  Result<SeedReference> r = parseSeedReference("Big Order[+12]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "Big Order");
  EXPECT_EQ(r->Row, 12);
  // Splitting at the first opening bracket and the closing one at the end leaves A as the type and
  // b][3 as the row, which is not an integer.
  r = parseSeedReference("A[b][3]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "invalid seed reference \"A[b][3]\": row index \"b][3\" is not an integer");
  EXPECT_FALSE(parseSeedReference("]"));
  EXPECT_FALSE(parseSeedReference(""));
}

}  // namespace
}  // namespace fen::seed
