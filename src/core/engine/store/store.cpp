/*
 * Keeps entities as rows, with one archetype per entity type, and addresses them by a handle made
 * of type index and row. Creation appends a row, writes its ID, references and inherited values,
 * samples the remaining fields, and then activates the row or leaves it pending. In each archetype
 * the rows below activeCount_ are active and those from there to totalCount_ are pending, so
 * activation moves a boundary and may need to swap rows and repoint stored handles. Between
 * SnapshotPartition and CommitPartition, Count and the walks built on it use the active count
 * frozen at the snapshot.
 */
#include "core/engine/store/store.h"

#include <algorithm>

#include "core/engine/model/lookup.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace fen::store {

namespace {

// One hook for the whole process, shared by every store, and constructed on first use. An empty
// function means that no hook runs.
std::function<Status(ArchetypeView)>& SamplingHook() {
  static std::function<Status(ArchetypeView)> hook;
  return hook;
}

// The field named name of type m: through FieldIndex, else by scanning Fields; -1 when none.
int64_t FieldByName(const model::StateMachine& m, std::string_view name) {
  if (auto it = m.FieldIndex.find(name); it != m.FieldIndex.end()) return it->second.value();
  for (size_t f = 0; f < m.Fields.size(); ++f) {
    if (m.Fields[f].Name == name) return static_cast<int64_t>(f);
  }
  return -1;
}

}  // namespace

namespace store_internal {
// Replaces the previous hook; passing an empty function turns the hook off. A test that sets one
// has to reset it, or later creations in the same process will run it too.
void SetSamplingHook(std::function<Status(ArchetypeView)> hook) {
  SamplingHook() = std::move(hook);
}
}  // namespace store_internal

// The steps build on each other. The archetypes must all exist before the inherit table and the
// referrer lists are made, because both refer to other types by index, and a slot may point to a
// type that comes later in the list.
ArchetypeEntityStore::ArchetypeEntityStore(Machines machines,
                                           model::NameMap<model::EntityTypeIdx> machineIndex,
                                           bool segmented,
                                           std::shared_ptr<const TaxonomyMap> taxonomy)
    : machines_(std::move(machines)),
      machineIndex_(std::move(machineIndex)),
      taxonomy_(std::move(taxonomy)) {
  const auto n = static_cast<int64_t>(machines_.size());
  archetypes_.reserve(machines_.size());
  for (int64_t i = 0; i < n; ++i) {
    archetypes_.push_back(std::unique_ptr<Archetype>(new Archetype(
        model::EntityTypeIdx(i), machines_[static_cast<size_t>(i)], segmented, this)));
    // The address of the machine is the key, so looking a type up by reference needs no comparison
    // of names. emplace keeps the first index if the same object is listed twice.
    byPointer_.emplace(machines_[static_cast<size_t>(i)].get(), model::EntityTypeIdx(i));
  }
  // Who can hold a handle of type t: the types with a reference slot aimed at t or a
  // collection that admits t.
  referrers_.resize(machines_.size());
  plans_.resize(machines_.size());
  // The inherit table: per inherited field and reference slot, the source's namesake field.
  for (auto& a : archetypes_) {
    const auto& slots = a->Machine().ReferenceSlots;
    for (FieldIdx f : a->inheritFields_) {
      for (const model::ReferenceSlot& slot : slots) {
        const Archetype* src = archetype(slot.EntityIdx);
        // A slot without a known source type, or whose source has no field of that name, gets -1.
        const int64_t sf =
            src == nullptr ? -1 : FieldByName(src->Machine(), a->Machine().Fields[f.pos()].Name);
        // An entry is pushed even when it is -1, because the table is read by position as field
        // number times slot count plus slot. With two slots, the second inherited field starts at
        // entry 2, and a skipped entry would shift all those after it.
        a->inheritFrom_.push_back(FieldIdx(sf));
      }
    }
  }
  for (int64_t x = 0; x < n; ++x) {
    const model::StateMachine& m = *machines_[static_cast<size_t>(x)];
    auto add = [&](model::EntityTypeIdx t) {
      // A slot may have no target type or name one beyond this store; neither has a referrer list
      // to extend.
      if (t.IsNone() || t.value() >= n) return;
      auto& list = referrers_[t.pos()];
      const model::EntityTypeIdx self(x);
      // A type can aim several slots at the same target. It is listed once, so that repointing a
      // handle visits its columns once.
      if (std::find(list.begin(), list.end(), self) == list.end()) list.push_back(self);
    };
    for (const auto& slot : m.ReferenceSlots) add(slot.EntityIdx);
    for (const auto& slot : m.CollectionSlots) {
      for (model::EntityTypeIdx t : slot.AllowedEntityIdxs) add(t);
    }
  }
  // Each store draws its own seed, and it is kept beside the generator that was started from it.
  fakerSeed_ = random::Uint64();
  faker_ = std::make_unique<faker::Faker>(fakerSeed_);
}

