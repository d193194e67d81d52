// Engine checkpoints: what WriteCheckpoint writes, what ReadCheckpoint restores, and every
// way a checkpoint directory can be refused.
#include "core/engine/runtime/checkpoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "core/engine/runtime/parquetwriters.h"
#include "core/engine/runtime/testutil_test.h"
#include "core/engine/store/testutil_test.h"
#include "platform/log/linecapture_testutil.h"
#include "platform/testing/peer.h"
#include "platform/text/text.h"

namespace fen::runtime {
namespace {

namespace fs = std::filesystem;
using namespace checkpoint_internal;

// Partition 0: Customer and Ticket (a ticket messages its customer three turns later);
// partition 1: Lamp.
std::string Scenario(std::string_view clock) {
  // Under the event clock each of the four states that have events gets a fixed dwell of 1; the
  // tick scenario leaves the key out. The string carries its own eight-space indent and newline
  // because it is spliced between raw strings, so an empty value leaves the YAML indentation
  // intact.
  const std::string dwell = clock == "event" ? "        dwell: {dist: fixed, value: 1}\n" : "";
  // The clock and the work mode change together: "event" pairs with event work, any other clock
  // value with turn work.
  return Sprintf("scheduling: {clock: %s, work: %s}\n", clock,
                 clock == "event" ? "event" : "turn") +
         R"(state_machines:
  Customer:
    init_state: active
    fields:
      counters: [{name: got}]
    states:
      active:
)" + dwell + R"(        events:
          - name: wait
          - name: open_ticket
            actions: [{type: new_entity, entity: Ticket, state: open, references: {customer: self}}]
        probabilities: [[0.0, 0.5, 0.5]]
    messages_accepted:
      - message: done
        handlers: [{name: count, actions: [{type: update, field: got, operator: add, value: 1}]}]
  Ticket:
    init_state: open
    reference: [customer]
    states:
      open:
)" + dwell + R"(        events:
          - name: close
            actions:
              - {type: emit_message, target: customer, message: done, delay: 3, payload: {level: 3}}
              - {type: transition, state: closed}
        probabilities: [[0.0, 1.0]]
      closed: {terminal: true}
  Lamp:
    init_state: dark
    states:
      dark:
)" + dwell + R"(        events: [{name: light, actions: [{type: transition, state: lit}]}]
        probabilities: [[0.5, 0.5]]
      lit:
)" + dwell + R"(        events: [{name: douse, actions: [{type: transition, state: dark}]}]
        probabilities: [[0.5, 0.5]]
)";
}

// Reads in binary mode so that comparisons see the exact bytes. A file that cannot be opened gives
// an empty string, not an error, so callers that care about existence check it separately.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the function returns. The parent directory must already exist, since opening a stream
// does not create it.
void WriteAll(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Replaces the first occurrence only, so each pattern must first match at the place meant. The
// result goes through a reference because ASSERT_NE needs a void function; when the pattern is
// absent it leaves this helper but not the calling test, which carries on with the text unchanged.
void Replace(std::string& s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

// A run experiment of the scenario (4 customers, 4 lamps) with delayed messages in flight.
std::unique_ptr<Experiment> Ran(const std::shared_ptr<const model::Config>& cfg, int64_t turns) {
  // A flat store (second argument false). The checks below are EXPECT, not ASSERT, because a fatal
  // assertion cannot be used in a function that returns a value.
  auto e = Experiment::NewExperiment(cfg, false);
  EXPECT_TRUE(e->SeedInstances("Customer", 4));
  EXPECT_TRUE(e->SeedInstances("Lamp", 4));
  auto r = e->Run(turns);
  EXPECT_TRUE(r) << r.error().Message();
  return e;
}

// Pins the text of the scheduling file, then reads the same bytes back twice, through the decoder
// alone and through a full restore, so that a change to either direction shows up.
TEST(WriteCheckpoint, SchedulingStateFile) {
  testing::TempDir tmp;
  auto cfg = testutil::Compile(Scenario("tick"));
  // Zero turns: the rows exist for the handles below to point at, while both partitions keep turn
  // 0 and loops 0, as the expected text has them.
  auto e = Ran(cfg, 0);
  // Two envelopes due at the same turn, in a heap order that sorting would change, one
  // without payload, one with a dimension value 7.
  auto m = std::make_shared<model::Message>();
  // The ids run against the array order: 9 stands before 4 at the same due turn, so a writer or
  // reader that sorted by turn and then id would swap the two envelopes.
  m->ID = 9;
  m->NameIdx = model::MessageIdx(0);
  m->Sender = EntityHandle{model::EntityTypeIdx(0), 1};
  auto d = std::make_shared<model::Message>(*m);
  d->ID = 4;
  // The values in order are kind, taxonomy, integer, float and dimension index. Only the float and
  // the dimension are non-zero among the value fields, so a mix-up between them shows in the text.
  d->Payload.push_back(model::PayloadValue{model::ValueTypeEnum::kDimension,
                                           model::PayloadKindDimension, 0, 0.25,
                                           model::DimensionIdx(7)});
  // The array is assigned directly, not pushed, so its order is exactly the one listed. It is
  // still a valid heap: the root is due at 5 and its two children at 5 and 6.
  e->partitions[0]->futureQueue->items = {
      Envelope{EntityHandle{model::EntityTypeIdx(0), 2}, 1, 5, m},
      Envelope{EntityHandle{model::EntityTypeIdx(0), 3}, 2, 5, d},
      Envelope{EntityHandle{model::EntityTypeIdx(0), 0}, 1, 6, nullptr}};
  // Three different values, so that exchanged fields would be noticed. The experiment's turn
  // becomes 3 while the partition's stays 0: the two are saved as separate fields.
  e->Turn = 3;
  e->CascadeLoopsDetected = 2;
  e->msgIDCounter.store(11);
  ASSERT_TRUE(WriteCheckpoint(e.get(), tmp.path()));
  // The store is flat, so no directory for retired files is made.
  EXPECT_FALSE(fs::exists(tmp.File("retired")));
  const std::string text = ReadAll(tmp.File("scheduling.json"));
  // rfind with position 0 is a prefix test. The expected text stops at the opening brace of the
  // second envelope, whose payload is checked on its own below. The first message has no payload
  // values but does exist, so its list is written as [] and not null.
  EXPECT_EQ(text.rfind(R"({
  "format_version": 2,
  "turn": 3,
  "cascade_loops_detected": 2,
  "message_id_counter": 11,
  "partitions": [
    {
      "id": 0,
      "turn": 0,
      "loops": 0,
      "future_queue": [
        {
          "recipient": {
            "machine_idx": 0,
            "row": 2
          },
          "depth": 1,
          "when": 5,
          "message": {
            "id": 9,
            "name_idx": 0,
            "sender": {
              "machine_idx": 0,
              "row": 1
            },
            "payload": []
          }
        },
        {)",
                      0),
            0u)
      << text;
  // The second envelope's payload value: the kind and the taxonomy are written as the numbers
  // behind their enum constants, here 2 and -3.
  EXPECT_NE(text.find(R"("kind": 2,
                "taxonomy": -3,
                "i": 0,
                "f": 0.25,
                "d": 7)"),
            std::string::npos)
      << text;
  // The third envelope has no message at all. It is written as a message of zeros, and only the
  // null payload tells it apart from a real message with id 0 and no values.
  EXPECT_NE(text.find(R"("id": 0,
            "name_idx": 0,
            "sender": {
              "machine_idx": 0,
              "row": 0
            },
            "payload": null)"),
            std::string::npos)
      << text;
  // The text ends at the closing brace, without a final newline.
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find(R"("id": 1,)"), std::string::npos) << "the second partition";

  // The reader gives the same records back; null and [] both read as no payload.
  auto s = decodeSchedulingState(text);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->Partitions.size(), 2u);
  ASSERT_EQ(s->Partitions[0].FutureQueue.size(), 3u);
  // The comparison covers every field, the null flag of the payload included, so [] has to decode
  // to the same flag that the conversion from the live envelope sets.
  EXPECT_EQ(s->Partitions[0].FutureQueue[0], envelopeToJSON(e->partitions[0]->futureQueue->items[0]));
  EXPECT_EQ(s->Partitions[0].FutureQueue[1].Message.Payload[0].D, 7u);
  EXPECT_TRUE(envelopeFromJSON(s->Partitions[0].FutureQueue[0]).Msg->Payload.empty());
  // The envelope saved without a message comes back with a message object, which is why Msg can be
  // dereferenced here.
  EXPECT_TRUE(envelopeFromJSON(s->Partitions[0].FutureQueue[2]).Msg->Payload.empty());

  // The restore keeps the array order of the two envelopes due at turn 5.
  auto back = ReadCheckpoint(tmp.path(), cfg);
  ASSERT_TRUE(back) << back.error().Message();
  // A restore that rebuilt the queue by pushing or sorting could reorder equal due turns and so
  // change the delivery order. The ids 9, 4, 0 show the array was taken over as saved; the last is
  // the message made from the null payload.
  const auto& items = (*back)->partitions[0]->futureQueue->items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Msg->ID, 9);
  EXPECT_EQ(items[1].Msg->ID, 4);
  EXPECT_EQ(items[2].Msg->ID, 0);
  EXPECT_EQ((*back)->Turn, 3);
  EXPECT_EQ((*back)->CascadeLoopsDetected, 2);
  EXPECT_EQ((*back)->msgIDCounter.load(), 11);
  EXPECT_FALSE((*back)->Flushing());

  // A float that is not finite cannot be written.
  auto nan = std::make_shared<model::Message>(*d);
  // The message is copied before the edit so that d keeps its finite value. JSON has no notation
  // for NaN, so the encoder must fail instead of writing text the reader could not take back.
  nan->Payload[0].F = std::nan("");
  e->partitions[0]->futureQueue->items[1].Msg = nan;
  Status st = WriteCheckpoint(e.get(), tmp.File("nan"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "checkpoint: writing scheduling state: marshaling scheduling state: json: "
            "unsupported value: NaN");
}

// Covers refusals made before anything is written and a write that fails halfway into an existing
// checkpoint.
TEST(WriteCheckpoint, Refusals) {
  testing::TempDir tmp;
  auto cfg = testutil::Compile(Scenario("tick"));
  EXPECT_EQ(WriteCheckpoint(nullptr, tmp.path()).error().Message(), "checkpoint: nil experiment");
  // Only partition 1 gets a waiting delivery. Partition 0 is clean, so the message has to name the
  // partition at fault and not just the first one.
  auto e = Ran(cfg, 2);
  // The first partition in order with a waiting delivery is named; nothing is written.
  e->partitions[1]->cascade->push(Envelope{});
  Status st = WriteCheckpoint(e.get(), tmp.File("cp"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "checkpoint: partition 1 cascade is not empty; not at a closed turn boundary");
  // The cascade check comes before the directory is created, so a refused call leaves no trace on
  // disk.
  EXPECT_FALSE(fs::exists(tmp.File("cp")));
  (void)e->partitions[1]->cascade->pop();

  // A rewrite that fails on the way leaves neither of the two index files of the earlier
  // checkpoint, so the directory never reads as a checkpoint.
  ASSERT_TRUE(WriteCheckpoint(e.get(), tmp.File("cp")));
  // Makes sure the index file was there, so that its absence after the failed rewrite proves a
  // removal.
  ASSERT_TRUE(fs::exists(tmp.File("cp/scheduling.json")));
  // A directory in the place of the lamp file makes the store write fail at that file without
  // relying on permissions.
  fs::remove(tmp.File("cp/lamp.arrow"));
  fs::create_directory(tmp.File("cp/lamp.arrow"));
  st = WriteCheckpoint(e.get(), tmp.File("cp"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("checkpoint: writing entity store: ", 0), 0u)
      << st.error().Message();
  // The failure happens inside the store write, before any new scheduling state is due. That the
  // old scheduling file is gone as well shows both index files are removed at the start, not
  // replaced one at a time.
  EXPECT_FALSE(fs::exists(tmp.File("cp/manifest.json")));
  EXPECT_FALSE(fs::exists(tmp.File("cp/scheduling.json")));
}

// Follows retired files through a chain: carried from an earlier history, flushed by this
// experiment's own runs, copied into the checkpoint, and carried again by the experiment restored
// from it.
TEST(WriteCheckpoint, RetiredParquet) {
  testing::TempDir tmp;
  auto cfg = testutil::Compile(Scenario("tick"));
  // The second argument selects the segmented store, and the writers let its runs flush retired
  // rows to Parquet.
  auto e = Experiment::NewExperiment(cfg, true, Outputs{ArrowExportParquetWriters()});
  ASSERT_TRUE(e->SeedInstances("Lamp", 3));
  // A segmented store without carried or flushed files: no retired directory.
  ASSERT_TRUE(WriteCheckpoint(e.get(), tmp.File("none")));
  EXPECT_FALSE(fs::exists(tmp.File("none/retired")));

  fs::create_directories(tmp.File("old"));
  // Plain text is enough here, as the carried files are copied byte for byte and not parsed.
  WriteAll(tmp.File("old/old_lamp.parquet"), "old lamp");
  WriteAll(tmp.File("old/old_ticket.parquet"), "old ticket");
  // This file is not on the first experiment's carried list; it serves the name clash further
  // down.
  WriteAll(tmp.File("old/t0000000_lamp.parquet"), "clashing lamp");
  e->SetCarriedRetiredPaths({tmp.File("old/old_lamp.parquet"), tmp.File("old/old_ticket.parquet")});
  e->ConfigureFlushOutput(tmp.File("run"), "");
  // Two runs, so that there are two flush files. The number in each name is the turn at which its
  // run began: the first run covers two turns from 0 and gives t0000000, the second begins at turn
  // 2 and gives t0000002.
  ASSERT_TRUE(e->Run(2));
  ASSERT_TRUE(e->Run(1));
  // Both runs' files are carried, not only the last run's.
  ASSERT_EQ(e->FlushHistory(), (std::vector<std::string>{tmp.File("run/t0000000_lamp.parquet"),
                                                          tmp.File("run/t0000002_lamp.parquet")}));
  // Four files must arrive in one flat directory, two carried and two flushed, so their base names
  // have to differ.
  ASSERT_TRUE(WriteCheckpoint(e.get(), tmp.File("both")));
  std::vector<std::string> names;
  for (const auto& ent : fs::directory_iterator(tmp.File("both/retired"))) {
    names.push_back(ent.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"old_lamp.parquet", "old_ticket.parquet",
                                              "t0000000_lamp.parquet", "t0000002_lamp.parquet"}));
  EXPECT_EQ(ReadAll(tmp.File("both/retired/old_lamp.parquet")), "old lamp");
  // The flushed file is compared with its source in the run directory, which shows that a
  // checkpoint takes copies and leaves the originals where they were.
  EXPECT_EQ(ReadAll(tmp.File("both/retired/t0000002_lamp.parquet")),
            ReadAll(tmp.File("run/t0000002_lamp.parquet")));

  // A new experiment starts at turn 0 again, so its first flush is also named
  // t0000000_lamp.parquet. Carrying a file of that base name from another directory would put both
  // at the same path under "retired", and the write is refused instead of overwriting one of them.
  auto c = Experiment::NewExperiment(cfg, true, Outputs{ArrowExportParquetWriters()});
  ASSERT_TRUE(c->SeedInstances("Lamp", 3));
  c->ConfigureFlushOutput(tmp.File("run2"), "");
  ASSERT_TRUE(c->Run(1));
  c->SetCarriedRetiredPaths({tmp.File("old/t0000000_lamp.parquet")});
  Status st = WriteCheckpoint(c.get(), tmp.File("clash"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            Sprintf("checkpoint: carrying forward retired Parquet: retired Parquet base-name "
                    "collision %q between carried history %q and fresh flush %q: carried and "
                    "freshly-flushed retired files must be disjoint (the turn-token flush prefix "
                    "should guarantee this)",
                    "t0000000_lamp.parquet", tmp.File("old/t0000000_lamp.parquet"),
                    tmp.File("run2/t0000000_lamp.parquet")));
  // The store is on disk when the collision is found, and files written before a failure stay.
  EXPECT_TRUE(fs::exists(tmp.File("clash/manifest.json"))) << "the store was written first";

  // Restored: files of any name in "retired" are carried, subdirectories are not.
  fs::create_directories(tmp.File("both/retired/sub"));
  // Neither the extension nor the name is examined on restore, so this text file is carried like a
  // Parquet file.
  WriteAll(tmp.File("both/retired/notes.txt"), "x");
  auto back = ReadCheckpoint(tmp.File("both"), cfg, Outputs{ArrowExportParquetWriters()});
  ASSERT_TRUE(back) << back.error().Message();
  // Outputs were passed and the store is segmented, so the restored experiment flushes. It has
  // flushed nothing itself yet: the old files count as carried, including the two that the saved
  // experiment had flushed.
  EXPECT_TRUE((*back)->Flushing());
  EXPECT_TRUE((*back)->FlushPaths().empty());
  // The paths are in name order and point into the checkpoint directory, not to the files' first
  // locations, so that directory has to outlive the restored experiment's use of them.
  EXPECT_EQ((*back)->CarriedRetiredPaths(),
            (std::vector<std::string>{tmp.File("both/retired/notes.txt"),
                                      tmp.File("both/retired/old_lamp.parquet"),
                                      tmp.File("both/retired/old_ticket.parquet"),
                                      tmp.File("both/retired/t0000000_lamp.parquet"),
                                      tmp.File("both/retired/t0000002_lamp.parquet")}));
  // A "retired" that cannot be listed.
  fs::copy(tmp.File("none"), tmp.File("badretired"), fs::copy_options::recursive);
  // The copied checkpoint has no "retired" entry, so an ordinary file can take the name. It exists
  // but cannot be listed, which must be an error and not be taken for an empty history.
  WriteAll(tmp.File("badretired/retired"), "not a directory");
  auto bad = ReadCheckpoint(tmp.File("badretired"), cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            Sprintf("checkpoint: reading retired directory %q: open %s: not a directory",
                    tmp.File("badretired/retired"), tmp.File("badretired/retired")));
  // A missing "retired" directory, by contrast, is normal and restores with nothing carried.
  auto none = ReadCheckpoint(tmp.File("none"), cfg);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE((*none)->CarriedRetiredPaths().empty());
}

// Every refusal of a restore, each a case: the good checkpoint's files are edited, then
// restored.
TEST(ReadCheckpoint, Refusals) {
  testing::TempDir tmp;
  auto cfg = testutil::Compile(Scenario("tick"));
  // Four turns leave delayed ticket messages undelivered. The cases below edit the first envelope
  // of partition 0, so the next check stops the test if that queue is empty.
  auto e = Ran(cfg, 4);
  ASSERT_GT(e->partitions[0]->futureQueue->Len(), 0);
  const std::string good = tmp.File("good");
  ASSERT_TRUE(WriteCheckpoint(e.get(), good));
  const std::string sched = ReadAll(good + "/scheduling.json");
  // The number of tickets depends on the run, so it is read from the store. With rows 0 to tickets
  // - 1 valid, the count itself is the first row out of range.
  const int64_t tickets = e->Store->archetype(model::EntityTypeIdx(1))->TotalCount();

  // The first envelope's recipient, as written.
  auto s0 = decodeSchedulingState(sched);
  ASSERT_TRUE(s0);
  const envelopeJSON first = s0->Partitions[0].FutureQueue[0];
  // Each case starts from a fresh copy of the decoded good state, changes one thing and encodes it
  // again, so no edit leaks into the next case. The lambda below does the same for the state as a
  // whole.
  auto withFirst = [&](std::function<void(envelopeJSON&)> edit) {
    schedulingState s = *s0;
    edit(s.Partitions[0].FutureQueue[0]);
    return *encodeSchedulingState(s);
  };
  auto withState = [&](std::function<void(schedulingState&)> edit) {
    schedulingState s = *s0;
    edit(s);
    return *encodeSchedulingState(s);
  };
  // The table is built before the case directory is known, so "$" stands for it and is filled in
  // within the loop.
  const std::string path = "$/scheduling.json";
  struct Case {
    std::string name;
    std::string text;  // scheduling.json ("" removes it)
    std::string want;  // "$" is the directory
  };
  // Expected texts are matched as substrings, so some give only the tail of the message, and "not
  // json" stops before the parser's own wording. In "out of range" the digits are put in front of
  // the saved counter, so the rejected number is longer than the part expected here. The cases
  // with a handle in another partition use lamp row 0, which exists, so they pass the range check
  // and reach the partition check.
  const std::vector<Case> cases = {
      {"missing", "",
       "checkpoint: reading scheduling state: reading scheduling state \"" + path +
           "\": open " + path + ": no such file or directory"},
      {"version", withState([](schedulingState& s) { s.FormatVersion = 1; }),
       "checkpoint: reading scheduling state: invalid scheduling state \"" + path +
           "\": scheduling state format version 1 is not supported by this reader (want 2)"},
      {"not json", "{",
       "checkpoint: reading scheduling state: decoding scheduling state \"" + path + "\": "},
      {"fraction", [&] { std::string t = sched; Replace(t, "\"turn\": 4", "\"turn\": 4.5"); return t; }(),
       "checkpoint: reading scheduling state: decoding scheduling state \"" + path +
           "\": json: cannot unmarshal number 4.5 into Go struct field schedulingState.turn of "
           "type int64"},
      {"out of range", [&] { std::string t = sched; Replace(t, "\"message_id_counter\": ", "\"message_id_counter\": 99999999999999999999"); return t; }(),
       "decoding scheduling state \"" + path + "\": json: cannot unmarshal number "
           "99999999999999999999"},
      {"wrong type", [&] { std::string t = sched; Replace(t, "\"loops\": 0", "\"loops\": \"0\""); return t; }(),
       "json: cannot unmarshal string into Go struct field partitionState.loops of type int64"},
      {"list of another kind", [&] { std::string t = sched; Replace(t, "\"partitions\": [", "\"partitions\": {\"a\": [");  Replace(t, "]\n}", "]}\n}"); return t; }(),
       "json: cannot unmarshal object into Go struct field schedulingState.partitions of type "
       "[]runtime.partitionState"},
      {"negative d",
       withFirst([](envelopeJSON& j) {
         // A default payload value gives the text a "d": 0 to edit. The -1 cannot be set through
         // the record because the field is unsigned, so the loop puts it into the encoded text.
         j.Message.PayloadNull = false;
         j.Message.Payload = {payloadValueJSON{}};
       }),
       ""},  // placeholder, replaced below
      {"partition count", withState([](schedulingState& s) { s.Partitions.pop_back(); }),
       "checkpoint: scheduling state has 1 partitions, config plan has 2"},
      {"partition ids", withState([](schedulingState& s) {
         // The ids are swapped, not invented: the set of ids still matches the plan, so this fails
         // only because ids are compared position by position.
         s.Partitions[0].ID = 1;
         s.Partitions[1].ID = 0;
       }),
       "checkpoint: partition slot 0 has persisted id 1, plan id 0"},
      {"recipient row", withFirst([&](envelopeJSON& j) { j.Recipient = {1, tickets}; }),
       Sprintf("checkpoint: partition 0 future-queue envelope 0 recipient has row %d on "
               "machine_idx 1, which has only %d rows",
               tickets, tickets)},
      {"recipient type", withFirst([](envelopeJSON& j) { j.Recipient = {7, 0}; }),
       "checkpoint: partition 0 future-queue envelope 0 recipient has machine_idx 7, store has "
       "only 3 machines"},
      {"negative recipient type", withFirst([](envelopeJSON& j) { j.Recipient = {-1, 0}; }),
       "checkpoint: partition 0 future-queue envelope 0 recipient has machine_idx -1, store has "
       "only 3 machines"},
      {"sender row", withFirst([](envelopeJSON& j) { j.Message.Sender = {0, -1}; }),
       "checkpoint: partition 0 future-queue envelope 0 sender has row -1 on machine_idx 0, "
       "which has only 4 rows"},
      {"recipient in another partition", withFirst([](envelopeJSON& j) { j.Recipient = {2, 0}; }),
       "checkpoint: partition 0 future-queue envelope 0 recipient machine_idx 2 is not in that "
       "partition"},
      {"sender in another partition", withFirst([](envelopeJSON& j) { j.Message.Sender = {2, 0}; }),
       "checkpoint: partition 0 future-queue envelope 0 sender machine_idx 2 is not in that "
       "partition"},
      {"name index", withFirst([](envelopeJSON& j) { j.Message.NameIdx = 1; }),
       "checkpoint: partition 0 future-queue envelope 0 has name_idx 1, scenario has 1 message "
       "names"},
      {"negative name index", withFirst([](envelopeJSON& j) { j.Message.NameIdx = -1; }),
       "checkpoint: partition 0 future-queue envelope 0 has name_idx -1, scenario has 1 message "
       "names"},
  };
  // Taken by value because the "negative d" case rewrites its own text and expectation.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "negative d") {
      std::string t = c.text;
      // The quote before the d keeps this from matching an "id" key, and the edited envelope is
      // the first in the file, so the first match is its payload value.
      Replace(t, "\"d\": 0", "\"d\": -1");
      c.text = t;
      c.want = "json: cannot unmarshal number -1 into Go struct field payloadValueJSON.d of type "
               "uint64";
    }
    const std::string dir = tmp.File("case");
    // The previous case's directory is removed first; otherwise the copy would meet existing files
    // and fail.
    fs::remove_all(dir);
    fs::copy(good, dir, fs::copy_options::recursive);
    if (c.text.empty()) {
      fs::remove(dir + "/scheduling.json");
    } else {
      WriteAll(dir + "/scheduling.json", c.text);
    }
    auto r = ReadCheckpoint(dir, cfg);
    ASSERT_FALSE(r);
    std::string want = c.want;
    // Fills in every "$", one per pass. The search restarts from the beginning, so a directory
    // path that itself held a "$" would never let the loop end.
    for (size_t at; (at = want.find('$')) != std::string::npos;) want.replace(at, 1, dir);
    EXPECT_NE(r.error().Message().find(want), std::string::npos) << r.error().Message();
    if (c.name == "version") {
      // The typed error has to stay reachable under the "checkpoint: ..." text put around it, so
      // that callers can branch on its type and not on the message.
      const auto* m = As<SchedulingFormatMismatchError>(r.error());
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->Want, 2);
      EXPECT_EQ(m->Got, 1);
    }
    if (c.name == "partition ids") {
      const auto* m = As<PartitionIdentityMismatchError>(r.error());
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->Index, 0);
    }
    if (c.name == "recipient row") {
      const auto* m = As<RestoredHandleRangeError>(r.error());
      ASSERT_NE(m, nullptr);
      // A known type with a bad row reports the true row count, while the unknown type in the next
      // check reports -1 because there is no archetype to count.
      EXPECT_EQ(m->RowCount, tickets);
    }
    if (c.name == "recipient type") {
      const auto* m = As<RestoredHandleRangeError>(r.error());
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->RowCount, -1);
    }
  }
  (void)first;

  EXPECT_EQ(ReadCheckpoint(good, nullptr).error().Message(), "checkpoint: nil config");
  // The manifest is read before the scheduling file, so a directory that does not exist is
  // reported as a manifest failure.
  auto noManifest = ReadCheckpoint(tmp.File("nowhere"), cfg);
  ASSERT_FALSE(noManifest);
  EXPECT_EQ(noManifest.error().Message().rfind("checkpoint: reading manifest: ", 0), 0u);
}

// A saved envelope without a message comes back with message 0 from row 0 of type 0, and
// its sender check fails when type 0 has no rows.
TEST(ReadCheckpoint, EnvelopeWithoutMessage) {
  testing::TempDir tmp;
  auto cfg = testutil::Compile(Scenario("tick"));
  auto e = Experiment::NewExperiment(cfg, false);
  ASSERT_TRUE(e->SeedInstances("Lamp", 1));
  ASSERT_TRUE(e->Run(1));
  // The queue is filled by hand after the run, with a recipient at customer row 0, which does not
  // exist until the next seeding.
  e->partitions[0]->futureQueue->items = {
      Envelope{EntityHandle{model::EntityTypeIdx(0), 0}, 1, 5, nullptr}};
  // A recipient row that exists: a pending customer.
  ASSERT_TRUE(e->SeedInstances("Customer", 1));
  ASSERT_TRUE(WriteCheckpoint(e.get(), tmp.path()));
  auto r = ReadCheckpoint(tmp.path(), cfg);
  ASSERT_TRUE(r) << r.error().Message();
  // The restored message is all zeros, so its sender is customer row 0. That handle goes through
  // the same range check as a real one and passes here only because the pending customer counts as
  // a row.
  const Envelope& env = (*r)->partitions[0]->futureQueue->items.at(0);
  ASSERT_NE(env.Msg, nullptr);
  EXPECT_EQ(env.Msg->ID, 0);
  EXPECT_EQ(env.Msg->Sender, (EntityHandle{model::EntityTypeIdx(0), 0}));

  // An experiment that was seeded with nothing can still be written; the bad handle is found on
  // restore, not on write.
  auto empty = Experiment::NewExperiment(cfg, false);
  empty->partitions[0]->futureQueue->items = {
      Envelope{EntityHandle{model::EntityTypeIdx(0), 0}, 1, 5, nullptr}};
  ASSERT_TRUE(WriteCheckpoint(empty.get(), tmp.File("empty")));
  auto f = ReadCheckpoint(tmp.File("empty"), cfg);
  ASSERT_FALSE(f);
  // With no customers both the recipient and the zero sender are out of range. The recipient is
  // checked first, so it is the one named.
  EXPECT_EQ(f.error().Message(),
            "checkpoint: partition 0 future-queue envelope 0 recipient has row 0 on machine_idx "
            "0, which has only 0 rows");
}

TEST(ReadCheckpoint, References) {
  testing::TempDir tmp;
  auto cfg = testutil::Compile(Scenario("tick"));
  // 7 lies beyond the three machine types and is refused. -1 is accepted: in a reference column a
  // negative machine index means no reference, unlike in a recipient, where it is an error.
  for (int64_t machine : {int64_t{7}, int64_t{-1}}) {
    SCOPED_TRACE(machine);
    auto e = Ran(cfg, 3);
    store::Archetype* t = e->Store->archetype(model::EntityTypeIdx(1));
    ASSERT_GT(t->TotalCount(), 0);
    // Writes the column directly, so the bad handle is in the store when the checkpoint is
    // written. The write does not check references; the restore does.
    t->refColumn(model::ReferenceSlotIdx(0)).Set(0, EntityHandle{model::EntityTypeIdx(machine), 0});
    const std::string dir = tmp.File(std::to_string(machine));
    ASSERT_TRUE(WriteCheckpoint(e.get(), dir));
    auto r = ReadCheckpoint(dir, cfg);
    if (machine < 0) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "checkpoint: machine \"Ticket\" row 0 reference slot 0 has machine_idx 7, store has "
              "only 3 machines");
    EXPECT_EQ(As<RestoredHandleRangeError>(r.error())->RowCount, -1);
  }
}

