/*
 * Tests how entries are built from a live store, comparing whole JSON lines so that key order,
 * omitted keys and escaping are checked too. The fixture compiles one scenario, builds a store
 * from it and hands out entities of its machines. The tests then set fields and references through
 * the store, call the builders and render the result with AppendEventLogLine. Partition and seq
 * stay 0 in the expected lines because no EventLogWriter is involved. The action tests build the
 * StepResult by hand instead of running a step, so its records must match the state put in the
 * store.
 */
#include "core/engine/telemetry/entries.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/engine/compile/compile.h"
#include "platform/text/text.h"

namespace fen::telemetry {
namespace {

// The expected lines depend on these values. Customer has one field of each kind shown in an
// entry, with initial values 4 and 1.5. The space in "Big Order" shows that the display ID drops
// it while entity_type keeps it. buyer is reference slot 0 and payer slot 1, and the actions of go
// cover update, transition, new_entity, set_reference and passivate in the order the entries must
// follow.
constexpr const char* kScenario = R"(type: fenwold_scenario
name: entries
timing:
  turn_duration: 24h
  start_time: "2024-01-01T00:00:00Z"
taxonomy:
  tier:
    options: [gold, silver]
state_machines:
  Customer:
    init_state: active
    spawn:
      seed: 2
    fields:
      taxonomy:
        - name: tier
      counters:
        - name: visits
          init: 4
      measures:
        - name: score
          init: 1.5
      dimensions:
        - name: nick
      timestamp:
        - name: joined_at
          on: create
        - name: left_at
          on: enter
          state: active
    states:
      active:
        events:
          - name: wait
        probabilities: [[0.5, 0.5]]
  Note:
    init_state: kept
    passive: true
    states:
      kept:
        terminal: true
  Big Order:
    init_state: open
    spawn:
      seed: 1
    reference:
      - {name: buyer, entity: Customer}
      - {name: payer, entity: Customer}
    fields:
      counters:
        - name: n
      dimensions:
        - name: label
    states:
      open:
        events:
          - name: go
            actions:
              - type: update
                field: n
                operator: add
                value: 2
              - type: update
                field: label
                value: blue
              - type: transition
                state: shipped
              - type: new_entity
                entity: Note
                state: kept
              - type: set_reference
                reference: buyer
                entity: Customer
              - type: passivate
        probabilities: [[0.0, 1.0]]
      shipped:
        terminal: true
)";

// Gives each test a fresh configuration and store. The machine pointers point into the
// configuration, so they are good only while cfg_ holds it.
class EntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compile::CompileResult res =
        compile::Compile(load::BytesSource{load::NewSourceBuffer(kScenario, "")});
    // An issue reported by the compiler fails the test even when a configuration came out.
    for (const auto& i : res.Issues) ADD_FAILURE() << i.Message;
    ASSERT_TRUE(res.Config);
    cfg_ = res.Config;
    store_ = store::ArchetypeEntityStore::FromConfig(cfg_, false);
    customer_ = cfg_->GetStateMachine("Customer");
    order_ = cfg_->GetStateMachine("Big Order");
    note_ = cfg_->GetStateMachine("Note");
    // As the engine does for a partition: one registry for its types.
    store_->WireSharedDimensionRegistry(
        std::make_shared<model::DimensionRegistry>(model::Clone(cfg_->Dimensions.get())));
  }
  // With id 0 the store picks the number itself, 1 for the first entity of a type; another id is
  // used as given.
  model::EntityHandle Create(const model::StateMachine* sm, const model::Config* cfg,
                             model::EntityID id = 0) {
    auto r = store_->CreateEntity(cfg, *sm, sm->InitState.get(), store::CreateOpts{{}, false, id});
    EXPECT_TRUE(r) << r.error().Message();
    return r->Handle;
  }
  // The name must be a field of sm, because the lookup result is dereferenced without a check.
  model::FieldIdx Field(const model::StateMachine* sm, std::string_view name) {
    return sm->FieldIndex.find(name)->second;
  }

  // Declared before store_, so the store is destroyed first.
  std::shared_ptr<const model::Config> cfg_;
  std::unique_ptr<store::ArchetypeEntityStore> store_;
  const model::StateMachine* customer_ = nullptr;
  const model::StateMachine* order_ = nullptr;
  const model::StateMachine* note_ = nullptr;
};

// The text includes the closing newline, so expected lines must end with one.
std::string Line(const EventLogEntry& e) {
  std::string out;
  AppendEventLogLine(&out, e);
  return out;
}

