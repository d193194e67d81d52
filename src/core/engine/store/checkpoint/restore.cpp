/*
 * Rebuilds an entity store from a checkpoint directory. ReadLayout checks the manifest against the
 * config, then restores the machines in config order, each from its Arrow file and its strings
 * sidecar. A flat file holds one record, decoded column by column into fresh storage that is
 * handed to the archetype only once it is complete. A segmented file holds one record per live
 * segment, and each is decoded, checked and copied into storage allocated just before. The store
 * is returned only when every machine has been restored; an earlier failure discards it.
 */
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

  // The reader takes over the opened file. On failure reader stays null, so it may be used only
  // after Open has returned Ok.
  Status Open(const std::string& path, arrow::MemoryPool* mem) {
    auto file = arrow::ipc::OpenInputFile(path);
    if (!file) return Fail(Errorf("opening %q: %w", path, file.error()));
    auto r = arrow::ipc::FileReader::Open(std::move(*file), mem);
    if (!r) return Fail(Errorf("creating arrow reader: %w", r.error()));
    reader = std::move(*r);
    return Ok();
  }
};

// Rows of a reference's two columns decoded per step, through a scratch of this many rows.
constexpr int64_t kRefChunk = int64_t{1} << 16;

// The flat restore reads each column of the record straight into the store column built
// beside the archetype, with the checks and messages of decodeArchetypeRecord: fixed-width
// values go from the file into the column's final storage, and only a collection or the
// passive flags are read as an array (one column at a time) to be decoded.
Status DecodeIntoFlat(const arrow::Schema& schema, arrow::ipc::RecordBatchColumns& batch,
                      int64_t n, const model::StateMachine& m, Archetype::FlatColumns& out) {
  // This check has to come first: the reads below go by column position and copy raw bytes, so a
  // column of another type or order would be misread without an error.
  auto wanted = schemaForMachine(m);
  if (auto st = validateRecordSchema(schema, *wanted, m.Name); !st) return st;
  auto reading = [](const Error& e) { return Fail(Errorf("reading record: %w", e)); };
  // Next column of the record. Each read advances it, so the blocks below must stay in schema
  // order: ints, floats, dimensions, state, next wake, entry turn, passive, reference pairs,
  // collections.
  int col = 0;
  // The schema was checked: column col holds values of the store column's width.
  auto readInto = [&](auto& column) -> Status {
    // The n new cells hold no defined values until the read fills them. After a failure out is
    // therefore only fit to be discarded, which restoreArchetypeFile does by returning.
    auto* dst = column.AppendUninitialized(n);
    if (auto st = batch.ReadValuesInto(col++, 0, std::as_writable_bytes(std::span(dst, static_cast<size_t>(n))));
        !st) {
      return reading(st.error());
    }
    return Ok();
  };
  // Dimension values are stored as 32-bit integers and copied as bytes, so the index type must
  // have the same width.
  static_assert(sizeof(model::DimensionIdx) == sizeof(int32_t));
  for (auto& c : out.Ints) {
    if (auto st = readInto(c); !st) return st;
  }
  for (auto& c : out.Floats) {
    if (auto st = readInto(c); !st) return st;
  }
  for (auto& c : out.Dimensions) {
    if (auto st = readInto(c); !st) return st;
  }
  if (auto st = readInto(out.StateIdx); !st) return st;
  if (auto st = readInto(out.NextWake); !st) return st;
  if (auto st = readInto(out.EntryTurn); !st) return st;
  {
    // Arrow packs booleans as bits, so they cannot be copied as bytes into a bool column and are
    // unpacked row by row.
    auto a = batch.ReadColumn(col++);
    if (!a) return reading(a.error());
    auto* x = dynamic_cast<const arrow::BooleanArray*>(a->get());
    if (x == nullptr) return Fail(WrongClass(m.Name, "passive", **a, "*array.Boolean"));
    bool* p = out.Passive.AppendUninitialized(n);
    for (int64_t i = 0; i < n; ++i) p[i] = x->Value(i);
  }
  if (!out.Refs.empty()) {
    // One scratch pair serves all reference columns. It never needs more than n rows, so a small
    // machine does not pay for a whole chunk.
    std::vector<int32_t> machines(static_cast<size_t>(std::min(n, kRefChunk)));
    std::vector<int32_t> rows(machines.size());
    for (auto& ref : out.Refs) {
      // The initialisers run left to right, so mc is the first column of the pair and rc the one
      // after it.
      const int mc = col++, rc = col++;
      model::EntityHandle* h = ref.AppendUninitialized(n);
      // The record keeps machine and row in separate columns while the store keeps them together
      // in a handle, so they are joined chunk by chunk. With n = 150000 the steps cover 65536,
      // 65536 and 18928 rows.
      for (int64_t at = 0; at < n; at += kRefChunk) {
        const auto len = static_cast<size_t>(std::min(kRefChunk, n - at));
        if (auto st = batch.ReadValuesInto(mc, at, std::as_writable_bytes(std::span(machines.data(), len))); !st) {
          return reading(st.error());
        }
        if (auto st = batch.ReadValuesInto(rc, at, std::as_writable_bytes(std::span(rows.data(), len))); !st) {
          return reading(st.error());
        }
        for (size_t i = 0; i < len; ++i) h[at + static_cast<int64_t>(i)] = model::EntityHandle{model::EntityTypeIdx(machines[i]), rows[i]};
      }
    }
  }
  for (size_t k = 0; k < out.Colls.size(); ++k) {
    auto a = batch.ReadColumn(col++);
    if (!a) return reading(a.error());
    CollectionColumn& c = out.Colls[k];
    c.Reserve(n);
    // Captures nothing, so that it can be passed as a plain function; the column arrives through
    // ctx. It appends a list and ignores the row number, so it depends on being called once per
    // row in ascending order.
    auto fill = [](void* ctx, int64_t, const int32_t* machines, const int32_t* rows, int64_t count) {
      auto& cc = *static_cast<CollectionColumn*>(ctx);
      cc.PushBack();
      CollectionColumn::List& l = *cc.At(cc.size() - 1);
      l.reserve(static_cast<size_t>(count));
      for (int64_t j = 0; j < count; ++j) l.push_back(model::EntityHandle{model::EntityTypeIdx(machines[j]), rows[j]});
    };
    if (auto st = visitCollectionColumn(*a, n, m.Name, Sprintf("coll%d", k), &c, fill); !st) return st;
  }
  // The indices are checked while the columns are still outside the archetype, so a bad one fails
  // the restore before RestoreFlat takes them.
  return checkStateIdx(std::span(out.StateIdx.data(), static_cast<size_t>(n)), m);
}