// Every reference and collection child of every stored row is checked, flat and segmented
// (past a retired segment), and the error names the row, slot and child it was found at.
TEST(ReadCheckpoint, HandlesOfEveryRow) {
  struct Case {
    std::string name;
    bool segmented;
    // Breaks one handle of the filled store; nothing for a store that restores.
    std::function<void(store::ArchetypeEntityStore&)> breakIt;
    std::string want;  // "" when the restore succeeds
  };
  // One full segment and three more rows, so that three orders remain, starting at row kSegSize,
  // once the first segment is dropped.
  const int64_t orders = store::kSegSize + 3;
  const EntityHandle account1{model::EntityTypeIdx(0), 1};
  auto order = [](int64_t row) { return EntityHandle{model::EntityTypeIdx(1), row}; };
  const std::vector<Case> cases = {
      {"flat, all valid", false, nullptr, ""},
      {"segmented, all valid", true, nullptr, ""},
      {"reference past the rows", false,
       [&](store::ArchetypeEntityStore& s) {
         // There are two accounts, rows 0 and 1, so row 50 has a valid type but no row. Order 3
         // lies in the first segment, which is why this case is a flat one.
         s.SetReference(order(3), model::ReferenceSlotIdx(0),
                        EntityHandle{model::EntityTypeIdx(0), 50});
       },
       "checkpoint: machine \"Order\" row 3 reference slot 0 has row 50 on machine_idx 0, which "
       "has only 2 rows"},
      {"reference of no type, after a retired segment", true,
       [&](store::ArchetypeEntityStore& s) {
         // The second order of the second segment. Reporting it under its full row number shows
         // that the check does not count from the start of the surviving segment.
         s.SetReference(order(store::kSegSize + 1), model::ReferenceSlotIdx(0),
                        EntityHandle{model::EntityTypeIdx(5), 0});
       },
       Sprintf("checkpoint: machine \"Order\" row %d reference slot 0 has machine_idx 5, store "
               "has only 2 machines",
               store::kSegSize + 1)},
      {"collection child past the rows", false,
       [&](store::ArchetypeEntityStore& s) {
         // Account 1 already holds one valid order, so the appended handle is child 1; finding it
         // shows that the check goes past the first child.
         s.AppendToCollection(account1, model::CollectionSlotIdx(0), order(orders + 7));
       },
       Sprintf("checkpoint: machine \"Account\" row 1 collection slot 0 child 1 has row %d on "
               "machine_idx 1, which has only %d rows",
               orders + 7, orders)},
      {"collection child of no type", true,
       [&](store::ArchetypeEntityStore& s) {
         s.AppendToCollection(account1, model::CollectionSlotIdx(0),
                              EntityHandle{model::EntityTypeIdx(9), 0});
       },
       "checkpoint: machine \"Account\" row 1 collection slot 0 child 1 has machine_idx 9, "
       "store has only 2 machines"},
  };
  testing::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = store::testutil::TypeBuilder("Account", false)
                       .Int("n")
                       .Coll("orders", 1)
                       .State("s")
                       .Build();
    auto ord =
        store::testutil::TypeBuilder("Order", false).Int("n").Ref("account", 0).State("s").Build();
    std::shared_ptr<model::Config> cfg = store::testutil::MakeConfig({account, ord});
    cfg->ConfigFingerprint = "0123456789abcdef";
    // The plan is set by hand, with both types in one partition, so the restore finds a plan with
    // the same single partition and computes none.
    cfg->Plan.Partitions = {{model::EntityTypeIdx(0), model::EntityTypeIdx(1)}};
    auto e = Experiment::NewExperiment(cfg, c.segmented);
    store::ArchetypeEntityStore& s = *e->Store;
    store::testutil::CreateN(s, *account, account->States[0].get(), 2);
    store::testutil::CreateN(s, *ord, ord->States[0].get(), orders);
    for (int64_t r = 0; r < orders; r++) {
      s.SetReference(order(r), model::ReferenceSlotIdx(0),
                     EntityHandle{model::EntityTypeIdx(0), r % 2});
    }
    // The last order lies in the second segment, so this child is still a stored row after the
    // first segment is gone.
    s.AppendToCollection(account1, model::CollectionSlotIdx(0), order(orders - 1));
    if (c.segmented) {
      // The first segment retired: its rows are neither read nor checked.
      store::Archetype* o = s.archetype(model::EntityTypeIdx(1));
      // All kSegSize orders of segment 0 are made passive and the segment is then dropped as a
      // whole. Their references were valid, so the valid segmented case checks that a restore
      // copes with the gap.
      for (int64_t r = 0; r < store::kSegSize; r++) store::ArchetypeView(o, r).SetPassive();
      o->DropSegment(0);
    }
    // Done after the segment is dropped, so that the broken handle sits in a row that is still
    // stored.
    if (c.breakIt) c.breakIt(s);
    const std::string dir = tmp.File(c.name);
    ASSERT_TRUE(WriteCheckpoint(e.get(), dir));
    auto r = ReadCheckpoint(dir, cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // The message alone could be right by wording; the type shows that reference and collection
    // failures carry the same typed error.
    EXPECT_NE(As<RestoredHandleRangeError>(r.error()), nullptr);
  }
}

