#include "core/engine/store/checkpoint/checkpoint.h"
#include "core/engine/store/checkpoint/internal.h"
#include "platform/arrow/ipc.h"
#include "platform/paths/paths.h"
#include "platform/text/text.h"

namespace fen::store::checkpoint {

namespace {

using arrow::ArrayPtr;

Error WrongClass(std::string_view machine, std::string_view column, const arrow::Array& a,
                 std::string_view want) {
  return Errorf("checkpoint: machine %q column %q is %s, want %s", machine, column,
                arrayClassName(a), want);
}

// An Arrow file opened for reading: the file and the reader over it.
struct IPCIn {
  std::unique_ptr<arrow::ipc::FileReader> reader;

  Status Open(const std::string& path, arrow::MemoryPool* mem) {
    auto file = arrow::ipc::OpenInputFile(path);
    if (!file) return Fail(Errorf("opening %q: %w", path, file.error()));
    auto r = arrow::ipc::FileReader::Open(std::move(*file), mem);
    if (!r) return Fail(Errorf("creating arrow reader: %w", r.error()));
    reader = std::move(*r);
    return Ok();
  }
};

template <class ArrayT>
Result<std::span<const typename ArrayT::value_type>> Values(const ArrayPtr& a, int64_t n,
                                                            std::string_view machine,
                                                            std::string_view column,
                                                            std::string_view want) {
  auto* x = dynamic_cast<const ArrayT*>(a.get());
  if (x == nullptr) return Fail(WrongClass(machine, column, *a, want));
  return x->values().first(static_cast<size_t>(n));
}

// The flat restore decodes straight into store columns built beside the archetype, with the
// checks and messages of decodeArchetypeRecord, and lets go of each column of the batch once
// it is copied: the rows are never held twice over.
Status DecodeIntoFlat(const arrow::SchemaPtr& schema, std::vector<ArrayPtr> cols, int64_t n,
                      const model::StateMachine& m, Archetype::FlatColumns& out) {
  auto wanted = schemaForMachine(m);
  if (auto st = validateRecordSchema(*schema, *wanted, m.Name); !st) return st;
  size_t col = 0;
  auto take = [&]() { return std::move(cols[col++]); };
  for (int64_t k = 0; k < m.IntCount; ++k) {
    ArrayPtr a = take();
    auto v = Values<arrow::Int64Array>(a, n, m.Name, Sprintf("int%d", k), "*array.Int64");
    if (!v) return Fail(v.error());
    out.Ints[static_cast<size_t>(k)].AppendFlat(v->data(), n);
  }
  for (int64_t k = 0; k < m.FloatCount; ++k) {
    ArrayPtr a = take();
    auto v = Values<arrow::Float64Array>(a, n, m.Name, Sprintf("float%d", k), "*array.Float64");
    if (!v) return Fail(v.error());
    out.Floats[static_cast<size_t>(k)].AppendFlat(v->data(), n);
  }
  for (int64_t k = 0; k < m.DimensionCount; ++k) {
    ArrayPtr a = take();
    auto v = Values<arrow::Int32Array>(a, n, m.Name, Sprintf("dim%d", k), "*array.Int32");
    if (!v) return Fail(v.error());
    model::DimensionIdx* d = out.Dimensions[static_cast<size_t>(k)].AppendUninitialized(n);
    for (int64_t i = 0; i < n; ++i) d[i] = model::DimensionIdx((*v)[static_cast<size_t>(i)]);
  }
  ArrayPtr stateArray = take();
  auto si = Values<arrow::Int32Array>(stateArray, n, m.Name, "state_idx", "*array.Int32");
  if (!si) return Fail(si.error());
  for (const char* name : {"next_wake", "entry_turn"}) {
    ArrayPtr a = take();
    auto v = Values<arrow::Int64Array>(a, n, m.Name, name, "*array.Int64");
    if (!v) return Fail(v.error());
    (std::string_view(name) == "next_wake" ? out.NextWake : out.EntryTurn).AppendFlat(v->data(), n);
  }
  {
    ArrayPtr a = take();
    auto* x = dynamic_cast<const arrow::BooleanArray*>(a.get());
    if (x == nullptr) return Fail(WrongClass(m.Name, "passive", *a, "*array.Boolean"));
    bool* p = out.Passive.AppendUninitialized(n);
    for (int64_t i = 0; i < n; ++i) p[i] = x->Value(i);
  }
  for (size_t k = 0; k < m.ReferenceSlots.size(); ++k) {
    ArrayPtr ma = take(), ra = take();
    auto mv = Values<arrow::Int32Array>(ma, n, m.Name, Sprintf("ref%d_machine", k), "*array.Int32");
    if (!mv) return Fail(mv.error());
    auto rv = Values<arrow::Int32Array>(ra, n, m.Name, Sprintf("ref%d_row", k), "*array.Int32");
    if (!rv) return Fail(rv.error());
    model::EntityHandle* h = out.Refs[k].AppendUninitialized(n);
    for (int64_t i = 0; i < n; ++i) {
      h[i] = model::EntityHandle{model::EntityTypeIdx((*mv)[static_cast<size_t>(i)]), (*rv)[static_cast<size_t>(i)]};
    }
  }
  for (size_t k = 0; k < m.CollectionSlots.size(); ++k) {
    ArrayPtr a = take();
    auto v = decodeCollectionColumn(a, n, m.Name, Sprintf("coll%d", k));
    if (!v) return Fail(v.error());
    a.reset();
    auto& c = out.Colls[k];
    c.Reserve(n);
    for (int64_t i = 0; i < n; ++i) {
      c.PushBack();
      *c.At(i) = std::move((*v)[static_cast<size_t>(i)]);
    }
  }
  auto states = rebuildStates(*si, m);
  if (!states) return Fail(states.error());
  out.StateIdx.AppendFlat(si->data(), n);
  out.States.AppendFlat(states->data(), n);
  return Ok();
}

using RestoreFn = Status (*)(Archetype*, const model::StateMachine&, const std::string&,
                             arrow::MemoryPool*, MachineManifest);

Result<std::unique_ptr<EntityStore>> ReadLayout(const std::string& dir,
                                                const std::shared_ptr<const model::Config>& cfg,
                                                bool segmented) {
  if (!cfg) return Fail(NewError("checkpoint: nil config"));
  auto m = ReadManifest(dir);
  if (!m) return Fail(Errorf("checkpoint: reading manifest from %q: %w", dir, m.error()));
  const Layout want = segmented ? kLayoutSegmented : kLayoutFlat;
  if (m->Layout != want) {
    return Fail(Errorf("checkpoint: %w", Error::Typed(LayoutMismatchError{want, m->Layout})));
  }
  if (auto st = m->VerifyFingerprint(cfg->ConfigFingerprint); !st) {
    return Fail(Errorf("checkpoint: %w", st.error()));
  }
  if (auto st = m->VerifyCatalogFingerprints(cfg->CatalogFingerprints); !st) {
    return Fail(Errorf("checkpoint: %w", st.error()));
  }
  if (m->Machines.size() != cfg->StateMachines.size()) {
    return Fail(Sprintf("checkpoint: manifest lists %d machines, config has %d", m->Machines.size(),
                        cfg->StateMachines.size()));
  }
  auto store = ArchetypeEntityStore::FromConfig(cfg, segmented);
  arrow::MemoryPool* mem = arrow::DefaultMemoryPool();
  const RestoreFn restore = segmented ? restoreSegmentedArchetype : restoreArchetypeFile;
  for (size_t i = 0; i < cfg->StateMachines.size(); ++i) {
    const model::StateMachine& type = *cfg->StateMachines[i];
    const MachineManifest& entry = m->Machines[i];
    if (entry.Name != type.Name) {
      return Fail(Sprintf("checkpoint: manifest machine %d is %q, config has %q", i, entry.Name,
                          type.Name));
    }
    if (auto st = checkSafeFileName(type.Name); !st) return Fail(st.error());
    const std::string file = paths::Join(dir, machineFileName(type.Name));
    if (auto st = restore(store->archetype(model::EntityTypeIdx(static_cast<int64_t>(i))), type, file, mem, entry); !st) {
      return Fail(Errorf("checkpoint: restoring machine %q from %q: %w", type.Name, file, st.error()));
    }
    auto values = readDimensionValues(paths::Join(dir, stringsFileName(type.Name)), mem);
    if (!values) {
      return Fail(Errorf("checkpoint: rehydrating dimension table for %q: %w", type.Name,
                         values.error()));
    }
    store->SetDimensionRegistry(model::EntityTypeIdx(static_cast<int64_t>(i)),
                                std::make_shared<model::DimensionRegistry>(
                                    model::DimensionRegistry::FromValues(std::move(*values))));
  }
  store->SetCatalogs(std::shared_ptr<const ArchetypeEntityStore::CatalogMap>(cfg, &cfg->Catalogs));
  return std::unique_ptr<EntityStore>(std::move(store));
}

}  // namespace

Result<std::vector<const model::State*>> rebuildStates(std::span<const int32_t> stateIdx,
                                                       const model::StateMachine& machine) {
  std::vector<const model::State*> out(stateIdx.size(), nullptr);
  const auto n = static_cast<int64_t>(machine.States.size());
  for (size_t r = 0; r < stateIdx.size(); ++r) {
    const int32_t idx = stateIdx[r];
    if (idx < 0) continue;
    if (idx >= n) {
      return Fail(Sprintf("checkpoint: machine %q row %d has state_idx %d, only %d states",
                          machine.Name, r, idx, n));
    }
    out[r] = machine.States[static_cast<size_t>(idx)].get();
  }
  return out;
}

Status restoreArchetypeFile(Archetype* arch, const model::StateMachine& machine,
                            const std::string& path, arrow::MemoryPool* mem, MachineManifest mm) {
  IPCIn in;
  if (auto st = in.Open(path, mem); !st) return st;
  if (in.reader->num_record_batches() != 1) {
    return Fail(Sprintf("expected 1 record, found %d", in.reader->num_record_batches()));
  }
  auto batch = in.reader->ReadRecordBatch(0);
  if (!batch) return Fail(Errorf("reading record: %w", batch.error()));
  if ((*batch)->num_rows() != mm.TotalCount) {
    return Fail(Sprintf("record has %d rows, manifest TotalCount is %d", (*batch)->num_rows(),
                        mm.TotalCount));
  }
  Archetype::FlatColumns cols = arch->NewFlatColumns();
  const arrow::SchemaPtr schema = (*batch)->schema();
  std::vector<ArrayPtr> arrays = (*batch)->columns();
  batch->reset();
  if (auto st = DecodeIntoFlat(schema, std::move(arrays), mm.TotalCount, machine, cols); !st) return st;
  if (auto st = arch->RestoreFlat(std::move(cols), mm.ActiveCount, mm.TotalCount); !st) return st;
  arch->SetNextID(mm.NextID);
  return Ok();
}

Status appendStringsRecord(const arrow::RecordBatch& batch, std::vector<std::string>& values) {
  const int idxCol = batch.schema()->GetFieldIndex("idx");
  const int valCol = batch.schema()->GetFieldIndex("value");
  if (idxCol < 0 || valCol < 0) {
    return Fail(Sprintf("strings sidecar missing column %q or %q", "idx", "value"));
  }
  auto* idx = dynamic_cast<const arrow::Int32Array*>(batch.column(idxCol).get());
  if (idx == nullptr) {
    return Fail(Sprintf("strings %q column is %s, want *array.Int32", "idx",
                        arrayClassName(*batch.column(idxCol))));
  }
  auto* val = dynamic_cast<const arrow::StringArray*>(batch.column(valCol).get());
  if (val == nullptr) {
    return Fail(Sprintf("strings %q column is %s, want *array.String", "value",
                        arrayClassName(*batch.column(valCol))));
  }
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    const auto want = static_cast<int64_t>(values.size());
    if (idx->Value(r) != want) {
      return Fail(Sprintf("strings sidecar out of order: row %d stores idx %d, want %d", r,
                          idx->Value(r), want));
    }
    values.emplace_back(val->Value(r));
  }
  return Ok();
}

