// The entity store of one experiment: one Archetype of typed columns per entity type, in
// configuration order, so that an EntityHandle {type index, row} addresses an entity
// directly.
//
// EntityStore is the interface through which the engine, seeding and the facade reach
// entities; ArchetypeEntityStore is its one implementation, used directly by export,
// checkpoints and the engine's snapshots.
//
// Threads: the store has no lock. Each archetype is read and written only by the thread of
// the partition that owns its type (the facade reads while no run is going on); the per-type
// identifier counter is the only atomic value. ActivatePending and PendingCount walk every
// type and must not run beside partition threads. ActivateSpawnedRow repoints handles only
// in the archetypes of the activated type's partition whose slots can name that type (see
// UsePartitions), so it never touches another partition's columns.
//
// Two forms of the lookups: the engine's take the entity type's index (EntityTypeIdx) and
// search nothing by name; the facade's take the type's name and resolve it first.
//
// Operations never fail on a bad handle, slot or type name: they answer with a neutral
// result (the zero view, the unset handle {-1, 0}, false, 0, an empty text or list).
// CreateEntity alone returns an error.
//
// Allocation: reads, writes, lookups and walks allocate nothing. CreateEntity allocates only
// when a column grows (flat: amortised doubling; segmented: one allocation per column for
// every 65,536th row) and when sampling needs it; AppendToCollection grows the list; the
// operations that return a list, map or text (ActivatePending, the returning form of
// ActivatePendingPartition, GetCollection, GetReferences, ExportFields, DisplayID, a text
// from ExportField) allocate their result; the buffer form of ActivatePendingPartition only
// grows the caller's buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/faker/faker.h"
#include "core/engine/model/config.h"
#include "core/engine/model/lookup.h"
#include "core/engine/store/archetype.h"
#include "platform/errors/errors.h"

namespace fen::store {

// How one entity type's fields are sampled at creation, resolved once from a scenario: the
// taxonomy draws over cumulative arrays, the catalogs and albums as pointers, the inherited
// fields per reference slot. Built by the store for each type (the first creation with a
// scenario the plan was not made from builds it again); read and written by the thread of
// the type's partition only (its scratch is per creation).
struct CreationPlan;

// A non-owning reference to a callable, for callbacks that must not allocate. The callable
// must outlive the call it is passed to.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, A...>) FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// A callback over entities: the entity's handle and its view.
using EntityFn = FunctionRef<void(EntityHandle, ArchetypeView)>;

// The options of one creation.
struct CreateOpts {
  // References by reference-slot position (ReferenceSlotIdx{i} is entry i); empty for none.
  // When not empty it has one entry per slot of the type; an entry with a negative type
  // index leaves that slot unset.
  std::vector<EntityHandle> Refs;
  // True: created pending, active after activation. False: the type's ActiveCount moves to
  // its TotalCount at once.
  bool Pending = false;
  model::EntityID ID = 0;  // 0: the type's next automatic identifier
};

// One type's row count and identifier counter at one moment: what TakeBackCreated returns
// the type to.
struct CreationMark {
  model::EntityTypeIdx Type;  // none: the mark of a bad index
  int64_t Rows = 0;
  model::EntityID NextID = 0;
};

// A created or found entity: its handle and view.
struct EntityRef {
  EntityHandle Handle;
  ArchetypeView View;
  bool Found = false;  // lookups only
};

// The outcome of ActivateSpawnedRow.
struct SpawnActivation {
  EntityHandle Activated;     // the new entity's handle (its row after the move)
  EntityHandle DisplacedOld;  // the displaced entity's former handle, or {-1, 0}
  EntityHandle DisplacedNew;  // its handle now, or {-1, 0}
  bool Moved = false;
};

// A field value, a state name or a display ID, for logs and views.
using ExportMap = model::NameMap<model::Scalar>;

class EntityStore {
 public:
  virtual ~EntityStore() = default;

