/*
 * Checks the seed findings against a temporary directory of small CSV files, among them empty,
 * malformed, non-regular and well-formed ones. Configs are built by hand from machines that share
 * one fixed set of fields and references, so a finding depends on the load file, the plan and the
 * source directory. The table and plan-order cases go through ValidateSeeds and compare messages
 * with texts spelled out here. Other cases call the header reader and the path check directly, and
 * the last one replaces the disk with files held in memory.
 */
#include "core/engine/seed/seedcheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/localfile.h"
#include "platform/text/text.h"

namespace fen::seed {
namespace {

namespace fs = std::filesystem;

// SetUp makes a fresh directory for each test and TearDown removes it, so a test may add its own
// files without disturbing another.
class SeedCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fen_seed_XXXXXX").string();
    // mkdtemp writes the final name over the XXXXXX in the buffer, so dir_ can be taken from it
    // only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Write("empty.csv", "");
    Write("header_only.csv", "Name\n");
    // Not empty on disk, so it passes the path check, yet it yields zero data rows and ends with
    // the same finding as a header alone.
    Write("blank_lines.csv", "\n\n");
    Write("ragged.csv", "Name,colour\na,b\nc,d,e\n");
    Write("bad_quote.csv", "Name\na\"b\n");
    // owner_id is accepted because "owner" is a reference slot and "_id" is cut off before the
    // lookup. That leaves colour as the one unknown column.
    Write("unknown.csv", "Name,colour,owner_id\nAnn,red,Customer[0]\n");
    // Covers each way a column can be known: the three state names, plain fields, a reference
    // slot, and that slot with "_id".
    Write("known.csv",
          "ID,StateMachine,current_state,state,placed_at,owner,owner_id,Name,TurnNumber\n"
          "Customer-1,Customer,open,open,x,Customer[0],1,Ann,0\n");
    // The repeated x gives one finding per occurrence. The bare "_id" is three characters long,
    // and the suffix rule needs more than three, so it is unknown too.
    Write("twice.csv", "x,Name,x,_id\n1,2,3,4\n");
    fs::create_directory(dir_ / "folder.csv");
    // Opening a pipe for reading waits for a writer, and none ever comes here: a check that opened
    // it would hang.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.csv").c_str(), 0600), 0);
    fs::create_directory(dir_ / "sub");
    Write("sub/rows.csv", "Name\nAnn\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary, closed at the end of the statement, so the text is on disk before a
  // check reads it. Binary mode keeps line breaks exactly as given.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // Fills just what the seed check reads: the name, the load file and the two lookup indexes. The
  // index values do not matter to it, since it only asks whether a name is present.
  static std::shared_ptr<model::StateMachine> Machine(std::string name, std::string load_file) {
    auto sm = std::make_shared<model::StateMachine>();
    sm->Name = std::move(name);
    sm->LoadFile = std::move(load_file);
    int64_t i = 0;
    for (const char* f : {"ID", "TurnNumber", "Age", "Name", "placed_at"}) {
      sm->FieldIndex[f] = model::FieldIdx{i++};
    }
    sm->ReferenceIndex["owner"] = model::ReferenceSlotIdx(0);
    return sm;
  }

  static model::Config ConfigOf(std::vector<std::shared_ptr<model::StateMachine>> machines,
                                std::vector<std::string> seed_types) {
    model::Config cfg;
    for (auto& sm : machines) {
      // The index is the list size before the push below: 0 for the first machine, 1 for the
      // second. Pushing first would shift each index by one.
      cfg.StateMachineIndex[sm->Name] =
          model::EntityTypeIdx(static_cast<int64_t>(cfg.StateMachines.size()));
      cfg.StateMachines.push_back(sm);
    }
    cfg.Plan.SeedTypes = std::move(seed_types);
    return cfg;
  }

  // The scenario text is empty because the check takes nothing but the directory from its source.
  load::ConfigSource Source() const {
    return load::BytesSource{load::NewSourceBuffer("", dir_.string())};
  }

  fs::path dir_;
};

// The wording is written out here, so a change to the rule's text fails the tests. The machine
// name is fixed: findings for other machines need their own text.
std::string L2a(const std::string& file, std::string_view reason) {
  return Sprintf(
      "machine \"Customer\": seed file %q is unavailable (%s); seeding falls back to --seedCount "
      "at run time",
      file, reason);
}
std::string L2b(const std::string& file, const std::string& column) {
  return Sprintf(
      "machine \"Customer\": seed file %q header column %q matches no field, reference, or state "
      "column; it is silently ignored at run time",
      file, column);
}

TEST_F(SeedCheckTest, FindingsPerLoadFile) {
  struct Case {
    std::string load_file;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"missing.csv", {L2a("missing.csv", kNoReadableSeedFile)}},
      {"empty.csv", {L2a("empty.csv", kNoReadableSeedFile)}},
      {"folder.csv", {L2a("folder.csv", kNoReadableSeedFile)}},
      // A pipe is never opened, so the check cannot block on it.
      {"pipe.csv", {L2a("pipe.csv", kNoReadableSeedFile)}},
      {"header_only.csv", {L2a("header_only.csv", kNoDataRows)}},
      {"blank_lines.csv", {L2a("blank_lines.csv", kNoDataRows)}},
      {"ragged.csv", {L2a("ragged.csv", kNotCSV)}},
      {"bad_quote.csv", {L2a("bad_quote.csv", kNotCSV)}},
      {"unknown.csv", {L2b("unknown.csv", "colour")}},
      {"known.csv", {}},
      {"twice.csv", {L2b("twice.csv", "x"), L2b("twice.csv", "x"), L2b("twice.csv", "_id")}},
      {"sub/../sub/rows.csv", {}},
      // Outside the scenario directory: refused before anything is looked at.
      {"../known.csv", {L2a("../known.csv", kNotLocal)}},
      {"sub/../../known.csv", {L2a("sub/../../known.csv", kNotLocal)}},
      {"/etc/passwd", {L2a("/etc/passwd", kNotLocal)}},
      {"C:known.csv", {L2a("C:known.csv", kNotLocal)}},
      {"NUL", {L2a("NUL", kNotLocal)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.load_file);
    model::Config cfg = ConfigOf({Machine("Customer", c.load_file)}, {"Customer"});
    issue::IssueList got = ValidateSeeds(cfg, Source());
    // Stops the test on a count mismatch, since the loop below indexes want by the positions of
    // got.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Message, c.want[i]);
      // The expected code is derived from the expected text: the word "unavailable" occurs in the
      // L2a wording and not in the L2b one.
      EXPECT_EQ(got[i].Rule.Code,
                c.want[i].find("unavailable") != std::string::npos ? "L2a" : "L2b");
      EXPECT_FALSE(got[i].IsError());
      EXPECT_EQ(got[i].Stage, issue::Stage::kValidation);
      EXPECT_EQ(got[i].Position, provenance::Position{});
      EXPECT_TRUE(got[i].Path.empty());
    }
  }
}

// The plan's order differs from the machines' order. Ghost names no machine and Order has no load
// file, so both are passed over, leaving Late first and Customer second.
TEST_F(SeedCheckTest, SeedTypesInPlanOrder) {
  model::Config cfg = ConfigOf(
      {Machine("Customer", "unknown.csv"), Machine("Order", ""), Machine("Late", "gone.csv")},
      {"Late", "Ghost", "Order", "Customer"});
  issue::IssueList got = ValidateSeeds(cfg, Source());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Message,
            "machine \"Late\": seed file \"gone.csv\" is unavailable (no readable seed file); "
            "seeding falls back to --seedCount at run time");
  EXPECT_EQ(got[1].Message, L2b("unknown.csv", "colour"));