using RestoreFn = Status (*)(Archetype*, const model::StateMachine&, const std::string&,
                             arrow::MemoryPool*, MachineManifest);

// Shared body of Read and ReadSegmented. The checks that need only the manifest and config run
// before a store is built, and the layout is compared before the fingerprints, so a caller using
// the wrong entry point gets LayoutMismatchError.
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
  // Entries are matched to the config by position below, so equal counts are needed before
  // indexing m->Machines.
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
    // Position i is also the machine's entity type index, which stored handles refer to. The same
    // machines in another order are therefore refused, not matched by name.
    if (entry.Name != type.Name) {
      return Fail(Sprintf("checkpoint: manifest machine %d is %q, config has %q", i, entry.Name,
                          type.Name));
    }
    // The name becomes part of a file path, so it is checked before any path is joined from it.
    if (auto st = checkSafeFileName(type.Name); !st) return Fail(st.error());
    const std::string file = paths::Join(dir, machineFileName(type.Name));
    if (auto st = restore(store->archetype(model::EntityTypeIdx(static_cast<int64_t>(i))), type, file, mem, entry); !st) {
      return Fail(Errorf("checkpoint: restoring machine %q from %q: %w", type.Name, file, st.error()));
    }
    // Dimension columns hold indices, not text. The registry is built from the sidecar's values in
    // order, so that the indices just restored find their strings again.
    auto values = readDimensionValues(paths::Join(dir, stringsFileName(type.Name)), mem);
    if (!values) {
      return Fail(Errorf("checkpoint: rehydrating dimension table for %q: %w", type.Name,
                         values.error()));
    }
    store->SetDimensionRegistry(model::EntityTypeIdx(static_cast<int64_t>(i)),
                                std::make_shared<model::DimensionRegistry>(
                                    model::DimensionRegistry::FromValues(std::move(*values))));
  }
  // An aliasing shared_ptr: it points at cfg->Catalogs but shares ownership of the whole config,
  // so the catalogs stay alive as long as the store holds them, without a copy.
  store->SetCatalogs(std::shared_ptr<const ArchetypeEntityStore::CatalogMap>(cfg, &cfg->Catalogs));
  return std::unique_ptr<EntityStore>(std::move(store));
}

}  // namespace