// Builds a store that shares ownership of the configuration. UsePartitions comes after
// construction because it narrows the referrer lists that the constructor fills.
std::unique_ptr<ArchetypeEntityStore> ArchetypeEntityStore::FromConfig(
    const std::shared_ptr<const model::Config>& cfg, bool segmented) {
  Machines machines(cfg->StateMachines.begin(), cfg->StateMachines.end());
  // The taxonomy pointer is an aliasing shared_ptr: it points at a member of the configuration but
  // owns the whole object. Nothing is copied, and the map lives as long as the store uses it. The
  // catalogs are passed in the same way.
  auto store = std::make_unique<ArchetypeEntityStore>(
      std::move(machines), cfg->StateMachineIndex, segmented,
      std::shared_ptr<const TaxonomyMap>(cfg, &cfg->Taxonomy));
  store->SetCatalogs(std::shared_ptr<const CatalogMap>(cfg, &cfg->Catalogs));
  store->UsePartitions(cfg->Plan.Partitions);
  store->buildPlans(*cfg);
  store->owner_ = cfg;
  return store;
}

bool ArchetypeEntityStore::Segmented() const {
  // The constructor gives every archetype the same flag, so the first one answers for all. A store
  // without types reports false.
  return !archetypes_.empty() && archetypes_.front()->Segmented();
}

// Accepts pending rows as well as active ones: with 3 active of 5 rows, rows 0 to 4 pass. It does
// not look at retired segments, so callers that read values check RowDropped themselves.
Archetype* ArchetypeEntityStore::valid(EntityHandle h) const {
  Archetype* a = archetype(h.MachineIdx);
  if (a == nullptr || h.Row < 0 || h.Row >= a->totalCount_) return nullptr;
  return a;
}

model::EntityTypeIdx ArchetypeEntityStore::typeIndexOf(const model::StateMachine& type) const {
  // A scan of the first few types is cheaper than hashing for the usual small scenario.
  const size_t few = std::min<size_t>(machines_.size(), 8);
  for (size_t i = 0; i < few; ++i) {
    if (machines_[i].get() == &type) return model::EntityTypeIdx(static_cast<int64_t>(i));
  }
  if (auto it = byPointer_.find(&type); it != byPointer_.end()) return it->second;
  // A definition that is not one of the store's own objects, such as another copy of the same
  // type, is matched by its name.
  return typeIndexByName(type.Name);
}

model::EntityTypeIdx ArchetypeEntityStore::typeIndexByName(std::string_view name) const {
  auto it = machineIndex_.find(name);
  // An index without an archetype is treated like an unknown name, so callers can test for
  // kNoEntityType alone.
  if (it == machineIndex_.end() || archetype(it->second) == nullptr) return model::kNoEntityType;
  return it->second;
}

void ArchetypeEntityStore::SetDimensionRegistry(model::EntityTypeIdx i,
                                                std::shared_ptr<model::DimensionRegistry> reg) {
  // The index is not checked, so i must be a type of this store. Only the registry pointer
  // changes; rows already written keep their dimension numbers, which are then looked up in the
  // new registry.
  archetypes_[i.pos()]->dimReg_ = std::move(reg);
}

const std::shared_ptr<model::DimensionRegistry>& ArchetypeEntityStore::DimensionRegistryOf(
    model::EntityTypeIdx i) const {
  return archetypes_[i.pos()]->dimReg_;
}

void ArchetypeEntityStore::WireSharedDimensionRegistry(
    const std::shared_ptr<model::DimensionRegistry>& reg) {
  // With one registry for every type, the same dimension number stands for the same text across
  // types.
  for (auto& a : archetypes_) a->dimReg_ = reg;
}

// ---------------------------------------------------------------------------------------------
// Creation.

Result<EntityRef> ArchetypeEntityStore::CreateEntity(const model::Config* cfg,
                                                     const model::StateMachine& type,
                                                     const model::State* state,
                                                     const CreateOpts& opts) {
  const model::EntityTypeIdx t = typeIndexOf(type);
  // The message takes the name from the caller's definition, since there is no archetype to ask.
  if (t.IsNone()) {
    return Fail(Sprintf("creating %s entity: the store has no such entity type", type.Name));
  }
  return CreateEntity(cfg, t, state, opts.Refs, opts.Pending, opts.ID);
}