  // --- the engine's forms, by type index ---
  // The type's active rows, or the rows of its step snapshot while one is taken; 0 for a bad
  // index.
  virtual int64_t Count(model::EntityTypeIdx type) const = 0;
  // Appends a row of type in state (references by slot position from refs, which may be
  // empty or shorter than the type's slots), numbers it (id, or the next automatic identifier
  // when id is 0), samples its fields when cfg is given, and activates the type's pending rows
  // unless pending. Fails for a bad index and when sampling fails ("creating %s entity: %w";
  // the row is taken back).
  virtual Result<EntityRef> CreateEntity(const model::Config* cfg, model::EntityTypeIdx type,
                                         const model::State* state,
                                         std::span<const EntityHandle> refs, bool pending,
                                         model::EntityID id) = 0;
  // Activates the pending rows of the types, in the order given, appending their handles to
  // out after clearing it.
  virtual void ActivatePendingPartition(std::span<const model::EntityTypeIdx> types,
                                        std::vector<EntityHandle>& out) = 0;
  // The type's rows and identifier counter now; Type is none for a bad index.
  virtual CreationMark MarkCreation(model::EntityTypeIdx type) const = 0;
  // Takes back every row of the mark's type created since the mark, newest first, and sets
  // its identifier counter back, so that a creation that failed part-way (a seed file) leaves
  // the population it found. The rows must be pending and referenced from no row outside
  // them. Fails, changing nothing, for a bad type, when the type holds fewer rows than the
  // mark, and when a row since the mark is active.
  [[nodiscard]] virtual Status TakeBackCreated(const CreationMark& mark) = 0;
  // Makes room for n more rows of the type, so that creating them moves no column (flat
  // layout; segments are allocated as rows reach them). Nothing for a bad index.
  virtual void ReserveRows(model::EntityTypeIdx type, int64_t n) = 0;
  virtual void ForEach(model::EntityTypeIdx type, EntityFn fn) = 0;
  virtual void ForEachPending(model::EntityTypeIdx type, EntityFn fn) = 0;
  // The first row of the type (in row order, up to Count) whose integer or float field equals
  // value (an int64_t or a double); not found for another kind of value.
  virtual EntityRef FindByField(model::EntityTypeIdx type, FieldIdx field,
                                const model::Scalar& value) = 0;
  // The entity in h's first reference slot that points at type and holds an entity.
  virtual EntityRef FindReference(EntityHandle h, model::EntityTypeIdx type) = 0;
  // The identifier in the row's "ID" field; 0 for a bad handle, a retired row or a type
  // without that field.
  virtual model::EntityID EntityIDOf(EntityHandle h) const = 0;
  // FormatID of the type's name and EntityIDOf; empty when EntityIDOf is 0.
  virtual std::string DisplayID(EntityHandle h) const = 0;
  // One field as ExportFields shows it (the display ID for "ID", a taxonomy value's text,
  // ...); nothing for a bad handle or field or a retired row.
  virtual std::optional<model::Scalar> ExportField(EntityHandle h, FieldIdx field) const = 0;

  // --- by handle, and the facade's forms by type name ---