  // No scenario directory: no seed file can be read.
  got = ValidateSeeds(cfg, load::BytesSource{load::NewSourceBuffer("", "")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Message, L2a("unknown.csv", kNoReadableSeedFile));
  EXPECT_EQ(ValidateSeeds(cfg, load::ConfigSource{}).size(), 2u);
  // That holds for a load file the check would otherwise refuse as non-local.
  model::Config outside = ConfigOf({Machine("Customer", "../known.csv")}, {"Customer"});
  got = ValidateSeeds(outside, load::BytesSource{load::NewSourceBuffer("", "")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, L2a("../known.csv", kNoReadableSeedFile));

  // A file source resolves against its path's directory.
  got = ValidateSeeds(cfg, load::FileSource{(dir_ / "scenario.yaml").string()});
  // No scenario.yaml was written: the path serves only to name the directory.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Message, L2b("unknown.csv", "colour"));

  // A plan never filled (a build stopped early) has no seed types.
  cfg.Plan.SeedTypes.clear();
  // The machines still declare load files, which shows that the plan alone decides what is
  // checked.
  EXPECT_TRUE(ValidateSeeds(cfg, Source()).empty());
}

TEST_F(SeedCheckTest, ReadHeaderAndValidFile) {
  Result<SeedHeader> header = seedReadHeader((dir_ / "unknown.csv").string());
  ASSERT_TRUE(header) << header.error().Message();
  EXPECT_EQ(header->Header, (std::vector<std::string>{"Name", "colour", "owner_id"}));
  EXPECT_EQ(header->Rows, 1);

  header = seedReadHeader((dir_ / "ragged.csv").string());
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().Message(), "reading CSV: record on line 3: wrong number of fields");

  const std::string pipe = (dir_ / "pipe.csv").string();
  header = seedReadHeader(pipe);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().Message(), "open " + pipe + ": not a regular file");