// Does the actual creation. The row is appended first and stays behind the active boundary until
// everything has succeeded, so a failure can take it back without touching other rows.
Result<EntityRef> ArchetypeEntityStore::CreateEntity(const model::Config* cfg,
                                                     model::EntityTypeIdx t,
                                                     const model::State* state,
                                                     std::span<const EntityHandle> refs,
                                                     bool pending, model::EntityID ID) {
  Archetype* ap = archetype(t);
  if (ap == nullptr) {
    return Fail(Sprintf("creating entity: the store has no entity type %d", t.value()));
  }
  Archetype& a = *ap;
  const int64_t r = a.appendRow(state);
  // An ID of 0 asks for an automatic one; any other value is used as given.
  const bool automatic = ID == 0;
  int64_t id = ID;
  if (automatic) {
    // nextID_ holds the highest ID seen so far, so a counter of 7 gives the new entity 8. The
    // addition is done on unsigned values, where wrapping is defined, while signed overflow is
    // not.
    id = static_cast<int64_t>(
        static_cast<uint64_t>(a.nextID_.fetch_add(1, std::memory_order_relaxed)) + 1);
  } else if (a.nextID_.load(std::memory_order_relaxed) < id) {
    // An explicit ID above the counter raises it, so later automatic IDs do not repeat it: after
    // 20 the next one is 21. A lower explicit ID leaves the counter alone.
    a.nextID_.store(id, std::memory_order_relaxed);
  }
  a.writeEntityID(r, id);
  // References and inherited values are written before sampling, so a dependent taxonomy can use
  // an inherited field as its parent value.
  if (!refs.empty()) initEntityRefs(a, r, refs);
  ArchetypeView view(&a, r);
  if (cfg != nullptr) {
    Status st = samplePlanned(*cfg, view);
    // The hook sees the row after its planned fields are filled, and it is skipped when that
    // sampling has failed. Its status replaces the earlier one, which was a success.
    if (st && SamplingHook()) st = SamplingHook()(view);
    if (!st) {
      // This must happen while the row is still pending and last in its archetype, since
      // removePending refuses any other row.
      removePending(t, r);
      // Gives the automatic number back, so a failed creation leaves no gap in the IDs. An
      // explicit ID did not take a number from the counter, so there is nothing to return.
      if (automatic) a.nextID_.fetch_sub(1, std::memory_order_relaxed);
      return Fail(Errorf("creating %s entity: %w", a.Machine().Name, st.error()));
    }
  }
  // The active rows are the first ones of the archetype, so making the last row active also
  // activates any rows that were still pending before it.
  if (!pending) a.activeCount_ = a.totalCount_;
  return EntityRef{EntityHandle{t, r}, view, true};
}

void ArchetypeEntityStore::initEntityRefs(Archetype& a, int64_t row,
                                          std::span<const EntityHandle> refs) {
  // Handles beyond the type's reference columns are ignored, and missing ones leave their slots as
  // they were.
  const size_t slots = std::min(refs.size(), a.refs_.size());
  for (size_t i = 0; i < slots; ++i) {
    if (!refs[i].MachineIdx.IsNone()) a.refs_[i].Set(row, refs[i]);
  }
  const model::StateMachine& m = a.Machine();
  const size_t width = m.ReferenceSlots.size();
  // For each inherited field the references are tried in slot order, and the first one that can
  // supply a value of the same kind wins. If none can, the field keeps the value it had.
  for (size_t k = 0; k < a.inheritFields_.size(); ++k) {
    const FieldIdx f = a.inheritFields_[k];
    const model::Field& field = m.Fields[static_cast<size_t>(f.value())];
    for (size_t i = 0; i < slots; ++i) {
      // A source that no longer exists (outside its type, or retired with its segment) or
      // whose namesake field holds another kind of value is passed over.
      const Archetype* src = valid(refs[i]);
      if (src == nullptr || src->RowDropped(refs[i].Row)) continue;
      // The table serves a source of the slot's declared type; another type is searched.
      const int64_t sf = i < width && refs[i].MachineIdx == m.ReferenceSlots[i].EntityIdx
                             ? a.inheritFrom_[k * width + i].value()
                             : FieldByName(src->Machine(), field.Name);
      if (sf < 0 || static_cast<size_t>(sf) >= src->Machine().FieldMapping.size()) continue;
      const model::FieldSlot& from = src->Machine().FieldMapping[static_cast<size_t>(sf)];
      const model::FieldSlot& to = m.FieldMapping[static_cast<size_t>(f.value())];
      // The value is copied between columns without conversion, so an integer source cannot fill a
      // float field even when the names match.
      if (from.ValueType != to.ValueType) continue;
      switch (to.ValueType) {
        case model::ValueTypeEnum::kInt:
          a.ints_[to.SliceIndex.pos()].Set(row, src->liveInt(from.SliceIndex, refs[i].Row));
          break;
        case model::ValueTypeEnum::kFloat:
          a.floats_[to.SliceIndex.pos()].Set(row, src->liveFloat(from.SliceIndex, refs[i].Row));
          break;
        case model::ValueTypeEnum::kDimension:
          a.dims_[to.SliceIndex.pos()].Set(row, src->liveDimension(from.SliceIndex, refs[i].Row));
          break;
      }
      // The field now has its value, so the search through the slots ends here; the breaks above
      // leave only the switch.
      break;
    }
  }
}