Result<std::vector<std::string>> readDimensionValues(const std::string& path, arrow::MemoryPool* mem) {
  IPCIn in;
  if (auto st = in.Open(path, mem); !st) return Fail(st.error());
  std::vector<std::string> values;
  for (int i = 0; i < in.reader->num_record_batches(); ++i) {
    auto batch = in.reader->ReadRecordBatch(i);
    if (!batch) return Fail(Errorf("reading record %d: %w", i, batch.error()));
    if (auto st = appendStringsRecord(**batch, values); !st) return Fail(st.error());
  }
  return values;
}

Status fillLiveSegment(Archetype* arch, const model::StateMachine& machine, int64_t segment,
                       const archetypeColumns& c) {
  const int64_t first = segment << kSegShift;
  auto copy = [&](auto& column, const auto& values, auto convert) {
    auto* dst = column.Cell(first);
    if (dst == nullptr) return;
    const size_t n = std::min<size_t>(values.size(), static_cast<size_t>(kSegSize));
    for (size_t i = 0; i < n; ++i) dst[i] = convert(values[i]);
  };
  auto same = [](auto v) { return v; };
  for (size_t k = 0; k < c.Ints.size(); ++k) copy(arch->intColumn(model::SlotIdx(static_cast<int64_t>(k))), c.Ints[k], same);
  for (size_t k = 0; k < c.Floats.size(); ++k) copy(arch->floatColumn(model::SlotIdx(static_cast<int64_t>(k))), c.Floats[k], same);
  for (size_t k = 0; k < c.Dimensions.size(); ++k) {
    copy(arch->dimensionColumn(model::SlotIdx(static_cast<int64_t>(k))), c.Dimensions[k], same);
  }
  for (size_t k = 0; k < c.Refs.size(); ++k) copy(arch->refColumn(model::ReferenceSlotIdx(static_cast<int64_t>(k))), c.Refs[k], same);
  for (size_t k = 0; k < c.Colls.size(); ++k) {
    CollectionColumn& cc = arch->collColumn(model::CollectionSlotIdx(static_cast<int64_t>(k)));
    const size_t n = std::min<size_t>(c.Colls[k].size(), static_cast<size_t>(kSegSize));
    for (size_t i = 0; i < n; ++i) {
      if (auto* l = cc.At(first + static_cast<int64_t>(i))) *l = c.Colls[k][i];
    }
  }
  copy(arch->stateIdxColumn(), c.StateIdx, same);
  copy(arch->nextWakeColumn(), c.NextWake, same);
  copy(arch->entryTurnColumn(), c.EntryTurn, same);
  copy(arch->passiveColumn(), c.Passive, [](uint8_t v) { return v != 0; });
  auto states = rebuildStates(c.StateIdx, machine);
  if (!states) return Fail(states.error());
  copy(arch->stateColumn(), *states, same);
  return Ok();
}