// A restored wake heap holds every finite wake and is a heap, whether its wakes span a few
// turns or many; it pops them earliest first.
TEST(ReadCheckpoint, WakeHeapOverNearAndFarWakes) {
  testing::TempDir tmp;
  auto cfg = testutil::Compile(Scenario("event"));
  // With spreads of 1, 3 and 100,000 the latest wake lies 10, 28 and 900,001 turns after the
  // partition's turn, so both a narrow and a very wide range of wakes are covered.
  for (int64_t spread : {int64_t{1}, int64_t{3}, int64_t{100'000}}) {
    SCOPED_TRACE(spread);
    auto e = Experiment::NewExperiment(cfg, false);
    ASSERT_TRUE(e->SeedInstances("Lamp", 40));
    ASSERT_TRUE(e->Run(2));
    store::Archetype* lamp = e->Store->archetype(model::EntityTypeIdx(2));
    const int64_t turn = e->partitions[1]->turn;
    const int64_t rows = lamp->ActiveCount();
    ASSERT_EQ(rows, 40);
    std::vector<std::pair<int64_t, int64_t>> want;  // (row, wake), later rows waking sooner
    for (int64_t r = 0; r < rows; r++) {
      // The division comes before the multiplication, which puts the rows in groups of four. Rows
      // 36 to 39 give 0 and wake at turn + 1, rows 32 to 35 wake one spread later, and row 0, with
      // 39 / 4 = 9, wakes at turn + 1 + 9 * spread.
      const int64_t wake = turn + 1 + (rows - 1 - r) / 4 * spread;
      // Only the column is changed, and the running experiment's own heap is not. That is enough,
      // because the restore builds its heap from the saved column.
      lamp->nextWakeColumn().Set(r, wake);
      want.emplace_back(r, wake);
    }
    const std::string dir = tmp.File(std::to_string(spread));
    ASSERT_TRUE(WriteCheckpoint(e.get(), dir));
    auto back = ReadCheckpoint(dir, cfg);
    ASSERT_TRUE(back) << back.error().Message();
    auto* heap = dynamic_cast<wakeHeap*>((*back)->partitions[1]->wakeQ.get());
    ASSERT_NE(heap, nullptr);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (size_t i = 0; i < heap->items.size(); i++) {
      got.emplace_back(heap->items[i].h.Row, heap->items[i].when);
      if (i > 0) {
        // The parent of item i is at (i - 1) / 2 and must not wake later than its child.
        EXPECT_LE(heap->items[(i - 1) / 2].when, heap->items[i].when) << i;
      }
    }
    std::sort(got.begin(), got.end());
    // Sorted by row, the heap's entries must equal the list built above: no wake lost, none twice.
    EXPECT_EQ(got, want);
    EXPECT_EQ(heap->NextDue(turn), turn + 1);
    std::vector<wakeEntry> buf;
    // The four rows of the earliest group are popped together, after which the next due turn is
    // exactly one spread later.
    EXPECT_EQ(heap->PopDue(turn + 1, buf).size(), 4u);
    EXPECT_EQ(heap->NextDue(turn + 1), turn + 1 + spread);
  }
}

// Under the event clock the wake heaps are rebuilt from the next-wake column: a wake equal to
// the partition's turn is healed to the next turn with one warning; forever wakes and passive
// rows get no entry. Under the tick clock the worklists hold the active, non-passive rows.
TEST(ReadCheckpoint, WakeHeapsAndWorklists) {
  testing::TempDir tmp;
  {
    auto cfg = testutil::Compile(Scenario("event"));
    auto e = Ran(cfg, 3);
    store::Archetype* lamp = e->Store->archetype(model::EntityTypeIdx(2));
    const int64_t turn = e->partitions[1]->turn;
    // Four lamps, one case each: row 0 wakes at the turn that is already over, row 1 never wakes,
    // row 2 is passive, and row 3 has an ordinary wake ahead.
    lamp->nextWakeColumn().Set(0, turn);
    lamp->nextWakeColumn().Set(1, kForever);
    lamp->setPassive(2);
    lamp->nextWakeColumn().Set(3, turn + 5);
    ASSERT_TRUE(WriteCheckpoint(e.get(), tmp.File("event")));
    // The capture begins after the checkpoint is written, so the lines counted below come from the
    // restore.
    log::log_internal::LineCapture logs;
    auto r = ReadCheckpoint(tmp.File("event"), cfg);
    ASSERT_TRUE(r) << r.error().Message();
    int64_t healed = 0;
    for (const std::string& l : logs.Lines()) {
      if (l.find("healing to next turn") != std::string::npos) {
        healed++;
        EXPECT_NE(l.find("machine=Lamp row=0"), std::string::npos) << l;
      }
    }
    EXPECT_EQ(healed, 1);
    store::Archetype* back = (*r)->Store->archetype(model::EntityTypeIdx(2));
    // The healed wake is stored in the column as well as in the heap, so the two agree.
    EXPECT_EQ(back->readNextWake(0), turn + 1);
    const auto* heap = dynamic_cast<wakeHeap*>((*r)->partitions[1]->wakeQ.get());
    ASSERT_NE(heap, nullptr);
    std::vector<std::pair<int64_t, int64_t>> entries;
    for (const wakeEntry& w : heap->items) entries.emplace_back(w.h.Row, w.when);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::pair<int64_t, int64_t>>{{0, turn + 1}, {3, turn + 5}}));
    // Rows 0, 1 and 3 are counted for the reservation. Row 1 never wakes and gets no entry, so the
    // heap holds two items in room for three.
    EXPECT_EQ(heap->items.capacity(), 3u) << "reserved once for the active, non-passive rows";
    EXPECT_TRUE((*r)->partitions[1]->snaps.empty());
    // It runs on.
    auto run = (*r)->Run(3);
    EXPECT_TRUE(run) << run.error().Message();

    // A saved turn at the end of the clock heals to the clock's last turn, not past it.
    std::string text = ReadAll(tmp.File("event/scheduling.json"));
    auto s = decodeSchedulingState(text);
    ASSERT_TRUE(s);
    // Every finite lamp wake now lies behind the partition's turn, so wakes in the past are healed
    // too, not just those equal to it. Here the next turn would overflow int64_t, so the result
    // has to be capped at kForever - 1, which still counts as a finite wake.
    s->Partitions[1].Turn = std::numeric_limits<int64_t>::max();
    WriteAll(tmp.File("event/scheduling.json"), *encodeSchedulingState(*s));
    auto late = ReadCheckpoint(tmp.File("event"), cfg);
    ASSERT_TRUE(late) << late.error().Message();
    EXPECT_EQ((*late)->Store->archetype(model::EntityTypeIdx(2))->readNextWake(3), kForever - 1);
  }
  {
    auto cfg = testutil::Compile(Scenario("tick"));
    auto e = Ran(cfg, 2);
    ASSERT_TRUE(e->SeedInstances("Lamp", 2));  // pending: never on a worklist
    // Of the six lamps, rows 0 to 3 are active and 4 and 5 pending. With row 1 passive, the
    // worklist must be 0, 2, 3, in row order.
    e->Store->archetype(model::EntityTypeIdx(2))->setPassive(1);
    ASSERT_TRUE(WriteCheckpoint(e.get(), tmp.File("tick")));
    auto r = ReadCheckpoint(tmp.File("tick"), cfg);
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<int64_t> rows;
    for (const entitySnap& s : (*r)->partitions[1]->snaps) rows.push_back(s.row());
    EXPECT_EQ(rows, (std::vector<int64_t>{0, 2, 3}));
    EXPECT_EQ((*r)->partitions[1]->snaps.capacity(), 3u) << "reserved once";
    // The tick clock has no wake heap at all, just as the event clock left the worklist empty
    // above.
    EXPECT_EQ((*r)->partitions[1]->wakeQ, nullptr);
    // The partition comes back between turns: none is open, and the previous turn equals the
    // current one.
    EXPECT_FALSE((*r)->partitions[1]->turnOpen);
    EXPECT_EQ((*r)->partitions[1]->prevTurn, (*r)->partitions[1]->turn);
  }
}