void ArchetypeEntityStore::removePending(model::EntityTypeIdx t, int64_t row) {
  Archetype* a = archetype(t);
  // Only the last row can be removed without moving others, and only a pending one, because active
  // rows are already counted. Any other request is ignored.
  if (a == nullptr || row != a->totalCount_ - 1 || row < a->activeCount_) return;
  a->removeLastRow();
}

// ---------------------------------------------------------------------------------------------
// Activation.

void ArchetypeEntityStore::activateAll(Archetype& a, std::vector<EntityHandle>& out) {
  // The handles are collected before the boundary moves, since the loop runs from the old
  // activeCount_. With 3 active of 5 rows it reports rows 3 and 4.
  for (int64_t k = a.activeCount_; k < a.totalCount_; ++k) out.push_back(EntityHandle{a.idx_, k});
  a.activeCount_ = a.totalCount_;
}

std::vector<EntityHandle> ArchetypeEntityStore::ActivatePending() {
  std::vector<EntityHandle> out;
  // Handles come out grouped by type in index order, and by row within each type.
  for (auto& a : archetypes_) activateAll(*a, out);
  return out;
}

std::vector<EntityHandle> ArchetypeEntityStore::ActivatePendingPartition(
    std::span<const model::EntityTypeIdx> types) {
  std::vector<EntityHandle> out;
  ActivatePendingPartition(types, out);
  return out;
}

void ArchetypeEntityStore::ActivatePendingPartition(std::span<const model::EntityTypeIdx> types,
                                                    std::vector<EntityHandle>& out) {
  // The caller's vector is emptied but can keep its memory, which helps when it is passed again
  // for each step.
  out.clear();
  for (model::EntityTypeIdx t : types) {
    if (Archetype* a = archetype(t)) activateAll(*a, out);
  }
}

// Has the same effect on the rows as ActivatePendingPartition, without building a list of what was
// activated.
void ArchetypeEntityStore::ActivateAllPending(std::span<const model::EntityTypeIdx> types) {
  for (model::EntityTypeIdx t : types) {
    if (Archetype* a = archetype(t)) a->activeCount_ = a->totalCount_;
  }
}

// Narrows each type's referrers to the types in its own partition. With partitions {A, B} and {C},
// a C that refers to A is dropped from A's list, so repointing a handle to A does not reach into
// C's columns. A type that is in no partition keeps its full list.
void ArchetypeEntityStore::UsePartitions(
    std::span<const std::vector<model::EntityTypeIdx>> partitions) {
  for (const std::vector<model::EntityTypeIdx>& part : partitions) {
    for (model::EntityTypeIdx t : part) {
      if (archetype(t) == nullptr) continue;
      std::erase_if(referrers_[t.pos()], [&](model::EntityTypeIdx x) {
        return std::find(part.begin(), part.end(), x) == part.end();
      });
    }
  }
}

// Activates one pending row ahead of the others. The active rows must stay contiguous, so unless
// the row is the first pending one it trades places with that one, and the caller gets the new
// handle together with the move that took place.
SpawnActivation ArchetypeEntityStore::ActivateSpawnedRow(EntityHandle h) {
  Archetype* a = archetype(h.MachineIdx);
  // A row that is already active, or that does not exist, is left alone and its handle is returned
  // unchanged.
  if (a == nullptr || h.Row < a->activeCount_ || h.Row >= a->totalCount_) {
    return SpawnActivation{h, EntityHandle{}, EntityHandle{}, false};
  }
  const int64_t first = a->activeCount_;
  // The first pending row already sits at the boundary, so nothing moves and no handle needs to
  // change.
  if (h.Row == first) {
    ++a->activeCount_;
    return SpawnActivation{h, EntityHandle{}, EntityHandle{}, false};
  }
  // With 3 active rows and pending rows 3 to 5, activating row 5 swaps rows 3 and 5 and raises the
  // boundary to 4. The spawned entity is now row 3, and the one that stood there is row 5.
  a->swapRows(first, h.Row);
  ++a->activeCount_;
  const EntityHandle from{h.MachineIdx, first};
  const EntityHandle to{h.MachineIdx, h.Row};
  // Stored handles to the displaced entity must follow it to its new row. The same pair is
  // returned so that the caller can correct handles it keeps outside the store.
  repointHandle(from, to);
  return SpawnActivation{from, from, to, true};
}

void ArchetypeEntityStore::repointHandle(EntityHandle from, EntityHandle to) {
  // Only types whose slots can name from's type hold such handles; the planner puts them in
  // the acting partition, so no other partition's columns are read here.
  for (model::EntityTypeIdx x : Referrers(from.MachineIdx)) archetypes_[x.pos()]->repoint(from, to);
}