Status restoreSegmentedArchetype(Archetype* arch, const model::StateMachine& machine,
                                 const std::string& path, arrow::MemoryPool* mem, MachineManifest mm) {
  if (mm.SegShift != kSegShift) {
    return Fail(Error::Typed(SegShiftMismatchError{machine.Name, kSegShift, mm.SegShift}));
  }
  if (auto st = arch->PrepareSegmentsForRestore(mm.TotalCount); !st) return st;
  IPCIn in;
  if (auto st = in.Open(path, mem); !st) return st;
  const int batches = in.reader->num_record_batches();
  int k = 0;
  for (size_t i = 0; i < mm.Segments.size(); ++i) {
    const SegmentMeta& sm = mm.Segments[i];
    const auto seg = static_cast<int64_t>(i);
    if (sm.Dropped) {
      arch->DropSegment(seg);
      if (auto st = arch->SetSegmentMetaForRestore(seg, sm.PassiveCount, true); !st) return st;
      continue;
    }
    if (k >= batches) {
      return Fail(Sprintf("checkpoint: machine %q expected a record for live segment %d, file holds only %d records",
                          machine.Name, i, batches));
    }
    auto batch = in.reader->ReadRecordBatch(k);
    if (!batch) return Fail(Errorf("reading segment record %d: %w", k, batch.error()));
    const int64_t want = std::min(mm.TotalCount, (seg + 1) << kSegShift) - (seg << kSegShift);
    if ((*batch)->num_rows() != want) {
      return Fail(Sprintf("checkpoint: machine %q segment %d record has %d rows, want %d",
                          machine.Name, i, (*batch)->num_rows(), want));
    }
    auto cols = decodeArchetypeRecord(batch->get(), machine);
    batch->reset();
    if (!cols) return Fail(cols.error());
    // Storage only now that the segment's rows are at hand.
    if (auto st = arch->AllocateSegmentForRestore(seg); !st) return st;
    if (auto st = fillLiveSegment(arch, machine, seg, *cols); !st) return st;
    if (auto st = arch->SetSegmentMetaForRestore(seg, sm.PassiveCount, sm.Frozen); !st) return st;
    ++k;
  }
  if (k < batches) {
    return Fail(Sprintf("checkpoint: machine %q file holds %d segment records but only %d live segments were restored",
                        machine.Name, batches, k));
  }
  if (auto st = arch->SetActiveCountForRestore(mm.ActiveCount); !st) return st;
  if (auto st = arch->RecomputePassiveCount(); !st) return st;
  arch->SetNextID(mm.NextID);
  return Ok();
}

Result<std::unique_ptr<EntityStore>> Read(const std::string& dir,
                                          const std::shared_ptr<const model::Config>& cfg) {
  return ReadLayout(dir, cfg, false);
}

Result<std::unique_ptr<EntityStore>> ReadSegmented(const std::string& dir,
                                                   const std::shared_ptr<const model::Config>& cfg) {
  return ReadLayout(dir, cfg, true);
}

}  // namespace fen::store::checkpoint