  virtual ArchetypeView Access(EntityHandle h) = 0;
  virtual std::vector<EntityHandle> ActivatePending() = 0;
  virtual std::vector<EntityHandle> ActivatePendingPartition(
      std::span<const model::EntityTypeIdx> types) = 0;
  virtual SpawnActivation ActivateSpawnedRow(EntityHandle h) = 0;
  virtual void AppendToCollection(EntityHandle h, model::CollectionSlotIdx slot,
                                  EntityHandle child) = 0;
  virtual int64_t Count(std::string_view typeName) const = 0;
  virtual Result<EntityRef> CreateEntity(const model::Config* cfg, const model::StateMachine& type,
                                         const model::State* state, const CreateOpts& opts) = 0;
  virtual std::optional<ExportMap> ExportFields(EntityHandle h, bool includeSystem) const = 0;
  virtual EntityRef FindByField(std::string_view typeName, FieldIdx field,
                                const model::Scalar& value) = 0;
  virtual EntityRef FindReference(EntityHandle h, std::string_view typeName) = 0;
  virtual void ForEach(std::string_view typeName, EntityFn fn) = 0;
  virtual void ForEachChild(EntityHandle h, model::CollectionSlotIdx slot, EntityFn fn) = 0;
  virtual void ForEachPending(std::string_view typeName, EntityFn fn) = 0;
  virtual std::vector<EntityHandle> GetCollection(EntityHandle h,
                                                  model::CollectionSlotIdx slot) const = 0;
  virtual int64_t GetNextWake(EntityHandle h) const = 0;
  virtual bool GetPassive(EntityHandle h) const = 0;
  virtual std::pair<EntityHandle, bool> GetReference(EntityHandle h,
                                                     model::ReferenceSlotIdx slot) const = 0;
  virtual std::optional<model::NameMap<EntityHandle>> GetReferences(EntityHandle h) const = 0;
  virtual const model::State* GetState(EntityHandle h) const = 0;
  virtual EntityHandle HandleOf(ArchetypeView v) const = 0;
  virtual std::string_view MachineName(EntityHandle h) const = 0;
  virtual int64_t PendingCount() const = 0;
  virtual void SetReference(EntityHandle h, model::ReferenceSlotIdx slot, EntityHandle target) = 0;
  virtual void SetState(EntityHandle h, const model::State* state) = 0;
  virtual std::string_view StateName(EntityHandle h) const = 0;
};

class ArchetypeEntityStore final : public EntityStore {
 public:
  using Machines = std::vector<std::shared_ptr<const model::StateMachine>>;
  using TaxonomyMap = model::NameMap<model::TaxonomyDefinition>;
  using CatalogMap = model::CatalogMap;

  // One archetype per type, in list order, laid out flat or segmented; draws the seed of the
  // store's fake-data generator from the process-wide source. taxonomy may be null.
  ArchetypeEntityStore(Machines machines, model::NameMap<model::EntityTypeIdx> machineIndex,
                       bool segmented, std::shared_ptr<const TaxonomyMap> taxonomy = nullptr);
  ArchetypeEntityStore(const ArchetypeEntityStore&) = delete;
  ArchetypeEntityStore& operator=(const ArchetypeEntityStore&) = delete;
  ~ArchetypeEntityStore() override;

  // The store of a compiled scenario: its entity types, name index and taxonomies (kept
  // alive by the store), with its catalogs set and repointing confined to the partitions of
  // its plan (UsePartitions; a plan stored later is handed over with UsePartitions).
  static std::unique_ptr<ArchetypeEntityStore> FromConfig(
      const std::shared_ptr<const model::Config>& cfg, bool segmented);