// Covers padding to eight digits, handles that name nothing, and rows whose segment was dropped.
TEST_F(EntriesTest, DisplayIDs) {
  const model::EntityHandle c = Create(customer_, nullptr, 42);
  const model::EntityHandle o = Create(order_, nullptr);
  EXPECT_EQ(EntityDisplayID(*store_, c), "Customer-00000042");
  EXPECT_EQ(EntityDisplayID(*store_, o), "BigOrder-00000001");
  EXPECT_EQ(EntityDisplayID(*store_, model::EntityHandle{}), "");
  // The type index is a real one here, but no such entity was created, so this takes a different
  // path from the default handle.
  EXPECT_EQ(EntityDisplayID(*store_, model::EntityHandle{model::EntityTypeIdx(0), 99}), "");
  // The same text as the store's own form, sign and width included.
  store::ArchetypeView v = store_->Access(c);
  // A negative number, one of nine digits that outgrows the padding, and the smallest int64_t,
  // whose magnitude has no positive int64_t form.
  for (int64_t id : {int64_t{-5}, int64_t{123456789}, std::numeric_limits<int64_t>::min()}) {
    v.SetInt(Field(customer_, "ID"), id);
    EXPECT_EQ(EntityDisplayID(*store_, c), store::FormatID("Customer", id));
  }
  // A row of a retired segment is never read: it names no entity.
  auto seg = store::ArchetypeEntityStore::FromConfig(cfg_, true);
  auto r = seg->CreateEntity(nullptr, *customer_, customer_->InitState.get(),
                             store::CreateOpts{{}, false, 7});
  ASSERT_TRUE(r);
  EXPECT_EQ(EntityDisplayID(*seg, r->Handle), "Customer-00000007");
  auto order = seg->CreateEntity(nullptr, *order_, order_->InitState.get(), store::CreateOpts{});
  ASSERT_TRUE(order);
  seg->SetReference(order->Handle, model::ReferenceSlotIdx(1), r->Handle);
  // Shows that the reference is present before the drop; otherwise its absence afterwards would
  // prove nothing.
  EXPECT_NE(BuildEntityCreatedEntry(*seg, order->Handle, 0, nullptr).ReferenceIDs.Find("payer"),
            nullptr);
  seg->archetype(r->Handle.MachineIdx)->DropSegment(0);
  EXPECT_EQ(EntityDisplayID(*seg, r->Handle), "");
  // Nor does a reference to it in an entry.
  EXPECT_EQ(BuildEntityCreatedEntry(*seg, order->Handle, 0, nullptr).ReferenceIDs.Find("payer"),
            nullptr);
}

// Checks the entry with and without a configuration, then reuses the same object for another type
// to show that nothing of the Customer remains.
TEST_F(EntriesTest, EntityCreatedEntry) {
  const model::EntityHandle c = Create(customer_, cfg_.get());
  const model::EntityHandle o = Create(order_, nullptr);
  store::ArchetypeView cv = store_->Access(c);
  // A taxonomy field holds the index of its option: 1 of [gold, silver] is shown as silver.
  cv.SetInt(Field(customer_, "tier"), 1);
  cv.SetDimension(Field(customer_, "nick"), cv.InternDimension("<Ann & co>"));
  // Turn 3 at 24 hours a turn from 2024-01-01 gives 2024-01-04. The -1 below stands for a time not
  // yet set and is shown as null.
  cv.SetInt(Field(customer_, "joined_at"), 3);
  cv.SetInt(Field(customer_, "left_at"), -1);
  // Sets payer and leaves buyer unset, so the expected reference_ids hold payer alone.
  store_->SetReference(o, model::ReferenceSlotIdx(1), c);

  EventLogEntry e = BuildEntityCreatedEntry(*store_, c, 5, cfg_.get());
  EXPECT_EQ(Line(e),
            R"({"partition":0,"turn":5,"seq":0,"entity_type":"Customer",)"
            R"("instance_id":"Customer-00000001","action_type":"entity_created",)"
            R"("to_state":"active","fields":{"joined_at":"2024-01-04T00:00:00Z","left_at":null,)"
            R"("nick":"<Ann & co>","score":1.5,"tier":"silver","visits":4}})"
            "\n");
  // Without a configuration timestamp fields show their turn numbers.
  e = BuildEntityCreatedEntry(*store_, c, 5, nullptr);
  // std::get throws if the value has another type, so this also checks that the turn stayed an
  // integer.
  EXPECT_EQ(std::get<int64_t>(e.Fields.Find("joined_at")->Value), 3);
  EXPECT_EQ(std::get<int64_t>(e.Fields.Find("left_at")->Value), -1);

  BuildEntityCreatedEntry(*store_, o, 0, cfg_.get(), &e);
  EXPECT_EQ(Line(e),
            R"({"partition":0,"turn":0,"seq":0,"entity_type":"Big Order",)"
            R"("instance_id":"BigOrder-00000001","action_type":"entity_created",)"
            R"("to_state":"open","fields":{"label":"","n":0},)"
            R"("reference_ids":{"payer":"Customer-00000001"}})"
            "\n");
}