int64_t ArchetypeEntityStore::PendingCount() const {
  int64_t n = 0;
  for (const auto& a : archetypes_) n += a->totalCount_ - a->activeCount_;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Reads and writes by handle.

ArchetypeView ArchetypeEntityStore::Access(EntityHandle h) {
  // Pending rows can be accessed too, so a new entity can be read and written before it is
  // activated.
  Archetype* a = valid(h);
  return a != nullptr ? ArchetypeView(a, h.Row) : ArchetypeView();
}

EntityHandle ArchetypeEntityStore::HandleOf(ArchetypeView v) const {
  // An empty view has no archetype to ask, so it maps to the empty handle.
  if (v.IsZero()) return EntityHandle{};
  return EntityHandle{v.arch()->Index(), v.row()};
}

std::string_view ArchetypeEntityStore::MachineName(EntityHandle h) const {
  const Archetype* a = archetype(h.MachineIdx);
  return a != nullptr ? std::string_view(a->Machine().Name) : std::string_view();
}

int64_t ArchetypeEntityStore::Count(std::string_view typeName) const {
  return Count(typeIndexByName(typeName));
}

int64_t ArchetypeEntityStore::Count(model::EntityTypeIdx t) const {
  const Archetype* a = archetype(t);
  if (a == nullptr) return 0;
  // While a partition snapshot is open, snapshotCount_ is 0 or more and hides later activations:
  // 10 rows at the snapshot stay 10 even after 2 more become active. A value of -1 means that no
  // snapshot count is set.
  return a->snapshotCount_ >= 0 ? a->snapshotCount_ : a->activeCount_;
}

void ArchetypeEntityStore::ForEach(std::string_view typeName, EntityFn fn) {
  ForEach(typeIndexByName(typeName), fn);
}

void ArchetypeEntityStore::ForEach(model::EntityTypeIdx t, EntityFn fn) {
  Archetype* a = archetype(t);
  if (a == nullptr) return;
  // The bound is read once, so entities that fn creates and activates are not visited in this
  // walk.
  const int64_t bound = Count(t);
  for (int64_t r = 0; r < bound; ++r) {
    if (a->segmented_ && (r & kSegMask) == 0 && a->RowDropped(r)) {
      // Retired rows are skipped a whole segment at a time, which is why the test runs at the
      // first row of a segment. The loop's own increment supplies the last step, so r lands on the
      // first row of the next segment.
      r += kSegSize - 1;
      continue;
    }
    fn(EntityHandle{t, r}, ArchetypeView(a, r));
  }
}

void ArchetypeEntityStore::ForEachPending(std::string_view typeName, EntityFn fn) {
  ForEachPending(typeIndexByName(typeName), fn);
}

void ArchetypeEntityStore::ForEachPending(model::EntityTypeIdx t, EntityFn fn) {
  Archetype* a = archetype(t);
  if (a == nullptr) return;
  // Both ends are the live counts, and the upper one is read again at every step, so pending rows
  // that fn appends to this type are visited as well.
  for (int64_t r = a->activeCount_; r < a->totalCount_; ++r) {
    fn(EntityHandle{t, r}, ArchetypeView(a, r));
  }
}

void ArchetypeEntityStore::ForEachChild(EntityHandle h, model::CollectionSlotIdx slot,
                                        EntityFn fn) {
  Archetype* a = valid(h);
  // The slot number comes from the caller and is checked against this type's own columns before it
  // is used as an index.
  if (a == nullptr || model::At(a->colls_, slot) == nullptr) return;
  CollectionColumn& col = a->colls_[slot.pos()];
  const CollectionColumn::List* list = col.At(h.Row);
  if (list == nullptr) return;
  // fn may create entities, which can move the lists: re-read the list at every step and
  // stop at the length it had when the walk began.
  const size_t n = list->size();
  for (size_t i = 0; i < n; ++i) {
    list = col.At(h.Row);
    if (list == nullptr || i >= list->size()) return;
    // The handle is copied out of the list, because fn may cause the list to move while the handle
    // is in use.
    const EntityHandle e = (*list)[i];
    Archetype* c = archetype(e.MachineIdx);
    // Children that are pending, retired or outside their type are skipped but stay in the list.
    // The live activeCount_ is used here, not the count frozen by a snapshot.
    if (c == nullptr || e.Row < 0 || e.Row >= c->activeCount_ || c->RowDropped(e.Row)) continue;
    fn(e, ArchetypeView(c, e.Row));
  }
}

std::vector<EntityHandle> ArchetypeEntityStore::GetCollection(EntityHandle h,
                                                              model::CollectionSlotIdx slot) const {
  std::vector<EntityHandle> out;
  const Archetype* a = valid(h);
  if (a == nullptr || model::At(a->colls_, slot) == nullptr) return out;
  const CollectionColumn::List* list = a->colls_[slot.pos()].At(h.Row);
  if (list == nullptr) return out;
  for (const EntityHandle& e : *list) {
    const Archetype* c = archetype(e.MachineIdx);
    // The same conditions as in ForEachChild, so the returned list and the walk agree on which
    // children exist.
    if (c == nullptr || e.Row < 0 || e.Row >= c->activeCount_ || c->RowDropped(e.Row)) continue;
    out.push_back(e);
  }
  return out;
}

void ArchetypeEntityStore::AppendToCollection(EntityHandle h, model::CollectionSlotIdx slot,
                                              EntityHandle child) {
  Archetype* a = valid(h);
  if (a == nullptr || model::At(a->colls_, slot) == nullptr) return;
  // The child is not checked here. A pending child may be added, and the readers above leave it
  // out until it is activated.
  if (auto* list = a->colls_[slot.pos()].At(h.Row)) list->push_back(child);
}

int64_t ArchetypeEntityStore::GetNextWake(EntityHandle h) const {
  const Archetype* a = valid(h);
  // An invalid handle gives 0, which a caller cannot tell from a stored value of 0.
  return a != nullptr ? a->readNextWake(h.Row) : 0;
}

bool ArchetypeEntityStore::GetPassive(EntityHandle h) const {
  const Archetype* a = valid(h);
  return a != nullptr && a->PassiveAt(h.Row);
}

std::pair<EntityHandle, bool> ArchetypeEntityStore::GetReference(
    EntityHandle h, model::ReferenceSlotIdx slot) const {
  const Archetype* a = valid(h);
  if (a == nullptr || model::At(a->refs_, slot) == nullptr) return {EntityHandle{}, false};
  const EntityHandle cell = a->refAt(slot, h.Row);
  // An empty cell is reported as false. A true result says that a reference is stored, not that
  // its target still exists.
  if (cell.IsZero()) return {EntityHandle{}, false};
  return {cell, true};
}

std::optional<model::NameMap<EntityHandle>> ArchetypeEntityStore::GetReferences(
    EntityHandle h) const {
  const Archetype* a = valid(h);
  if (a == nullptr) return std::nullopt;
  model::NameMap<EntityHandle> out;
  const auto& slots = a->Machine().ReferenceSlots;
  for (size_t s = 0; s < slots.size() && s < a->refs_.size(); ++s) {
    const EntityHandle cell = a->refAt(model::ReferenceSlotIdx(static_cast<int64_t>(s)), h.Row);
    if (!cell.IsZero()) out[slots[s].Name] = cell;
  }
  // An entity without any stored reference gives the same answer as an invalid handle.
  if (out.empty()) return std::nullopt;
  return out;
}

void ArchetypeEntityStore::SetReference(EntityHandle h, model::ReferenceSlotIdx slot,
                                        EntityHandle target) {
  Archetype* a = valid(h);
  if (a == nullptr || model::At(a->refs_, slot) == nullptr) return;
  // The target is stored as given; its type is not compared with the type the slot declares.
  a->refs_[slot.pos()].Set(h.Row, target);
}

const model::State* ArchetypeEntityStore::GetState(EntityHandle h) const {
  const Archetype* a = valid(h);
  return a != nullptr ? a->readState(h.Row) : nullptr;
}

std::string_view ArchetypeEntityStore::StateName(EntityHandle h) const {
  const model::State* s = GetState(h);
  return s != nullptr ? std::string_view(s->Name) : std::string_view();
}

void ArchetypeEntityStore::SetState(EntityHandle h, const model::State* state) {
  // A handle that does not name a row is ignored without an error.
  if (Archetype* a = valid(h)) a->setState(h.Row, state);
}

// ---------------------------------------------------------------------------------------------
// Lookups.

EntityRef ArchetypeEntityStore::FindReference(EntityHandle h, std::string_view typeName) {
  return FindReference(h, typeIndexByName(typeName));
}

// Finds the first slot that is declared for type t and holds a reference. An empty slot does not
// end the search, because a later slot may be declared for the same type.
EntityRef ArchetypeEntityStore::FindReference(EntityHandle h, model::EntityTypeIdx t) {
  Archetype* a = valid(h);
  if (a == nullptr || archetype(t) == nullptr) return EntityRef{};
  const auto& slots = a->Machine().ReferenceSlots;
  for (size_t s = 0; s < slots.size() && s < a->refs_.size(); ++s) {
    if (slots[s].EntityIdx != t) continue;
    const EntityHandle cell = a->refAt(model::ReferenceSlotIdx(static_cast<int64_t>(s)), h.Row);
    if (cell.IsZero()) continue;
    Archetype* target = archetype(cell.MachineIdx);
    return EntityRef{cell, target != nullptr ? ArchetypeView(target, cell.Row) : ArchetypeView(),
                     true};
  }
  return EntityRef{};
}

EntityRef ArchetypeEntityStore::FindByField(std::string_view typeName, FieldIdx field,
                                            const model::Scalar& value) {
  return FindByField(typeIndexByName(typeName), field, value);
}

// Scans the rows in order and returns the first match, so the cost grows with the number of rows.
// The scan covers what Count reports, which leaves out pending rows.
EntityRef ArchetypeEntityStore::FindByField(model::EntityTypeIdx t, FieldIdx field,
                                            const model::Scalar& value) {
  Archetype* a = archetype(t);
  if (a == nullptr) return EntityRef{};
  if (field.IsNone() || field.pos() >= a->Machine().FieldMapping.size()) return EntityRef{};
  const auto* i = std::get_if<int64_t>(&value);
  const auto* d = std::get_if<double>(&value);
  // The type held by value picks the comparison: an integer is compared through GetInt and a
  // double through GetFloat. Text is not supported and finds nothing.
  if (i == nullptr && d == nullptr) return EntityRef{};
  const int64_t bound = Count(t);
  for (int64_t r = 0; r < bound; ++r) {
    if (a->segmented_ && (r & kSegMask) == 0 && a->RowDropped(r)) {
      r += kSegSize - 1;
      continue;
    }
    ArchetypeView v(a, r);
    // Doubles are compared exactly, so the caller has to pass the very value that was stored.
    if (i != nullptr ? v.GetInt(field) == *i : v.GetFloat(field) == *d) {
      return EntityRef{EntityHandle{t, r}, v, true};
    }
  }
  return EntityRef{};
}

model::EntityID ArchetypeEntityStore::EntityIDOf(EntityHandle h) const {
  const Archetype* a = valid(h);
  // 0 stands for "no ID". It is returned for an invalid handle, a type without an ID column and a
  // retired row.
  if (a == nullptr || a->idColumn_.IsNone() || a->RowDropped(h.Row)) return 0;
  return a->liveInt(a->idColumn_, h.Row);
}

std::string ArchetypeEntityStore::DisplayID(EntityHandle h) const {
  const model::EntityID id = EntityIDOf(h);
  if (id == 0) return std::string();
  // The archetype is known to exist here, because EntityIDOf returned something other than 0.
  return FormatID(archetype(h.MachineIdx)->Machine().Name, id);
}

std::optional<model::Scalar> ArchetypeEntityStore::ExportField(EntityHandle h,
                                                               FieldIdx field) const {
  const Archetype* a = valid(h);
  // A retired row passes valid, so it has to be ruled out separately before its columns are read.
  if (a == nullptr || a->RowDropped(h.Row) || field.IsNone()) return std::nullopt;
  return exportValue(*a, field.pos(), h.Row);
}

// Turns a stored cell into what a reader should see: taxonomy indices become their values, drawn
// catalog rows become labels, and dimension numbers become text. The caller has already checked
// the row.
std::optional<model::Scalar> ArchetypeEntityStore::exportValue(const Archetype& a, size_t f,
                                                               int64_t row) const {
  const model::StateMachine& m = a.Machine();
  if (f >= m.Fields.size() || f >= m.FieldMapping.size()) return std::nullopt;
  const model::Field& field = m.Fields[f];
  const model::FieldSlot& slot = m.FieldMapping[f];
  switch (slot.ValueType) {
    case model::ValueTypeEnum::kInt: {
      const int64_t v = a.liveInt(slot.SliceIndex, row);
      if (field.Name == "ID") return model::Scalar(FormatID(m.Name, v));
      if (!field.TaxonomyName.empty() && taxonomy_) {
        auto it = taxonomy_->find(field.TaxonomyName);
        // An index outside the value list falls through to the raw number. With the values {"FR",
        // "JP"}, 1 exports as "JP", while -1 exports as -1.
        if (it != taxonomy_->end() && v >= 0 &&
            v < static_cast<int64_t>(it->second.Values.size())) {
          return model::Scalar(it->second.Values[static_cast<size_t>(v)]);
        }
      } else if (!field.CatalogName.empty() && field.Func == "random" && catalogs_) {
        std::string label = model::ResolveCatalogValue(*catalogs_, model::CatalogIdx(v), field);
        // Without a label the row number is exported instead of an empty text.
        if (!label.empty()) return model::Scalar(std::move(label));
      }
      return model::Scalar(v);
    }
    case model::ValueTypeEnum::kFloat:
      return model::Scalar(a.liveFloat(slot.SliceIndex, row));
    case model::ValueTypeEnum::kDimension:
      return model::Scalar(a.resolveDimension(a.liveDimension(slot.SliceIndex, row)));
  }
  return std::nullopt;
}

std::optional<ExportMap> ArchetypeEntityStore::ExportFields(EntityHandle h,
                                                            bool includeSystem) const {
  const Archetype* a = valid(h);
  // A retired row has no values left to export.
  if (a == nullptr || a->RowDropped(h.Row)) return std::nullopt;
  const model::StateMachine& m = a->Machine();
  ExportMap out;
  if (includeSystem) out["StateMachine"] = m.Name;
  const size_t n = std::min(m.Fields.size(), m.FieldMapping.size());
  for (size_t f = 0; f < n; ++f) {
    const model::Field& field = m.Fields[f];
    // System fields are left out unless asked for, with ID as the exception: it is exported in
    // either case.
    if (field.IsSystem && !includeSystem && field.Name != "ID") continue;
    if (std::optional<model::Scalar> v = exportValue(*a, f, h.Row)) out[field.Name] = std::move(*v);
  }
  const auto& slots = m.ReferenceSlots;
  for (size_t s = 0; s < slots.size() && s < a->refs_.size(); ++s) {
    // A slot named "customer" is exported under "customer_id".
    std::string key = slots[s].Name + "_id";
    const EntityHandle cell = a->refAt(model::ReferenceSlotIdx(static_cast<int64_t>(s)), h.Row);
    if (cell.IsZero()) {
      // The key stays in the export with an empty text, so a reader can tell an unset reference
      // from a slot the type does not have.
      out[key] = std::string();
      continue;
    }
    const Archetype* target = archetype(cell.MachineIdx);
    if (target == nullptr) {
      out[key] = std::string();
      continue;
    }
    // A target type without IDs has nothing to show, so the key is left out instead of being set
    // to an empty text.
    if (target->idColumn_.IsNone()) continue;
    // A target that does not exist, or was retired with its segment, is absent.
    if (valid(cell) == nullptr || target->RowDropped(cell.Row)) {
      out[key] = std::string();
      continue;
    }
    out[key] = FormatID(target->Machine().Name, target->liveInt(target->idColumn_, cell.Row));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Step snapshots.

void ArchetypeEntityStore::SnapshotPartition(std::span<const model::EntityTypeIdx> types) {
  for (model::EntityTypeIdx t : types) {
    // Unlike the activation functions, this does not check the index, so types must list types of
    // this store. CommitPartition expects the same.
    Archetype& a = *archetypes_[t.pos()];
    // Freezes what Count reports. A type with no active rows gets 0 and so looks empty until the
    // commit, even if rows are activated in between.
    a.snapshotCount_ = a.activeCount_;
    if (a.activeCount_ > 0) {
      a.Snapshot();
    } else {
      a.Commit();
    }
  }
}

void ArchetypeEntityStore::CommitPartition(std::span<const model::EntityTypeIdx> types) {
  for (model::EntityTypeIdx t : types) {
    Archetype& a = *archetypes_[t.pos()];
    // Resetting to -1 makes Count follow activeCount_ again, so the entities activated since the
    // snapshot become visible.
    a.snapshotCount_ = -1;
    a.Commit();
  }
}

void ArchetypeEntityStore::SnapshotAll() {
  for (auto& a : archetypes_) {
    // Does not set snapshotCount_, so Count and ForEach go on following the live active count,
    // unlike after SnapshotPartition.
    if (a->activeCount_ > 0) a->Snapshot();
  }
}

void ArchetypeEntityStore::CommitAll() {
  // Leaves snapshotCount_ as it is, so a snapshot opened by SnapshotPartition has to be closed by
  // CommitPartition.
  for (auto& a : archetypes_) a->Commit();
}

// ---------------------------------------------------------------------------------------------
// Display IDs.

std::string FormatID(std::string_view typeName, model::EntityID id) {
  std::string name;
  name.reserve(typeName.size());
  for (char c : typeName) {
    // Blanks are dropped so that the ID is a single word. Two type names that differ only in
    // blanks therefore get the same prefix.
    if (c != ' ') name.push_back(c);
  }
  // The number is padded with zeros to eight digits and longer numbers are not cut: type "Big
  // Order" with ID 42 gives "BigOrder-00000042".
  return Sprintf("%s-%08d", name, id);
}

// Reverses FormatID for a known type, so the prefix must be built by the same rule: blanks
// dropped, then a dash. For type "Shop" the text "Shop-00000012" gives 12.
Result<model::EntityID> ParseID(std::string_view typeName, std::string_view text) {
  std::string prefix;
  for (char c : typeName) {
    if (c != ' ') prefix.push_back(c);
  }
  prefix.push_back('-');
  if (!text.starts_with(prefix)) {
    return Fail(Errorf("ID %q missing expected prefix %q", text, prefix));
  }
  // Base 10 is given explicitly, so the padding zeros do not change how the digits are read. An
  // empty or malformed remainder, or a number too large for 64 bits, is returned as an error that
  // quotes the whole text.
  auto n = ParseInt(text.substr(prefix.size()), 10, 64);
  if (!n) return Fail(Errorf("invalid ID %q: %w", text, n.error()));
  return *n;
}

}  // namespace fen::store