// A scenario without a plan gets one computed and stored before anything else, and keeps it
// when the restore fails afterwards.
TEST(ReadCheckpoint, PlanlessScenarioKeepsTheComputedPlan) {
  testing::TempDir tmp;
  auto a = store::testutil::TypeBuilder("A", false).Int("n").State("s").Build();
  auto b = store::testutil::TypeBuilder("B", false).Int("n").State("s").Build();
  std::shared_ptr<model::Config> cfg = store::testutil::MakeConfig({a, b});
  cfg->ConfigFingerprint = "0123456789abcdef";
  auto e = Experiment::NewExperiment(cfg, false);
  // Without a plan the experiment puts both types into one partition, and that is what the
  // checkpoint records.
  ASSERT_EQ(e->partitions.size(), 1u);
  ASSERT_TRUE(WriteCheckpoint(e.get(), tmp.path()));
  // Neither building the experiment nor writing the checkpoint stores a plan in the config, so the
  // one found later comes from the restore.
  ASSERT_TRUE(cfg->Plan.Partitions.empty());
  auto r = ReadCheckpoint(tmp.path(), cfg);
  ASSERT_FALSE(r);
  // The plan computed on restore has two partitions for these two types, so the saved single
  // partition cannot be matched to it.
  EXPECT_EQ(r.error().Message(), "checkpoint: scheduling state has 1 partitions, config plan has 2");
  // The computed plan stays in the caller's config even though the restore failed and took the
  // config as const. Whoever shares this config sees the change.
  EXPECT_EQ(cfg->Plan.Partitions.size(), 2u);
}

}  // namespace
}  // namespace fen::runtime