// Runs all action kinds of go through the builder in one call, then reuses the vector for a
// smaller result.
TEST_F(EntriesTest, ActionEntries) {
  const model::EntityHandle o = Create(order_, nullptr);
  const model::EntityHandle c = Create(customer_, nullptr, 7);
  const model::EntityHandle spawned = Create(note_, nullptr);
  store::ArchetypeView ov = store_->Access(o);
  // The store must already be in its state after the step, because the label shown in an update
  // entry is read from the entity.
  ov.SetDimension(Field(order_, "label"), ov.InternDimension("blue"));
  store_->SetReference(o, model::ReferenceSlotIdx(0), c);

  const model::Event& go = order_->InitState->Events[0];
  model::StepResult res;
  res.Kind = model::OutcomeKind::kEventFired;
  res.EventName = go.Name;
  res.FromState = "open";
  // A view of the actions owned by the configuration, not a copy.
  res.Actions = std::span<const model::Action>(go.Actions);
  res.Spawned = {spawned};
  // The first update wrote two fields, one a dimension: it shows the text after the step.
  res.Updates = {
      {0, "n", "add", model::RunValue::Int(2)},
      {0, "label", "set", model::RunValue::Dimension(ov.GetDimension(Field(order_, "label")))},
      {1, "label", "set", model::RunValue::Int(1)}};

  std::vector<EventLogEntry> entries;
  size_t n = BuildActionEntries(*store_, o, 9, res, *cfg_, &entries);
  // Six actions give seven entries: the first update has two resolved writes and the second one,
  // which makes three, and the other four actions add one each.
  ASSERT_EQ(n, 7u);
  const std::string head =
      R"({"partition":0,"turn":9,"seq":0,"entity_type":"Big Order",)"
      R"("instance_id":"BigOrder-00000001",)";
  // What follows the common head, in action order. The third item shows blue although its recorded
  // value is the integer 1.
  const std::string want[] = {
      R"("action_type":"update","operator":"add","event_name":"go","from_state":"open",)"
      R"("fields":{"n":2}})",
      R"("action_type":"update","operator":"set","event_name":"go","from_state":"open",)"
      R"("fields":{"label":"blue"}})",
      R"("action_type":"update","operator":"set","event_name":"go","from_state":"open",)"
      R"("fields":{"label":"blue"}})",
      R"("action_type":"transition","event_name":"go","from_state":"open",)"
      R"("to_state":"shipped"})",
      R"("action_type":"new_entity","event_name":"go","from_state":"open",)"
      R"("target_entity_type":"Note","target_instance_id":"Note-00000001"})",
      R"("action_type":"set_reference","event_name":"go","from_state":"open",)"
      R"("fields":{"reference":"buyer"},"target_entity_type":"Customer",)"
      R"("target_instance_id":"Customer-00000007"})",
      R"("action_type":"passivate","event_name":"go","from_state":"open"})",
  };
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(Line(entries[i]), head + want[i] + "\n") << i;

  // A handler's actions: no event name; reused entries carry nothing over. An action without
  // resolved writes gives one bare entry; no actions give no entries.
  res.EventName = "";
  // Keeps the first update but none of its writes, so the entry has neither operator nor fields.
  res.Actions = std::span<const model::Action>(go.Actions).subspan(0, 1);
  res.Updates.clear();
  res.Spawned.clear();
  // The vector was filled with seven entries before, so the returned n and not its size tells
  // which elements count.
  n = BuildActionEntries(*store_, o, 9, res, *cfg_, &entries);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(Line(entries[0]),
            head + R"("action_type":"update","from_state":"open"})" + "\n");
  res.Actions = {};
  EXPECT_TRUE(BuildActionEntries(*store_, o, 9, res, *cfg_).empty());
}

}  // namespace
}  // namespace fen::telemetry
