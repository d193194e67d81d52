// The store's operations through its public interface: creation, identifiers, activation,
// references and collections, lookups, exports, and the reads the step snapshot freezes.
#include "core/engine/store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "core/engine/store/rowexport.h"
#include "core/engine/store/testutil_test.h"
#include "platform/text/text.h"

namespace fen::store {
namespace {

// A slot of one kind is refused where the store wants the other.
static_assert(std::is_invocable_v<decltype(&EntityStore::GetReference), EntityStore&, EntityHandle,
                                  model::ReferenceSlotIdx>);
// The positive check above gives these negated ones their meaning: if the method stopped being
// callable this way at all, the negations would still hold and prove nothing about slot kinds.
static_assert(!std::is_invocable_v<decltype(&EntityStore::GetReference), EntityStore&, EntityHandle,
                                   model::CollectionSlotIdx>);
static_assert(!std::is_invocable_v<decltype(&EntityStore::SetReference), EntityStore&, EntityHandle,
                                   model::CollectionSlotIdx, EntityHandle>);
static_assert(!std::is_invocable_v<decltype(&EntityStore::GetCollection), EntityStore&,
                                   EntityHandle, model::ReferenceSlotIdx>);
static_assert(!std::is_invocable_v<decltype(&EntityStore::AppendToCollection), EntityStore&,
                                   EntityHandle, model::ReferenceSlotIdx, EntityHandle>);
// A bare integer is refused as well, so a slot number has to be wrapped in its index type at the
// call.
static_assert(!std::is_invocable_v<decltype(&EntityStore::GetReference), EntityStore&, EntityHandle,
                                   int64_t>);

using model::EntityHandle;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::CreateN;
using testutil::D;
using testutil::F;
using testutil::MakeConfig;
using testutil::MakeStore;
using testutil::TypeBuilder;

// Type index -1 marks a handle that names nothing. The tests use it in two ways: as input, to
// leave a slot empty in a creation's reference list, and as the expected answer where the store
// has no entity to name.
constexpr EntityHandle kUnset{model::EntityTypeIdx(-1), 0};

// The parameter is the `segmented` flag passed to World, so each TEST_P runs once per layout and
// has to hold in both. Tests that drop a segment use TEST with a segmented World instead.
class LayoutTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "segmented" : "flat"; });

// Customer (0) <- Order (1) -> Item (2) in a collection; Note (3) has no ID field.
struct World {
  // The type numbers inside Ref and Coll are positions in the list given to MakeConfig below.
  // Reordering that list, or inserting a type before the end, would silently redirect these
  // references and the literal EntityTypeIdx values in the tests.
  explicit World(bool segmented = false) {
    // State 0 is the ordinary one and state 1 is passive on entry. Tests take them by position as
    // `States[0]` and `States[1]`, so their order matters.
    customer = TypeBuilder("Customer")
                   .Int("tier", 3)
                   .Float("score", 0.5)
                   .Dim("city", 0)
                   .State("active")
                   .State("gone", true)
                   .Build();
    // Slots are numbered in declaration order and separately for each kind: note is reference slot
    // 0, buyer is reference slot 1 and items is collection slot 0. The initial values of the
    // inherited fields differ from the customer's, -1 against 3 for tier, so a test can tell an
    // inherited value from a default.
    order = TypeBuilder("Order")
                .Int("tier", -1, "inherit")
                .Float("score", -1, "inherit")
                .Dim("city", 0, "inherit")
                .Int("missing", 9, "inherit")
                .Ref("note", 3)
                .Ref("buyer", 0)
                .Coll("items", 2)
                .State("new")
                .State("done", true)
                .Build();
    item = TypeBuilder("Item").Int("qty", 1).Ref("order", 1).State("in").Build();
    // Its "tier" is a float while the order's "tier" is an integer. This mismatch under one name
    // is what the inheritance test needs to show that a source field of the wrong kind is skipped.
    note = TypeBuilder("Note", /*systemFields=*/false).Float("tier", 4.0).State("n").Build();
    cfg = MakeConfig({customer, order, item, note});
    store = MakeStore(cfg, segmented);
  }
  // With no state given, the type's first state is used, so a caller cannot create a stateless
  // entity here unless the type has no states. Tests that want a null state call CreateEntity
  // directly.
  Result<EntityRef> Create(const std::shared_ptr<model::StateMachine>& type, CreateOpts opts = {},
                           const model::State* state = nullptr) {
    if (state == nullptr && !type->States.empty()) state = type->States[0].get();
    return store->CreateEntity(nullptr, *type, state, opts);
  }
  // The result is dereferenced without a check, so this is for creations that are expected to
  // succeed. Tests about failures use the Result itself.
  EntityHandle Make(const std::shared_ptr<model::StateMachine>& type, CreateOpts opts = {}) {
    return Create(type, std::move(opts))->Handle;
  }

  // Members are destroyed in reverse order, so the store goes first, while the config and the
  // types it was built from still exist. Keep the store declared last.
  std::shared_ptr<model::StateMachine> customer, order, item, note;
  std::shared_ptr<model::Config> cfg;
  std::unique_ptr<ArchetypeEntityStore> store;
};

// ---------------------------------------------------------------------------------------------
// Identifiers.

TEST(Identifiers, AutomaticNumbersContinueAboveExplicitOnes) {
  World w;
  auto id = [&](EntityHandle h) { return w.store->Access(h).GetInt(F(*w.customer, "ID")); };
  EXPECT_EQ(id(w.Make(w.customer)), 1);
  // CreateOpts holds the reference handles in slot order, the pending flag and an explicit
  // identifier, where 0 asks for an automatic one. The explicit 500 lifts the counter from 1 to
  // 500, so the next automatic number is 501.
  EXPECT_EQ(id(w.Make(w.customer, CreateOpts{{}, false, 500})), 500);
  EXPECT_EQ(id(w.Make(w.customer)), 501);

  World v;
  for (int i = 0; i < 10; ++i) v.Make(v.order);
  // NextID gives the last number handed out rather than the coming one: after ten creations it
  // reads 10, and the next automatic identifier is 11.
  EXPECT_EQ(v.store->archetype(model::EntityTypeIdx(1))->NextID(), 10);
  // An explicit number below the counter is used as it is and does not pull the counter back. If
  // it did, the next creation would get 4, which an earlier order already has.
  EntityHandle three = v.Make(v.order, CreateOpts{{}, false, 3});
  EXPECT_EQ(v.store->Access(three).GetInt(F(*v.order, "ID")), 3);
  EXPECT_EQ(v.store->archetype(model::EntityTypeIdx(1))->NextID(), 10);
  EXPECT_EQ(v.store->Access(v.Make(v.order)).GetInt(F(*v.order, "ID")), 11);

  // A type without an "ID" field still advances its counter.
  v.Make(v.note);
  v.Make(v.note);
  EXPECT_EQ(v.store->archetype(model::EntityTypeIdx(3))->NextID(), 2);
}