// Compares each index with the machine's state count and stops at the first that reaches it: with
// 3 states, 2 passes and 3 fails. The row in the message counts from the start of the span, so for
// a segmented restore it is relative to the segment.
Status checkStateIdx(std::span<const int32_t> stateIdx, const model::StateMachine& machine) {
  const auto n = static_cast<int64_t>(machine.States.size());
  for (size_t r = 0; r < stateIdx.size(); ++r) {
    if (stateIdx[r] >= n) {
      return Fail(Sprintf("checkpoint: machine %q row %d has state_idx %d, only %d states",
                          machine.Name, r, stateIdx[r], n));
    }
  }
  return Ok();
}

// Restores a flat archetype. Decoding goes into separate columns, so a file that fails part way
// leaves the archetype's own columns as they were.
Status restoreArchetypeFile(Archetype* arch, const model::StateMachine& machine,
                            const std::string& path, arrow::MemoryPool* mem, MachineManifest mm) {
  IPCIn in;
  if (auto st = in.Open(path, mem); !st) return st;
  if (in.reader->num_record_batches() != 1) {
    return Fail(Sprintf("expected 1 record, found %d", in.reader->num_record_batches()));
  }
  auto batch = in.reader->OpenRecordBatch(0);
  if (!batch) return Fail(Errorf("reading record: %w", batch.error()));
  // TotalCount is used below as the number of rows to read from every column, so it must agree
  // with the record first.
  if ((*batch)->num_rows() != mm.TotalCount) {
    return Fail(Sprintf("record has %d rows, manifest TotalCount is %d", (*batch)->num_rows(),
                        mm.TotalCount));
  }
  Archetype::FlatColumns cols = arch->NewFlatColumns();
  if (auto st = DecodeIntoFlat(*in.reader->schema(), **batch, mm.TotalCount, machine, cols); !st) return st;
  if (auto st = arch->RestoreFlat(std::move(cols), mm.ActiveCount, mm.TotalCount); !st) return st;
  arch->SetNextID(mm.NextID);
  return Ok();
}

// Adds one sidecar record to values. Columns are found by name, so their order in the file does
// not matter.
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
    // The stored idx must equal the position the value is about to take, counted across records.
    // If earlier records gave 500 values, row 0 here must store 500; a gap, repeat or swap would
    // shift what dimension indices mean.
    const auto want = static_cast<int64_t>(values.size());
    if (idx->Value(r) != want) {
      return Fail(Sprintf("strings sidecar out of order: row %d stores idx %d, want %d", r,
                          idx->Value(r), want));
    }
    values.emplace_back(val->Value(r));
  }
  return Ok();
}

// All records append to the same vector, which is what lets the idx check run on from one to the
// next. A file without records gives an empty list.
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