  // --- EntityStore ---
  ArchetypeView Access(EntityHandle h) override;
  std::vector<EntityHandle> ActivatePending() override;
  std::vector<EntityHandle> ActivatePendingPartition(
      std::span<const model::EntityTypeIdx> types) override;
  void ActivatePendingPartition(std::span<const model::EntityTypeIdx> types,
                                std::vector<EntityHandle>& out) override;
  // As ActivatePendingPartition without the list: the activated rows of each type are the
  // rows from its ActiveCount before the call to its TotalCount. Allocates nothing.
  void ActivateAllPending(std::span<const model::EntityTypeIdx> types);
  CreationMark MarkCreation(model::EntityTypeIdx type) const override;
  [[nodiscard]] Status TakeBackCreated(const CreationMark& mark) override;
  void ReserveRows(model::EntityTypeIdx type, int64_t n) override;
  SpawnActivation ActivateSpawnedRow(EntityHandle h) override;
  void AppendToCollection(EntityHandle h, model::CollectionSlotIdx slot,
                          EntityHandle child) override;
  int64_t Count(std::string_view typeName) const override;
  int64_t Count(model::EntityTypeIdx type) const override;
  Result<EntityRef> CreateEntity(const model::Config* cfg, model::EntityTypeIdx type,
                                 const model::State* state, std::span<const EntityHandle> refs,
                                 bool pending, model::EntityID id) override;
  // Appends a pending row in state, numbers it, stores the references and inherited fields,
  // samples the fields when cfg is given, and activates the type's pending rows unless
  // opts.Pending. A failed sampling takes the row back and returns its automatic identifier;
  // the error is "creating %s entity: %w".
  Result<EntityRef> CreateEntity(const model::Config* cfg, const model::StateMachine& type,
                                 const model::State* state, const CreateOpts& opts) override;
  std::optional<ExportMap> ExportFields(EntityHandle h, bool includeSystem) const override;
  EntityRef FindByField(std::string_view typeName, FieldIdx field,
                        const model::Scalar& value) override;
  EntityRef FindByField(model::EntityTypeIdx type, FieldIdx field,
                        const model::Scalar& value) override;
  EntityRef FindReference(EntityHandle h, std::string_view typeName) override;
  EntityRef FindReference(EntityHandle h, model::EntityTypeIdx type) override;
  model::EntityID EntityIDOf(EntityHandle h) const override;
  std::string DisplayID(EntityHandle h) const override;
  std::optional<model::Scalar> ExportField(EntityHandle h, FieldIdx field) const override;
  // Rows 0 up to Count, bound taken once; rows of retired segments are skipped.
  void ForEach(std::string_view typeName, EntityFn fn) override;
  void ForEach(model::EntityTypeIdx type, EntityFn fn) override;
  void ForEachChild(EntityHandle h, model::CollectionSlotIdx slot, EntityFn fn) override;
  void ForEachPending(std::string_view typeName, EntityFn fn) override;
  void ForEachPending(model::EntityTypeIdx type, EntityFn fn) override;
  std::vector<EntityHandle> GetCollection(EntityHandle h,
                                          model::CollectionSlotIdx slot) const override;
  int64_t GetNextWake(EntityHandle h) const override;
  bool GetPassive(EntityHandle h) const override;
  std::pair<EntityHandle, bool> GetReference(EntityHandle h,
                                             model::ReferenceSlotIdx slot) const override;
  std::optional<model::NameMap<EntityHandle>> GetReferences(EntityHandle h) const override;
  const model::State* GetState(EntityHandle h) const override;
  EntityHandle HandleOf(ArchetypeView v) const override;
  std::string_view MachineName(EntityHandle h) const override;
  int64_t PendingCount() const override;
  void SetReference(EntityHandle h, model::ReferenceSlotIdx slot, EntityHandle target) override;
  void SetState(EntityHandle h, const model::State* state) override;
  std::string_view StateName(EntityHandle h) const override;

  // --- the store's own ---
  int64_t NumTypes() const { return static_cast<int64_t>(archetypes_.size()); }
  // The index of the named type with an archetype; kNoEntityType when none.
  model::EntityTypeIdx TypeIndex(std::string_view name) const { return typeIndexByName(name); }
  // Archetype i, or nullptr when i is out of range.
  Archetype* archetype(model::EntityTypeIdx i) const {
    return i.value() >= 0 && i.value() < NumTypes() ? archetypes_[i.pos()].get() : nullptr;
  }
  // The layout of the first archetype; false for a store without types.
  bool Segmented() const;
  const Machines& machines() const { return machines_; }
  const model::NameMap<model::EntityTypeIdx>& machineIndex() const { return machineIndex_; }
  const TaxonomyMap* taxonomy() const { return taxonomy_.get(); }
  const CatalogMap* catalogs() const { return catalogs_.get(); }
  void SetCatalogs(std::shared_ptr<const CatalogMap> catalogs) { catalogs_ = std::move(catalogs); }
  // The seed the store's fake-data generator is made from (drawn once per store).
  uint64_t FakerSeed() const { return fakerSeed_; }
  // The store's fake-data generator, shared by every partition's thread (it serialises its
  // own draws).
  faker::Faker& faker() const { return *faker_; }

  // Type i must be valid.
  void SetDimensionRegistry(model::EntityTypeIdx i, std::shared_ptr<model::DimensionRegistry> reg);
  const std::shared_ptr<model::DimensionRegistry>& DimensionRegistryOf(
      model::EntityTypeIdx i) const;
  void WireSharedDimensionRegistry(const std::shared_ptr<model::DimensionRegistry>& reg);