// Spaces are removed from the type name, and the number is padded with zeros to eight characters
// with the sign counted in, so -42 becomes "-0000042". Eight is a minimum: a nine-digit number is
// written in full.
TEST(Identifiers, FormatID) {
  struct Case {
    const char* type;
    int64_t id;
    const char* want;
  } cases[] = {
      {"Order Item", 42, "OrderItem-00000042"},
      {"Order Item", 123456789, "OrderItem-123456789"},
      {"Order Item", 0, "OrderItem-00000000"},
      {"Order Item", -42, "OrderItem--0000042"},
      {" A  B ", 7, "AB-00000007"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatID(c.type, c.id), c.want);
}

// The prefix is the type name without its spaces plus one hyphen, compared with case. What follows
// is read as a signed decimal, so in "OrderItem--3" the first hyphen separates and the second is
// the sign. The padding of FormatID is not required: "OrderItem-0" parses too.
TEST(Identifiers, ParseID) {
  struct Case {
    const char* text;
    int64_t want;
    const char* err;  // nullptr: success
  } cases[] = {
      {"OrderItem-00000042", 42, nullptr},
      {"OrderItem-+7", 7, nullptr},
      {"OrderItem--3", -3, nullptr},
      {"OrderItem-0", 0, nullptr},
      {"Order Item-42", 0, "ID \"Order Item-42\" missing expected prefix \"OrderItem-\""},
      {"orderitem-42", 0, "ID \"orderitem-42\" missing expected prefix \"OrderItem-\""},
      {"OrderItem-", 0,
       "invalid ID \"OrderItem-\": strconv.ParseInt: parsing \"\": invalid syntax"},
      {"OrderItem-4x", 0,
       "invalid ID \"OrderItem-4x\": strconv.ParseInt: parsing \"4x\": invalid syntax"},
      {"OrderItem-1_000", 0,
       "invalid ID \"OrderItem-1_000\": strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"OrderItem-99999999999999999999", 0,
       "invalid ID \"OrderItem-99999999999999999999\": strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    auto got = ParseID("Order Item", c.text);
    if (c.err == nullptr) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  auto bad = ParseID("Order Item", "OrderItem-4x");
  // The syntax error stays recognisable under the added "invalid ID" text, so callers can test for
  // its kind instead of comparing messages.
  EXPECT_TRUE(Is(bad.error(), ErrSyntax()));
}

// ---------------------------------------------------------------------------------------------
// Creation.

TEST_P(LayoutTest, PendingCreationsBecomeActiveTogether) {
  World w(GetParam());
  w.Make(w.customer, CreateOpts{{}, true, 0});
  w.Make(w.customer, CreateOpts{{}, true, 0});
  EXPECT_EQ(w.store->Count("Customer"), 0);
  EXPECT_EQ(w.store->PendingCount(), 2);
  std::vector<EntityHandle> pending;
  w.store->ForEachPending("Customer", [&](EntityHandle h, ArchetypeView) { pending.push_back(h); });
  EXPECT_THAT(pending, ElementsAre(EntityHandle{model::EntityTypeIdx(0), 0},
                                   EntityHandle{model::EntityTypeIdx(0), 1}));
  // A pending handle can be addressed.
  EXPECT_FALSE(w.store->Access(EntityHandle{model::EntityTypeIdx(0), 1}).IsZero());
  // Active rows form one range at the front and pending rows follow it. The new row 2 can be
  // active only if rows 0 and 1 are too, so an active creation takes the pending ones with it and
  // the count goes from 0 to 3.
  w.Make(w.customer, CreateOpts{{}, false, 0});
  EXPECT_EQ(w.store->Count("Customer"), 3);
  EXPECT_EQ(w.store->PendingCount(), 0);
}

TEST_P(LayoutTest, AFailedSamplingLeavesTheStoreAsItWas) {
  World w(GetParam());
  w.Make(w.customer);
  // The hook is global to the process, not to this store. It replaces sampling with a failure that
  // comes after creation has begun, so the test can see whether the row and the counter are
  // undone.
  store_internal::SetSamplingHook(
      [](ArchetypeView) -> Status { return Fail("album \"x\" is missing"); });
  auto failed = w.store->CreateEntity(w.cfg.get(), *w.customer, nullptr, CreateOpts{{}, false, 0});
  auto explicitFailed =
      w.store->CreateEntity(w.cfg.get(), *w.customer, nullptr, CreateOpts{{}, false, 70});
  // The hook is removed before the first ASSERT, because a failing ASSERT leaves the function at
  // once and the hook would then break later tests.
  store_internal::SetSamplingHook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "creating Customer entity: album \"x\" is missing");
  ASSERT_FALSE(explicitFailed);
  Archetype* a = w.store->archetype(model::EntityTypeIdx(0));
  // The customer made before the hook is still the sole row: neither failed creation left a
  // half-built one behind.
  EXPECT_EQ(a->TotalCount(), 1);
  EXPECT_EQ(a->ActiveCount(), 1);
  // The explicit identifier has raised the counter; the automatic one was returned.
  EXPECT_EQ(a->NextID(), 70);
  // Without a failure the hook-free path samples nothing and keeps the initial values.
  auto ok = w.store->CreateEntity(w.cfg.get(), *w.customer, nullptr, CreateOpts{{}, false, 0});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->View.GetInt(F(*w.customer, "tier")), 3);
  // The counter stayed at 70 after the failed explicit creation, so the next automatic number is
  // 71. Number 70 is skipped, which is harmless, whereas lowering the counter could repeat a
  // number.
  EXPECT_EQ(ok->View.GetInt(F(*w.customer, "ID")), 71);
}

// Rows created since a mark are taken back, across a segment boundary too (passive rows
// included), the identifier counter set back; room reserved beforehand changes nothing seen.
TEST_P(LayoutTest, TakeBackCreatedRestoresTheMarkedPopulation) {
  World w(GetParam());
  const model::EntityTypeIdx t(0);
  const model::State* gone = w.customer->States[1].get();  // passive on entry
  CreateN(*w.store, *w.customer, nullptr, 3);
  w.Make(w.customer, CreateOpts{{}, true, 0});
  // The mark is taken with three active rows and one pending, so it records 4 rows and a counter
  // of 4. Everything created after it has to stay pending to be taken back.
  const CreationMark mark = w.store->MarkCreation(t);
  EXPECT_EQ(mark.Type, t);
  EXPECT_EQ(mark.Rows, 4);
  EXPECT_EQ(mark.NextID, 4);
  Archetype* a = w.store->archetype(t);
  const int64_t passive = a->PassiveCount();
  // More than one full segment of new rows forces a second segment in the segmented layout,
  // whatever kSegSize is.
  const int64_t n = kSegSize + 10;
  w.store->ReserveRows(t, n);
  for (int64_t i = 0; i < n; ++i) {
    // Even rows enter the passive state, so the passive count has to be undone too. The row at i
    // == 5 takes an explicit number far above the rest, which makes the counter jump instead of
    // merely advancing by n.
    auto r = w.store->CreateEntity(nullptr, t, i % 2 == 0 ? gone : nullptr, {}, true,
                                   i == 5 ? 900000 : 0);
    ASSERT_TRUE(r);
  }
  // Row i == 5 sets the counter to 900000 and the n - 6 rows after it add one each. With n = 10,
  // for example, rows 6 to 9 would bring it to 900004.
  EXPECT_EQ(a->NextID(), 900000 + n - 6);
  ASSERT_TRUE(w.store->TakeBackCreated(mark));
  EXPECT_EQ(a->TotalCount(), 4);
  EXPECT_EQ(a->ActiveCount(), 3);
  EXPECT_EQ(a->PassiveCount(), passive);
  EXPECT_EQ(a->NextID(), 4);
  // The segment opened after the mark is released as well. The flat layout has no segments to
  // count, so the check is limited to the segmented run.
  if (GetParam()) {
    EXPECT_EQ(a->SegmentCount(), 1);
  }
  // Creation goes on where the mark stood.
  EntityHandle next = w.Make(w.customer, CreateOpts{{}, true, 0});
  // Both the row and the identifier continue from the mark: row 4 is reused and the number is 5,
  // not one above the explicit 900000. The fourth row, pending since before the mark, is still
  // there, hence two pending.
  EXPECT_EQ(next, (EntityHandle{t, 4}));
  EXPECT_EQ(w.store->EntityIDOf(next), 5);
  EXPECT_EQ(w.store->PendingCount(), 2);
}

TEST(Creation, TakeBackCreatedRefusesWhatIsNotPendingSinceTheMark) {
  World w;
  const model::EntityTypeIdx t(0);
  const CreationMark mark = w.store->MarkCreation(t);
  w.Make(w.customer, CreateOpts{{}, true, 0});
  w.Make(w.customer, CreateOpts{{}, false, 0});  // activates both
  // Active rows may already be named or visited elsewhere, so taking back is refused as a whole.
  // It does not remove just the rows that happen to be pending.
  Status active = w.store->TakeBackCreated(mark);
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().Message(),
            "taking back Customer entities: 2 rows since the mark are not all pending (2 rows, "
            "2 active)");
  EXPECT_EQ(w.store->Count(t), 2);
  // A mark beyond the rows there are, and a bad type.
  EXPECT_FALSE(w.store->TakeBackCreated(CreationMark{t, 5, 0}));
  EXPECT_EQ(w.store->Count(t), 2);
  // The refused mark carried a NextID of 0. The counter still reads 2, which shows that the check
  // comes before any change, so a refusal leaves both rows and numbers alone.
  EXPECT_EQ(w.store->archetype(t)->NextID(), 2);
  // For an unknown type the mark comes back with no type instead of an error, so the caller has to
  // look at Type.
  EXPECT_TRUE(w.store->MarkCreation(model::EntityTypeIdx(9)).Type.IsNone());
  Status bad = w.store->TakeBackCreated(CreationMark{model::EntityTypeIdx(9), 0, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "taking back entities: the store has no entity type 9");
  w.store->ReserveRows(model::EntityTypeIdx(9), 10);  // ignored
}

TEST(Creation, ATypeOfAnotherStoreIsRefused) {
  World w;
  // Built in the same way as the other types but in no config, so the store has no rows for it.
  // The creation has to report this rather than add an entity under some other type.
  auto stranger = TypeBuilder("Stranger").Build();
  auto r = w.store->CreateEntity(nullptr, *stranger, nullptr, CreateOpts{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "creating Stranger entity: the store has no such entity type");
}

TEST_P(LayoutTest, ReferencesAndInheritedFieldsAtCreation) {
  World w(GetParam());
  EntityHandle c = w.Make(w.customer);
  ArchetypeView cv = w.store->Access(c);
  // These values differ both from the customer's initial ones and from the order's, so the checks
  // below prove that inheritance reads the live row of the source and not its type's defaults.
  cv.SetInt(F(*w.customer, "tier"), 8);
  cv.SetFloat(F(*w.customer, "score"), 2.25);
  cv.SetDimension(F(*w.customer, "city"), D(5));
  EntityHandle n = w.Make(w.note);

  // Slot 0 (note) unset: the customer in slot 1 gives every inherited value.
  EntityHandle o = w.Make(w.order, CreateOpts{{kUnset, c}, false, 0});
  ArchetypeView ov = w.store->Access(o);
  EXPECT_EQ(w.store->GetReference(o, model::ReferenceSlotIdx(0)),
            (std::pair<EntityHandle, bool>{kUnset, false}));
  EXPECT_EQ(w.store->GetReference(o, model::ReferenceSlotIdx(1)),
            (std::pair<EntityHandle, bool>{c, true}));
  EXPECT_EQ(ov.GetInt(F(*w.order, "tier")), 8);
  EXPECT_EQ(ov.GetFloat(F(*w.order, "score")), 2.25);
  EXPECT_EQ(ov.GetDimension(F(*w.order, "city")), D(5));
  // The fallback works field by field: the same customer supplies the other three values, while
  // this one keeps its own initial value.
  EXPECT_EQ(ov.GetInt(F(*w.order, "missing")), 9);  // nobody has it: initial value

  // The note comes first but its "tier" is a float: passed over for the customer's integer;
  // its float-typed "tier" does not feed "score" either.
  EntityHandle o2 = w.Make(w.order, CreateOpts{{n, c}, false, 0});
  EXPECT_EQ(w.store->Access(o2).GetInt(F(*w.order, "tier")), 8);

  // No references at all: initial values.
  EntityHandle o3 = w.Make(w.order);
  EXPECT_EQ(w.store->Access(o3).GetInt(F(*w.order, "tier")), -1);
  // An order whose slots are all unset gives no map at all, rather than an empty one.
  EXPECT_EQ(w.store->GetReferences(o3), std::nullopt);
}

TEST(Creation, InheritanceFindsFieldsWithoutAFieldIndex) {
  // With no index from name to position, the name still has to be matched on both sides. The child
  // starts at 0 and the parent at 4, so reading 4 proves that the match was made.
  auto parent = TypeBuilder("P").Int("v", 4).WithoutFieldIndex().Build();
  auto child = TypeBuilder("C").Int("v", 0, "inherit").Ref("p", 0).WithoutFieldIndex().Build();
  auto cfg = MakeConfig({parent, child});
  auto store = MakeStore(cfg, false);
  EntityHandle p = store->CreateEntity(nullptr, *parent, nullptr, CreateOpts{})->Handle;
  auto c = store->CreateEntity(nullptr, *child, nullptr, CreateOpts{{p}, false, 0});
  EXPECT_EQ(c->View.GetInt(F(*child, "v")), 4);
  // The "ID" field is also found without the index. If it were not, the automatic number would not
  // be stored in the row.
  EXPECT_EQ(c->View.GetInt(F(*child, "ID")), 1);
}

TEST(Creation, AnInheritSourceInARetiredSegmentIsPassedOver) {
  World w(true);
  // Exactly one segment is filled with passive customers, so the next customer opens segment 1.
  // That leaves segment 0 free to be dropped while a live row remains.
  CreateN(*w.store, *w.customer, w.customer->States[1].get(), kSegSize);
  EntityHandle live = w.Make(w.customer);
  // A live customer with a tier of 6 stands next to the retired rows. If the dead handle were
  // resolved to some other row, 6 or 3 could turn up instead of the order's own -1.
  w.store->Access(live).SetInt(F(*w.customer, "tier"), 6);
  w.store->archetype(model::EntityTypeIdx(0))->DropSegment(0);
  EntityHandle o =
      w.Make(w.order, CreateOpts{{kUnset, EntityHandle{model::EntityTypeIdx(0), 17}}, false, 0});
  EXPECT_EQ(w.store->Access(o).GetInt(F(*w.order, "tier")), -1);
  auto fields = w.store->ExportFields(o, false);
  // The slot still holds the handle to row 17, but its target's identifier can no longer be read,
  // so the key is present with an empty text. Exporting the retired row itself gives nothing at
  // all.
  EXPECT_EQ(std::get<std::string>(fields->at("buyer_id")), "");
  EXPECT_EQ(w.store->ExportFields(EntityHandle{model::EntityTypeIdx(0), 17}, true), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Activation.

TEST_P(LayoutTest, ActivateSpawnedRow) {
  // Two active orders are made first, so rows 2, 3 and 4 are the pending ones, and these two
  // handles name the first and the last of them.
  EntityHandle first{model::EntityTypeIdx(1), 2}, third{model::EntityTypeIdx(1), 4};
  World v(GetParam());
  CreateN(*v.store, *v.order, v.order->States[0].get(), 2);
  CreateN(*v.store, *v.order, v.order->States[0].get(), 3, true);
  // Activation is kept per type: making an active item leaves the three pending orders pending.
  EntityHandle it = v.Make(v.item);
  v.store->SetReference(it, model::ReferenceSlotIdx(0), first);
  v.store->Access(first).SetInt(F(*v.order, "tier"), 222);
  v.store->Access(third).SetInt(F(*v.order, "tier"), 444);
  EntityHandle it2 = v.Make(v.item);
  v.store->SetReference(it2, model::ReferenceSlotIdx(0), first);

  // The first pending row only moves the bound.
  SpawnActivation a = v.store->ActivateSpawnedRow(first);
  // Row 2 sits right at the bound between active and pending. Raising the bound from 2 to 3 is
  // enough, no data moves, and handles to the row stay good.
  EXPECT_FALSE(a.Moved);
  EXPECT_EQ(a.Activated, first);
  EXPECT_EQ(v.store->archetype(model::EntityTypeIdx(1))->ActiveCount(), 3);

  // The third pending row (now row 4 with rows 3, 4 pending) swaps with row 3.
  EntityHandle second{model::EntityTypeIdx(1), 3};
  // Each pending row carries its own tier, 333 in row 3 and 444 in row 4, so the checks can follow
  // which entity ended up where.
  v.store->Access(second).SetInt(F(*v.order, "tier"), 333);
  v.store->SetReference(it, model::ReferenceSlotIdx(0), second);
  SpawnActivation b = v.store->ActivateSpawnedRow(third);
  EXPECT_TRUE(b.Moved);
  // After a swap the handle passed in names a different entity. The caller has to go on with
  // Activated, row 3, and treat old handles to the displaced row 3 as row 4.
  EXPECT_EQ(b.Activated, second);
  EXPECT_EQ(b.DisplacedOld, second);
  EXPECT_EQ(b.DisplacedNew, third);
  EXPECT_EQ(v.store->archetype(model::EntityTypeIdx(1))->ActiveCount(), 4);
  // The rows have changed places: the activated entity's 444 is now in row 3 and the displaced
  // entity's 333 in row 4, outside the active range that ends after row 3.
  EXPECT_EQ(v.store->Access(second).GetInt(F(*v.order, "tier")), 444);
  EXPECT_EQ(v.store->Access(third).GetInt(F(*v.order, "tier")), 333);
  // The reference that named the displaced entity follows it; the other is untouched.
  EXPECT_EQ(v.store->GetReference(it, model::ReferenceSlotIdx(0)).first, third);
  EXPECT_EQ(v.store->GetReference(it2, model::ReferenceSlotIdx(0)).first, first);

  // Active rows and rows outside the type change nothing.
  for (EntityHandle h :
       {EntityHandle{model::EntityTypeIdx(1), 0}, EntityHandle{model::EntityTypeIdx(1), 9},
        EntityHandle{model::EntityTypeIdx(7), 0}, kUnset}) {
    // The handles are an active row, a row past the end, an unknown type and the unset handle.
    // None of them is pending, so each call has to leave the bound at 4.
    SpawnActivation none = v.store->ActivateSpawnedRow(h);
    EXPECT_FALSE(none.Moved);
    EXPECT_EQ(none.DisplacedOld, kUnset);
  }
  EXPECT_EQ(v.store->archetype(model::EntityTypeIdx(1))->ActiveCount(), 4);
}

TEST_P(LayoutTest, ActivateSpawnedRowRepointsCollectionEntries) {
  World w(GetParam());
  EntityHandle parent = w.Make(w.order);
  CreateN(*w.store, *w.item, w.item->States[0].get(), 3, /*pending=*/true);  // rows 0 .. 2
  // The list names rows 0, 1 and 0 again. The repeated entry checks that repointing goes through
  // the whole list instead of stopping at the first match.
  w.store->AppendToCollection(parent, model::CollectionSlotIdx(0),
                              EntityHandle{model::EntityTypeIdx(2), 0});
  w.store->AppendToCollection(parent, model::CollectionSlotIdx(0),
                              EntityHandle{model::EntityTypeIdx(2), 1});
  w.store->AppendToCollection(parent, model::CollectionSlotIdx(0),
                              EntityHandle{model::EntityTypeIdx(2), 0});
  // No item is active yet, so the bound is row 0 and row 2 swaps with it. The entries 0, 1, 0
  // therefore become 2, 1, 2.
  SpawnActivation a = w.store->ActivateSpawnedRow(EntityHandle{model::EntityTypeIdx(2), 2});
  ASSERT_TRUE(a.Moved);
  // The entity pending in row 0 was displaced to row 2: its entries follow it, the others stay.
  w.store->ActivatePending();
  // GetCollection leaves out pending children, which is why the remaining two are activated before
  // the list is read.
  EXPECT_THAT(w.store->GetCollection(parent, model::CollectionSlotIdx(0)),
              ElementsAre(EntityHandle{model::EntityTypeIdx(2), 2},
                          EntityHandle{model::EntityTypeIdx(2), 1},
                          EntityHandle{model::EntityTypeIdx(2), 2}));
}

TEST(Activation, OnlyTypesThatCanNameATypeAreRepointed) {
  // Referrers lists the types that have a reference or collection slot aimed at the given type. A
  // swap relies on it to limit the search, and a type left out of the list would keep handles to
  // the wrong row. Both kinds of slot count: Order is found through buyer and note, and also
  // through items.
  World w;
  EXPECT_THAT(w.store->Referrers(model::EntityTypeIdx(0)),
              ElementsAre(model::EntityTypeIdx{1}));  // Order.buyer
  EXPECT_THAT(w.store->Referrers(model::EntityTypeIdx(1)),
              ElementsAre(model::EntityTypeIdx{2}));  // Item.order
  EXPECT_THAT(w.store->Referrers(model::EntityTypeIdx(2)),
              ElementsAre(model::EntityTypeIdx{1}));  // Order.items
  EXPECT_THAT(w.store->Referrers(model::EntityTypeIdx(3)),
              ElementsAre(model::EntityTypeIdx{1}));  // Order.note
}

TEST_P(LayoutTest, ActivatePendingPartitionListsTheNewRowsByTypeThenRow) {
  World w(GetParam());
  w.Make(w.customer, CreateOpts{{}, true, 0});
  w.Make(w.item, CreateOpts{{}, true, 0});
  w.Make(w.item, CreateOpts{{}, true, 0});
  w.Make(w.customer, CreateOpts{{}, true, 0});
  // Item is listed before Customer on purpose. The result follows the order of this list and then
  // the row number, not the type number and not the mixed order in which the rows were made.
  std::vector<model::EntityTypeIdx> part{model::EntityTypeIdx{2}, model::EntityTypeIdx{0}};
  EXPECT_THAT(w.store->ActivatePendingPartition(part),
              ElementsAre(EntityHandle{model::EntityTypeIdx(2), 0},
                          EntityHandle{model::EntityTypeIdx(2), 1},
                          EntityHandle{model::EntityTypeIdx(0), 0},
                          EntityHandle{model::EntityTypeIdx(0), 1}));
  // Once activated, the rows are not reported again, so a second call in the same step yields
  // nothing.
  EXPECT_THAT(w.store->ActivatePendingPartition(part), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Collections, references, states.

TEST_P(LayoutTest, CollectionsLeaveOutPendingAndRetiredChildren) {
  World w(GetParam());
  EntityHandle parent = w.Make(w.order);
  // The active item has to be made before the pending one. The other way round, creating it would
  // activate the pending item and nothing would be left to filter out.
  EntityHandle active = w.Make(w.item);
  EntityHandle pending = w.Make(w.item, CreateOpts{{}, true, 0});
  w.store->AppendToCollection(parent, model::CollectionSlotIdx(0), pending);
  // The entry is stored but filtered when read, so the child can appear later without being
  // appended again.
  EXPECT_THAT(w.store->GetCollection(parent, model::CollectionSlotIdx(0)), IsEmpty());
  w.store->AppendToCollection(parent, model::CollectionSlotIdx(0), active);
  w.store->AppendToCollection(parent, model::CollectionSlotIdx(0),
                              EntityHandle{model::EntityTypeIdx(9), 0});
  // The same child is appended twice and is listed twice: a collection is an ordered list, not a
  // set. The entry with type 9 in between does not show.
  w.store->AppendToCollection(parent, model::CollectionSlotIdx(0), active);
  EXPECT_THAT(w.store->GetCollection(parent, model::CollectionSlotIdx(0)),
              ElementsAre(active, active));
  std::vector<EntityHandle> seen;
  w.store->ForEachChild(parent, model::CollectionSlotIdx(0), [&](EntityHandle h, ArchetypeView v) {
    EXPECT_EQ(v.row(), h.Row);
    seen.push_back(h);
  });
  EXPECT_THAT(seen, ElementsAre(active, active));
  // Bad handles and slots answer neutrally.
  EXPECT_THAT(w.store->GetCollection(parent, model::CollectionSlotIdx(1)), IsEmpty());
  EXPECT_THAT(w.store->GetCollection(EntityHandle{model::EntityTypeIdx(1), 99},
                                     model::CollectionSlotIdx(0)),
              IsEmpty());
  // Nothing is checked afterwards. The call just has to return when the slot is below zero.
  w.store->AppendToCollection(parent, model::CollectionSlotIdx(-1), active);
}

TEST(Collections, RetiredChildrenAreSkipped) {
  World w(true);
  EntityHandle parent = w.Make(w.order);
  auto* in = w.item->States[0].get();
  // One full segment of items is made first, so `live` becomes the first row of segment 1 and
  // survives when segment 0 is dropped.
  CreateN(*w.store, *w.item, in, kSegSize);
  EntityHandle live = w.Make(w.item);
  for (int64_t r = 0; r < kSegSize; ++r)
    w.store->Access(EntityHandle{model::EntityTypeIdx(2), r}).SetPassive();
  // This entry is made while row 5 still exists. It stays in the list after the drop, so the
  // readers have to recognise a dead target themselves.
  w.store->AppendToCollection(parent, model::CollectionSlotIdx(0),
                              EntityHandle{model::EntityTypeIdx(2), 5});
  w.store->AppendToCollection(parent, model::CollectionSlotIdx(0), live);
  // A segment may go once its rows are passive, which the loop above has brought about. Asserting
  // it first keeps the test from dropping a segment that is still in use.
  ASSERT_TRUE(w.store->archetype(model::EntityTypeIdx(2))->SegmentFlushable(0));
  w.store->archetype(model::EntityTypeIdx(2))->DropSegment(0);
  EXPECT_THAT(w.store->GetCollection(parent, model::CollectionSlotIdx(0)), ElementsAre(live));
  int calls = 0;
  w.store->ForEachChild(parent, model::CollectionSlotIdx(0), [&](EntityHandle, ArchetypeView v) {
    EXPECT_FALSE(v.Dropped());
    ++calls;
  });
  EXPECT_EQ(calls, 1);
  // A walk over the type passes over the retired rows, and so does a lookup.
  int64_t visited = 0;
  w.store->ForEach("Item", [&](EntityHandle, ArchetypeView v) {
    EXPECT_FALSE(v.Dropped());
    ++visited;
  });
  EXPECT_EQ(visited, 1);
  // Each item has a qty of 1, so a lookup that did not skip the retired rows would stop at row 0.
  EXPECT_FALSE(w.store->FindByField("Item", F(*w.item, "qty"), int64_t{1}).Handle.Row == 0);
  EXPECT_EQ(w.store->FindByField("Item", F(*w.item, "qty"), int64_t{1}).Handle, live);
}

TEST(Collections, ChildrenMayBeCreatedDuringTheWalk) {
  World w;
  EntityHandle parent = w.Make(w.order);
  for (int i = 0; i < 3; ++i)
    w.store->AppendToCollection(parent, model::CollectionSlotIdx(0), w.Make(w.item));
  int calls = 0;
  // The number of children is fixed at 3 when the walk starts. The callback adds one child per
  // call, so a walk that read the length anew would not end.
  w.store->ForEachChild(parent, model::CollectionSlotIdx(0), [&](EntityHandle, ArchetypeView) {
    ++calls;
    // Each new order and appended child may move the lists under the walk.
    for (int i = 0; i < 40; ++i) w.Make(w.order);
    w.store->AppendToCollection(parent, model::CollectionSlotIdx(0), w.Make(w.item));
  });
  EXPECT_EQ(calls, 3);
}

TEST_P(LayoutTest, SetStateIntoAPassiveStateCountsOnce) {
  World w(GetParam());
  EntityHandle c = w.Make(w.customer);
  const model::State* gone = w.customer->States[1].get();
  const model::State* active = w.customer->States[0].get();
  w.store->SetState(c, gone);
  // The passive count rises on the change from not passive to passive, not on each entry into a
  // passive state. Counting twice would make a segment look empty of live rows too early.
  w.store->SetState(c, gone);
  EXPECT_EQ(w.store->archetype(model::EntityTypeIdx(0))->PassiveCount(), 1);
  w.store->SetState(c, active);
  // Passivity is one-way here: going back to an ordinary state changes the name and the state
  // index but does not clear the flag.
  EXPECT_TRUE(w.store->GetPassive(c));
  EXPECT_EQ(w.store->StateName(c), "active");
  EXPECT_EQ(w.store->archetype(model::EntityTypeIdx(0))->liveStateIdx(c.Row), 0);
  w.store->SetState(c, nullptr);
  EXPECT_EQ(w.store->StateName(c), "");
  // Index -1 stands for no state, next to 0 for the first one in the type's list.
  EXPECT_EQ(w.store->archetype(model::EntityTypeIdx(0))->liveStateIdx(c.Row), -1);
}

TEST(References, GetReferencesIsNoneWithoutSetSlots) {
  World w;
  EntityHandle c = w.Make(w.customer);
  EXPECT_EQ(w.store->GetReferences(c), std::nullopt);  // no slots
  EntityHandle o = w.Make(w.order);
  EXPECT_EQ(w.store->GetReferences(o), std::nullopt);  // all unset
  w.store->SetReference(o, model::ReferenceSlotIdx(1), c);
  auto refs = w.store->GetReferences(o);
  ASSERT_TRUE(refs);
  // The map is keyed by slot name and holds just the slots that are set, so the empty note slot
  // does not appear.
  EXPECT_EQ(refs->size(), 1u);
  EXPECT_EQ(refs->at("buyer"), c);
  w.store->SetReference(o, model::ReferenceSlotIdx(1), kUnset);
  EXPECT_EQ(w.store->GetReferences(o), std::nullopt);
}

TEST(References, FindReferenceTakesTheFirstSetSlotOfTheType) {
  World w;
  EntityHandle c = w.Make(w.customer);
  EntityHandle o = w.Make(w.order);
  EXPECT_FALSE(w.store->FindReference(o, "Customer").Found);
  w.store->SetReference(o, model::ReferenceSlotIdx(1), c);
  // The search goes by the name of the target type, "Customer", and not by the slot's own name,
  // "buyer".
  EntityRef r = w.store->FindReference(o, "Customer");
  EXPECT_TRUE(r.Found);
  EXPECT_EQ(r.Handle, c);
  EXPECT_EQ(r.View.arch(), w.store->archetype(model::EntityTypeIdx(0)));
  EXPECT_FALSE(w.store->FindReference(o, "Nobody").Found);
  EXPECT_FALSE(w.store->FindReference(kUnset, "Customer").Found);
}

TEST(Neutral, BadHandlesSlotsAndNamesAnswerNeutrally) {
  World w;
  EntityHandle o = w.Make(w.order);
  // The handles cover an unset type, a type past the last, the first row past the end, as one
  // order exists, and a negative row. The two setters at the end of the loop have to ignore them
  // too.
  for (EntityHandle h :
       {kUnset, EntityHandle{model::EntityTypeIdx(9), 0}, EntityHandle{model::EntityTypeIdx(1), 1},
        EntityHandle{model::EntityTypeIdx(1), -1}}) {
    EXPECT_TRUE(w.store->Access(h).IsZero());
    EXPECT_EQ(w.store->GetState(h), nullptr);
    EXPECT_EQ(w.store->StateName(h), "");
    EXPECT_EQ(w.store->GetNextWake(h), 0);
    EXPECT_FALSE(w.store->GetPassive(h));
    EXPECT_FALSE(w.store->GetReference(h, model::ReferenceSlotIdx(0)).second);
    EXPECT_EQ(w.store->ExportFields(h, true), std::nullopt);
    w.store->SetState(h, nullptr);
    w.store->SetReference(h, model::ReferenceSlotIdx(0), o);
  }
  // MachineName looks at the type alone, so a row that does not exist still gets a name. Type 4 is
  // the first index past the World's four types and gives an empty one.
  EXPECT_EQ(w.store->MachineName(EntityHandle{model::EntityTypeIdx(1), 99}), "Order");
  EXPECT_EQ(w.store->MachineName(EntityHandle{model::EntityTypeIdx(4), 0}), "");
  // Order has reference slots 0 and 1, so 2 is the first bad one. Reading it reports unset and
  // writing it is ignored.
  EXPECT_FALSE(w.store->GetReference(o, model::ReferenceSlotIdx(2)).second);
  w.store->SetReference(o, model::ReferenceSlotIdx(2), o);
  EXPECT_EQ(w.store->HandleOf(ArchetypeView()), kUnset);
  EXPECT_EQ(w.store->HandleOf(w.store->Access(o)), o);
  EXPECT_EQ(w.store->Count("Nobody"), 0);
  int calls = 0;
  w.store->ForEach("Nobody", [&](EntityHandle, ArchetypeView) { ++calls; });
  w.store->ForEachPending("Nobody", [&](EntityHandle, ArchetypeView) { ++calls; });
  EXPECT_EQ(calls, 0);
}

// ---------------------------------------------------------------------------------------------
// Lookups and exports.

TEST(Lookups, FindByFieldComparesByKindAndTakesTheLowestRow) {
  World w;
  for (int i = 0; i < 4; ++i) w.Make(w.customer);
  const model::FieldIdx tier = F(*w.customer, "tier");
  const model::FieldIdx score = F(*w.customer, "score");
  w.store->Access(EntityHandle{model::EntityTypeIdx(0), 1}).SetInt(tier, 5);
  w.store->Access(EntityHandle{model::EntityTypeIdx(0), 3}).SetInt(tier, 5);
  w.store->Access(EntityHandle{model::EntityTypeIdx(0), 2}).SetFloat(score, 0.25);
  // Rows 1 and 3 both hold 5 and the lower row wins, so the answer does not depend on the order in
  // which the values were set.
  EXPECT_EQ(w.store->FindByField("Customer", tier, int64_t{5}).Handle,
            (EntityHandle{model::EntityTypeIdx(0), 1}));
  EXPECT_EQ(w.store->FindByField("Customer", score, 0.25).Handle,
            (EntityHandle{model::EntityTypeIdx(0), 2}));
  // Values are not converted between kinds: the text "5" does not match the integer 5, and an
  // empty scalar matches nothing.
  EXPECT_FALSE(w.store->FindByField("Customer", tier, std::string("5")).Found);
  EXPECT_FALSE(w.store->FindByField("Customer", tier, model::Scalar()).Found);
  EXPECT_FALSE(w.store->FindByField("Customer", tier, int64_t{6}).Found);
  EXPECT_FALSE(w.store->FindByField("Nobody", tier, int64_t{5}).Found);
  EXPECT_FALSE(w.store->FindByField("Customer", model::FieldIdx(99), int64_t{5}).Found);
}

// The row as read through a layout, in the form ExportFields gives it.
std::optional<ExportMap> ThroughLayout(const ArchetypeEntityStore& s, EntityHandle h,
                                       bool includeSystem) {
  ExportLayout lay(s, h.MachineIdx, includeSystem);
  ExportMap out;
  std::string last;
  // The whole row at once first; its texts are copied before one key at a time reads again.
  std::vector<ExportLayout::Cell> row(lay.Keys().size());
  lay.ReadRow(h.Row, row);
  std::vector<std::string> rowTexts;
  for (const ExportLayout::Cell& c : row) rowTexts.emplace_back(c.text);
  for (size_t k = 0; k < lay.Keys().size(); ++k) {
    const std::string& key = lay.Keys()[k].Name;
    // The comparison is strict, so a repeated key fails here as well as one out of order.
    EXPECT_TRUE(k == 0 || last < key) << "keys out of order at " << key;
    last = key;
    const ExportLayout::Cell c = lay.Read(k, h.Row);
    EXPECT_TRUE(c.kind == row[k].kind && c.i == row[k].i && c.text == rowTexts[k]) << key;
    switch (c.kind) {
      // An absent cell adds no key at all, unlike an empty text. The comparison with ExportFields
      // depends on this difference.
      case ExportLayout::Cell::Kind::kAbsent:
        break;
      case ExportLayout::Cell::Kind::kInt:
        out[key] = c.i;
        break;
      case ExportLayout::Cell::Kind::kFloat:
        out[key] = c.d;
        break;
      case ExportLayout::Cell::Kind::kText:
        out[key] = std::string(c.text);
        break;
    }
  }
  return out;
}

TEST(Exports, ExportFieldsFormsEachKindOfValue) {
  World w;
  // The taxonomy and the field's link to it are put in place before the store below is made. A
  // second store is built because the World's own was made from the config as it stood earlier.
  w.cfg->Taxonomy["tier"].Values = {"bronze", "silver"};
  w.customer->Fields[static_cast<size_t>(F(*w.customer, "tier").value())].TaxonomyName = "tier";
  auto store = MakeStore(w.cfg, false);
  auto reg = std::make_shared<model::DimensionRegistry>();
  // Index 0 of a registry is the empty value, so "Paris" gets index 1, which the first case below
  // uses.
  reg->Intern("Paris");
  store->WireSharedDimensionRegistry(reg);
  EntityHandle c = store
                       ->CreateEntity(nullptr, *w.customer, w.customer->States[0].get(),
                                      CreateOpts{{}, false, 42})
                       ->Handle;
  EntityHandle n = store->CreateEntity(nullptr, *w.note, nullptr, CreateOpts{})->Handle;
  EntityHandle o = store->CreateEntity(nullptr, *w.order, nullptr, CreateOpts{})->Handle;
  store->SetReference(o, model::ReferenceSlotIdx(0), n);

  ArchetypeView cv = store->Access(c);
  // A tier is a zero-based position in the taxonomy: 1 gives "silver", while 2 and -1 lie outside
  // the two values and are exported as plain integers. City 0 gives an empty text, and 5, which
  // the registry does not know, is written as "dim#5".
  struct Case {
    int64_t tier;
    int32_t city;
    model::Scalar wantTier;
    std::string wantCity;
  } cases[] = {
      {1, 1, std::string("silver"), "Paris"},
      {2, 0, int64_t{2}, ""},
      {-1, 5, int64_t{-1}, "dim#5"},
  };
  for (const Case& k : cases) {
    cv.SetInt(F(*w.customer, "tier"), k.tier);
    cv.SetDimension(F(*w.customer, "city"), D(k.city));
    auto m = store->ExportFields(c, false);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("tier"), k.wantTier);
    EXPECT_EQ(m->at("city"), model::Scalar(k.wantCity));
    EXPECT_EQ(m->at("ID"), model::Scalar(std::string("Customer-00000042")));
    EXPECT_EQ(m->at("score"), model::Scalar(0.5));
    // Without system fields these keys are missing, not empty. The ID is still exported, in its
    // formatted form.
    EXPECT_FALSE(m->contains("TurnNumber"));
    EXPECT_FALSE(m->contains("Age"));
    EXPECT_FALSE(m->contains("StateMachine"));
    EXPECT_EQ(ThroughLayout(*store, c, false), m);
  }
  auto sys = store->ExportFields(c, true);
  EXPECT_EQ(ThroughLayout(*store, c, true), sys);
  EXPECT_EQ(sys->at("StateMachine"), model::Scalar(std::string("Customer")));
  EXPECT_TRUE(sys->contains("TurnNumber"));

  auto om = store->ExportFields(o, false);
  EXPECT_EQ(om->at("buyer_id"), model::Scalar(std::string()));  // unset
  EXPECT_FALSE(om->contains("note_id"));                        // target without "ID"
  EXPECT_EQ(ThroughLayout(*store, o, false), om);
  store->SetReference(o, model::ReferenceSlotIdx(1), c);
  // A reference is exported under the slot name plus "_id", and its value is the target's
  // formatted identifier rather than a row number.
  EXPECT_EQ(store->ExportFields(o, false)->at("buyer_id"),
            model::Scalar(std::string("Customer-00000042")));
  EXPECT_EQ(ThroughLayout(*store, o, true), store->ExportFields(o, true));
  // A handle past the target's rows shows empty, as ExportFields shows it.
  store->SetReference(o, model::ReferenceSlotIdx(1), EntityHandle{c.MachineIdx, 99});
  EXPECT_EQ(store->ExportFields(o, false)->at("buyer_id"), model::Scalar(std::string()));
  EXPECT_EQ(ThroughLayout(*store, o, false), store->ExportFields(o, false));
}

// The integer in the field is a row of the catalog. Row 0 has a text in its first attribute, which
// becomes the label. Row 1 has an integer there, so the label is formed from the catalog row as
// "catalog_1". Row 5 is past the two entries, so the integer itself is exported.
TEST(Exports, CatalogFieldsExportTheirLabel) {
  World w;
  auto cat = std::make_shared<model::Catalog>();
  cat->Name = "products";
  cat->AttrNames = {"sku"};
  cat->AttrIndex["sku"] = 0;
  cat->Entries = {model::CatalogEntry{{std::string("A-1")}}, model::CatalogEntry{{int64_t{3}}}};
  w.cfg->Catalogs["products"] = cat;
  auto& field = w.customer->Fields[static_cast<size_t>(F(*w.customer, "tier").value())];
  field.CatalogName = "products";
  field.Func = "random";
  auto store = MakeStore(w.cfg, false);
  EntityHandle c = store->CreateEntity(nullptr, *w.customer, nullptr, CreateOpts{})->Handle;
  struct Case {
    int64_t row;
    model::Scalar want;
  } cases[] = {{0, std::string("A-1")}, {1, std::string("catalog_1")}, {5, int64_t{5}}};
  for (const Case& k : cases) {
    store->Access(c).SetInt(F(*w.customer, "tier"), k.row);
    EXPECT_EQ(store->ExportFields(c, false)->at("tier"), k.want) << k.row;
    EXPECT_EQ(ThroughLayout(*store, c, false), store->ExportFields(c, false)) << k.row;
  }
}

// ---------------------------------------------------------------------------------------------
// Reads during a synchronous step.

TEST_P(LayoutTest, TheStepSnapshotFreezesStatesReferencesAndCounts) {
  World w(GetParam());
  EntityHandle c = w.Make(w.customer);
  EntityHandle c2 = w.Make(w.customer);
  EntityHandle o = w.Make(w.order);
  EntityHandle it = w.Make(w.item);
  std::vector<model::EntityTypeIdx> part{model::EntityTypeIdx{0}, model::EntityTypeIdx{1},
                                         model::EntityTypeIdx{2}, model::EntityTypeIdx{3}};
  // The snapshot is taken before any change. From here to the commit, writes go to the live data
  // while reads of states, references, wake times and counts give what stood at this moment.
  w.store->SnapshotPartition(part);

  w.store->SetState(c, w.customer->States[1].get());
  EXPECT_EQ(w.store->StateName(c), "active");  // the former state until turn close
  EXPECT_TRUE(w.store->GetPassive(c));         // passive flags are live
  w.store->SetReference(o, model::ReferenceSlotIdx(1), c2);
  // The slot was unset when the snapshot was taken, so the reference just written is not visible
  // yet.
  EXPECT_FALSE(w.store->GetReference(o, model::ReferenceSlotIdx(1)).second);
  w.store->AppendToCollection(o, model::CollectionSlotIdx(0), it);
  EXPECT_THAT(w.store->GetCollection(o, model::CollectionSlotIdx(0)),
              ElementsAre(it));  // collections are live
  w.store->Access(c).SetNextWake(12);
  EXPECT_EQ(w.store->GetNextWake(c), 0);

  // Spawns with immediate visibility are not counted or visited until the next turn; a type
  // with nobody active stays at 0.
  int64_t visited = 0;
  w.store->ForEach("Customer", [&](EntityHandle, ArchetypeView) {
    // The spawn happens on the first visit alone. It is created pending and activated at once,
    // which raises the active count to 3 while the walk keeps its frozen bound of 2.
    if (visited++ == 0) {
      EntityHandle spawned = w.Make(w.customer, CreateOpts{{}, true, 0});
      w.store->ActivateSpawnedRow(spawned);
    }
  });
  EXPECT_EQ(visited, 2);
  EXPECT_EQ(w.store->Count("Customer"), 2);
  EXPECT_EQ(w.store->archetype(model::EntityTypeIdx(0))->ActiveCount(), 3);
  w.Make(w.note);
  EXPECT_EQ(w.store->Count("Note"), 0);
  // A frozen count of 0 is a real count and must not be taken for "no snapshot", which is -1.
  // Mixing them up would make the new note visible in the middle of the step.
  EXPECT_EQ(w.store->archetype(model::EntityTypeIdx(3))->SnapshotCount(), 0);

  // The commit ends the frozen view: the state, reference and wake time written during the step
  // become readable, and the counts go live with the spawned customer and the note included.
  w.store->CommitPartition(part);
  EXPECT_EQ(w.store->StateName(c), "gone");
  EXPECT_EQ(w.store->GetReference(o, model::ReferenceSlotIdx(1)).first, c2);
  EXPECT_EQ(w.store->GetNextWake(c), 12);
  EXPECT_EQ(w.store->Count("Customer"), 3);
  EXPECT_EQ(w.store->Count("Note"), 1);
}

TEST(Walks, ForEachTakesItsBoundOnceWithoutASnapshot) {
  World w;
  w.Make(w.customer);
  w.Make(w.customer);
  std::vector<EntityHandle> seen;
  // The bound of 2 is read before the first visit. Each visit activates one more customer, so four
  // exist at the end although two were seen.
  w.store->ForEach("Customer", [&](EntityHandle h, ArchetypeView) {
    seen.push_back(h);
    EntityHandle spawned = w.Make(w.customer, CreateOpts{{}, true, 0});
    w.store->ActivateSpawnedRow(spawned);
  });
  EXPECT_THAT(seen, ElementsAre(EntityHandle{model::EntityTypeIdx(0), 0},
                                EntityHandle{model::EntityTypeIdx(0), 1}));
  EXPECT_EQ(w.store->Count("Customer"), 4);
  // A walk over pending rows also visits the rows its callback appends.
  w.Make(w.item, CreateOpts{{}, true, 0});
  int64_t pending = 0;
  w.store->ForEachPending("Item", [&](EntityHandle, ArchetypeView) {
    // The limit is what ends this walk. One pending item is there at the start, the first two
    // visits add one each, and the third adds none.
    if (++pending < 3) w.Make(w.item, CreateOpts{{}, true, 0});
  });
  EXPECT_EQ(pending, 3);
}

TEST(Snapshot, SnapshotAllAndCommitAllLeaveTheFrozenCountAlone) {
  World w;
  w.Make(w.customer);
  std::vector<model::EntityTypeIdx> part{model::EntityTypeIdx{0}};
  w.store->SnapshotAll();
  // SnapshotAll freezes the row data but sets no frozen count. The value -1 means there is none,
  // so Count keeps following the live rows and reaches 2.
  EXPECT_EQ(w.store->archetype(model::EntityTypeIdx(0))->SnapshotCount(), -1);
  w.Make(w.customer);
  EXPECT_EQ(w.store->Count("Customer"), 2);
  w.store->SnapshotPartition(part);
  // CommitAll clears the data snapshot but not the count that SnapshotPartition froze at 2. The
  // third customer is therefore not counted until CommitPartition releases it.
  w.store->CommitAll();
  EXPECT_FALSE(w.store->archetype(model::EntityTypeIdx(0))->HasSnapshot());
  w.Make(w.customer);
  EXPECT_EQ(w.store->Count("Customer"), 2);
  w.store->CommitPartition(part);
  EXPECT_EQ(w.store->Count("Customer"), 3);
}

TEST(Store, LayoutAndRegistries) {
  World flat(false), seg(true);
  EXPECT_FALSE(flat.store->Segmented());
  EXPECT_TRUE(seg.store->Segmented());
  ArchetypeEntityStore empty({}, {}, true);
  // A store without types reports itself as not segmented even though the flag was passed as true.
  EXPECT_FALSE(empty.Segmented());
  EXPECT_EQ(empty.archetype(model::EntityTypeIdx(0)), nullptr);
  auto reg = std::make_shared<model::DimensionRegistry>();
  flat.store->SetDimensionRegistry(model::EntityTypeIdx(2), reg);
  EXPECT_EQ(flat.store->DimensionRegistryOf(model::EntityTypeIdx(2)), reg);
  // Registries are set per type here: giving one to Item leaves Order without any.
  EXPECT_EQ(flat.store->DimensionRegistryOf(model::EntityTypeIdx(1)), nullptr);
  // A fresh registry already holds the empty value at index 0, so a dimension that was never
  // filled in reads as an empty text.
  EXPECT_THAT(flat.store->archetype(model::EntityTypeIdx(2))->DimensionValues(), ElementsAre(""));
  // Two stores draw different fake-data seeds.
  EXPECT_NE(flat.store->FakerSeed(), seg.store->FakerSeed());
}

}  // namespace
}  // namespace fen::store