// Copies one decoded segment into the archetype. The segment must already have storage from
// AllocateSegmentForRestore, because a column whose cell is null is skipped without an error.
Status fillLiveSegment(Archetype* arch, const model::StateMachine& machine, int64_t segment,
                       const archetypeColumns& c) {
  // First row of the segment in archetype numbering. If kSegShift were 4, segment 3 would start at
  // row 48.
  const int64_t first = segment << kSegShift;
  auto copy = [&](auto& column, const auto& values, auto convert) {
    auto* dst = column.Cell(first);
    if (dst == nullptr) return;
    // Capped at the segment size, since dst is only known to be contiguous within its own segment.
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
      if (auto* l = cc.At(first + static_cast<int64_t>(i))) {
        // Replaces whatever the list held, so an empty decoded list also clears the cell.
        l->assign(c.Colls[k][i].data(), c.Colls[k][i].size());
      }
    }
  }
  // Checked before the state column is written, so an index past the machine's states does not get
  // into it.
  if (auto st = checkStateIdx(c.StateIdx, machine); !st) return st;
  copy(arch->stateIdxColumn(), c.StateIdx, same);
  copy(arch->nextWakeColumn(), c.NextWake, same);
  copy(arch->entryTurnColumn(), c.EntryTurn, same);
  // Decoded flags are bytes; any nonzero value becomes true.
  copy(arch->passiveColumn(), c.Passive, [](uint8_t v) { return v != 0; });
  return Ok();
}

// Restores a segmented archetype. The manifest says which segments exist and which were dropped,
// and the file supplies records for the live ones only, in ascending segment order.
Status restoreSegmentedArchetype(Archetype* arch, const model::StateMachine& machine,
                                 const std::string& path, arrow::MemoryPool* mem, MachineManifest mm) {
  // The shift decides which rows belong to a segment. Under another value the records would start
  // and end at different rows, so the file cannot be used.
  if (mm.SegShift != kSegShift) {
    return Fail(Error::Typed(SegShiftMismatchError{machine.Name, kSegShift, mm.SegShift}));
  }
  if (auto st = arch->PrepareSegmentsForRestore(mm.TotalCount); !st) return st;
  IPCIn in;
  if (auto st = in.Open(path, mem); !st) return st;
  const int batches = in.reader->num_record_batches();
  // Next record in the file, advanced only for live segments. For live, dropped, live, segments 0
  // and 2 take records 0 and 1.
  int k = 0;
  for (size_t i = 0; i < mm.Segments.size(); ++i) {
    const SegmentMeta& sm = mm.Segments[i];
    const auto seg = static_cast<int64_t>(i);
    if (sm.Dropped) {
      arch->DropSegment(seg);
      // There are no rows to count passives from, so the manifest's count is kept. The segment is
      // marked frozen whatever sm.Frozen says.
      if (auto st = arch->SetSegmentMetaForRestore(seg, sm.PassiveCount, true); !st) return st;
      continue;
    }
    if (k >= batches) {
      return Fail(Sprintf("checkpoint: machine %q expected a record for live segment %d, file holds only %d records",
                          machine.Name, i, batches));
    }
    auto batch = in.reader->ReadRecordBatch(k);
    if (!batch) return Fail(Errorf("reading segment record %d: %w", k, batch.error()));
    // Every segment is full except possibly the last. If kSegShift were 4 and TotalCount 40,
    // segment 2 would need min(40, 48) - 32 = 8 rows.
    const int64_t want = std::min(mm.TotalCount, (seg + 1) << kSegShift) - (seg << kSegShift);
    if ((*batch)->num_rows() != want) {
      return Fail(Sprintf("checkpoint: machine %q segment %d record has %d rows, want %d",
                          machine.Name, i, (*batch)->num_rows(), want));
    }
    auto cols = decodeArchetypeRecord(batch->get(), machine);
    // The encoded record is let go once decoded, so this reference does not hold it while the
    // segment's storage is allocated.
    batch->reset();
    if (!cols) return Fail(cols.error());
    // Storage only now that the segment's rows are at hand.
    if (auto st = arch->AllocateSegmentForRestore(seg); !st) return st;
    if (auto st = fillLiveSegment(arch, machine, seg, *cols); !st) return st;
    if (auto st = arch->SetSegmentMetaForRestore(seg, sm.PassiveCount, sm.Frozen); !st) return st;
    ++k;
  }
  // Leftover records mean that file and manifest disagree on which segments are live, so records
  // may have gone to the wrong segments.
  if (k < batches) {
    return Fail(Sprintf("checkpoint: machine %q file holds %d segment records but only %d live segments were restored",
                        machine.Name, batches, k));
  }
  // The totals come last, when every segment has its rows or its dropped mark and its passive
  // count.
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