  // Step snapshots. The type indices must be valid.
  void SnapshotPartition(std::span<const model::EntityTypeIdx> types);
  void CommitPartition(std::span<const model::EntityTypeIdx> types);
  void SnapshotAll();
  void CommitAll();

  // Confines the repointing of ActivateSpawnedRow to the partitions of a schedule plan: from
  // then on Referrers(t) keeps only the types of t's partition (a child can be referenced
  // only by what its spawner reaches, which the planner puts in the spawner's partition, so
  // the others never hold its handles). Types in no partition keep their referrers. Call it
  // before any partition thread starts; bad indices are ignored.
  void UsePartitions(std::span<const std::vector<model::EntityTypeIdx>> partitions);
  // The archetypes whose reference or collection slots can hold handles of type t: the only
  // ones ActivateSpawnedRow rewrites.
  const std::vector<model::EntityTypeIdx>& Referrers(model::EntityTypeIdx t) const {
    return referrers_[t.pos()];
  }

  // The entry points of field sampling at creation: taxonomy and catalog fields first, then
  // asset and fake-data fields. Each fills the row's drawn fields from cfg.
  [[nodiscard]] Status SampleTaxonomies(const model::Config& cfg, ArchetypeView v);
  [[nodiscard]] Status sampleFakerFields(const model::Config& cfg, ArchetypeView v);
  // Both, through the type's creation plan made from cfg: the same draws in the same order,
  // allocating nothing but new dimension texts (and a fake-data text or asset path to intern).
  [[nodiscard]] Status samplePlanned(const model::Config& cfg, ArchetypeView v);

 private:
  friend class ExportLayout;
  Archetype* valid(EntityHandle h) const;
  model::EntityTypeIdx typeIndexOf(const model::StateMachine& type) const;
  model::EntityTypeIdx typeIndexByName(std::string_view name) const;
  void initEntityRefs(Archetype& a, int64_t row, std::span<const EntityHandle> refs);
  void removePending(model::EntityTypeIdx t, int64_t row);
  void repointHandle(EntityHandle from, EntityHandle to);
  void buildPlans(const model::Config& cfg);
  std::optional<model::Scalar> exportValue(const Archetype& a, size_t field, int64_t row) const;
  void activateAll(Archetype& a, std::vector<EntityHandle>& out);

  Machines machines_;
  model::NameMap<model::EntityTypeIdx> machineIndex_;
  std::unordered_map<const model::StateMachine*, model::EntityTypeIdx> byPointer_;
  std::vector<std::unique_ptr<Archetype>> archetypes_;
  std::vector<std::vector<model::EntityTypeIdx>> referrers_;
  std::vector<std::shared_ptr<CreationPlan>> plans_;  // per type; null until first built
  std::shared_ptr<const TaxonomyMap> taxonomy_;
  std::shared_ptr<const CatalogMap> catalogs_;
  std::shared_ptr<const model::Config> owner_;  // keeps FromConfig's scenario alive
  uint64_t fakerSeed_ = 0;
  std::unique_ptr<faker::Faker> faker_;  // made from fakerSeed_; never null
};

// The display ID: the type name without spaces, "-", the identifier zero-padded to at least
// eight characters ("%s-%08d"). Allocates the text.
std::string FormatID(std::string_view typeName, model::EntityID id);
// Reads a display ID of that type. Fails with "ID %q missing expected prefix %q" or
// "invalid ID %q: %w" (wrapping the number parser's error).
Result<model::EntityID> ParseID(std::string_view typeName, std::string_view text);

namespace store_internal {
// Test hook: when set, called after the built-in sampling of every creation made with a
// configuration; an error fails the creation as a sampling failure would. Not thread-safe:
// set it before any store is used.
void SetSamplingHook(std::function<Status(ArchetypeView)> hook);
}  // namespace store_internal

}  // namespace fen::store