  const std::string missing = (dir_ / "nope.csv").string();
  EXPECT_EQ(seedReadHeader(missing).error().Message(),
            "open " + missing + ": no such file or directory");

  // Path is filled in although no such file exists; existence shows in Valid.
  EXPECT_EQ(ValidSeedFile("rows.csv", "a/b").Path, "a/b/rows.csv");
  EXPECT_TRUE(ValidSeedFile("sub/rows.csv", dir_.string()).Valid);
  // The path leads back to an existing file but climbs out of the directory on the way, which is
  // enough to refuse it. "sub/../sub/rows.csv" passes above because it never leaves.
  EXPECT_FALSE(ValidSeedFile("../sub/rows.csv", (dir_ / "sub").string()).Valid);
  EXPECT_FALSE(ValidSeedFile("", dir_.string()).Valid);
  EXPECT_FALSE(ValidSeedFile("sub/rows.csv", "").Valid);
}

// The seed check refuses the same names a catalog does: a link out of the scenario
// directory and a pipe are never valid, a link that stays inside is.
TEST_F(SeedCheckTest, ValidSeedFileSharesTheLocalFileRules) {
  // Lies beside dir_, where TearDown does not reach, so the test removes it itself. Building on
  // the unique directory name keeps concurrent runs apart.
  const fs::path outside = dir_.parent_path() / (dir_.filename().string() + "_outside.csv");
  std::ofstream(outside) << "Name\na\n";
  fs::create_symlink(outside, dir_ / "out.csv");
  // A relative link target is resolved from the link's own directory, so this one stays inside
  // dir_.
  fs::create_symlink("sub/rows.csv", dir_ / "in.csv");
  EXPECT_FALSE(ValidSeedFile("out.csv", dir_.string()).Valid);
  EXPECT_TRUE(ValidSeedFile("in.csv", dir_.string()).Valid);
  EXPECT_FALSE(ValidSeedFile("pipe.csv", dir_.string()).Valid);
  fs::remove(outside);

  // A seed file is read record by record, so the size limit of files read whole does not
  // apply to it (a sparse file: nothing is written past its header).
  Write("huge.csv", "Name\nAnn\n");
  fs::resize_file(dir_ / "huge.csv", static_cast<uintmax_t>(files::kMaxLocalFileBytes) + 1);
  EXPECT_TRUE(ValidSeedFile("huge.csv", dir_.string()).Valid);
  EXPECT_EQ(files::ResolveLocalFile(dir_.string(), "huge.csv", files::kMaxLocalFileBytes).Fault,
            files::LocalFault::kTooLarge);
}

TEST_F(SeedCheckTest, LargeFilesAreReadWholeInPieces) {
  // Rows span many 64 KiB pieces; a quoted field holds line breaks across a piece boundary,
  // and a bad row far past the first piece is still found.
  std::string text = "Name,note\n";
  for (int i = 0; i < 20000; ++i) text += Sprintf("row%d,\"two\r\nlines, %d\"\n", i, i);
  Write("big.csv", text);
  Result<SeedHeader> header = seedReadHeader((dir_ / "big.csv").string());
  ASSERT_TRUE(header) << header.error().Message();
  EXPECT_EQ(header->Header, (std::vector<std::string>{"Name", "note"}));
  EXPECT_EQ(header->Rows, 20000);

  Write("late_bad.csv", text + "last,row,too wide\n");
  header = seedReadHeader((dir_ / "late_bad.csv").string());
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().Message(), "reading CSV: record on line 40002: wrong number of fields");
}

TEST_F(SeedCheckTest, FilesComeThroughTheGivenReader) {
  // Nothing on disk: the scenario directory and its seed files are held in memory.
  files::MemoryReader memory;
  // The key is the source directory joined with the load file, just as the check builds the path.
  memory.Add("mem/unknown.csv", "Name,colour\nAnn,red\n");
  memory.Add("mem/empty.csv", "");
  auto cfg = ConfigOf({Machine("Customer", "unknown.csv"), Machine("Other", "empty.csv"),
                       Machine("Third", "missing.csv")},
                      {"Customer", "Other", "Third"});
  issue::IssueList got =
      ValidateSeeds(cfg, load::BytesSource{load::NewSourceBuffer("", "mem")}, memory);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Message, L2b("unknown.csv", "colour"));
  EXPECT_NE(got[1].Message.find("empty.csv"), std::string::npos);
  EXPECT_NE(got[1].Message.find("no readable seed file"), std::string::npos);
  EXPECT_NE(got[2].Message.find("no readable seed file"), std::string::npos);
}

}  // namespace
}  // namespace fen::seed
