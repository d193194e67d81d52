/*
 * Writes an entity store to a checkpoint directory in the flat or the segmented layout. Prepare
 * checks the arguments, makes the directory and removes an earlier manifest. WriteAll then writes
 * a data file and a strings sidecar for each machine and collects their counts, and writes the
 * manifest last, so a run that fails before that step leaves none behind. IPCOut carries each file
 * from creation to close: Finish reports errors on the normal path, while its destructor only
 * cleans up after a failure.
 */
#include <unistd.h>

#include "core/engine/store/checkpoint/checkpoint.h"
#include "core/engine/store/checkpoint/internal.h"
#include "core/engine/store/checkpoint/osfile.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/ipc.h"
#include "platform/io/io.h"
#include "platform/paths/paths.h"
#include "platform/text/text.h"

namespace fen::store::checkpoint {

namespace {

// An IPC file being written: the file, its byte writer and the Arrow writer, closed in
// reverse on every way out.
struct IPCOut {
  std::string path;
  int fd = -1;
  std::unique_ptr<io::Writer> out;
  std::unique_ptr<arrow::ipc::FileWriter> writer;
  // Set once Finish has tried to close the writer, so the destructor does not close it a second
  // time.
  bool writer_closed = false;

  // The writer goes first because closing it still writes through out, and out in turn needs the
  // open descriptor. Errors are dropped here, so a successful write has to go through Finish.
  ~IPCOut() {
    if (writer && !writer_closed) (void)writer->Close();
    out.reset();
    if (fd >= 0) ::close(fd);
  }

  Status Open(const std::string& p, const arrow::SchemaPtr& schema) {
    path = p;
    auto f = osfile::Create(path);
    if (!f) return Fail(Errorf("creating %q: %w", path, f.error()));
    // Stored at once, so the destructor closes the descriptor if a later step fails.
    fd = *f;
    out = std::make_unique<io::Writer>(io::Writer::ToFd(fd, 1 << 20));
    auto w = arrow::ipc::FileWriter::Open(out.get(), schema);
    if (!w) return Fail(Errorf("creating arrow writer for %q: %w", path, w.error()));
    writer = std::move(*w);
    return Ok();
  }

  // Closes the three layers in the destructor's order but reports failures of the writer and the
  // descriptor. Call it once, after a successful Open.
  Status Finish() {
    writer_closed = true;
    if (auto st = writer->Close(); !st) {
      return Fail(Errorf("closing arrow writer for %q: %w", path, st.error()));
    }
    out.reset();
    // Ownership is given up before the close. Even if it fails, the destructor will not close the
    // same number again, which might by then belong to another file.
    int f = std::exchange(fd, -1);
    if (auto st = osfile::Close(f, path); !st) return Fail(Errorf("closing %q: %w", path, st.error()));
    return Ok();
  }
};

struct Common {
  std::string dir;
  CheckpointManifest manifest;
};

// Steps shared by both writers before any file is touched, then the directory.
Status Prepare(const ArchetypeEntityStore* store, const model::Config* cfg, const std::string& dir,
               bool segmented) {
  if (store == nullptr) return Fail(NewError("checkpoint: nil store"));
  if (cfg == nullptr) return Fail(NewError("checkpoint: nil config"));
  // Restoring compares this fingerprint with the config's, so a checkpoint without one could not
  // be matched to its config.
  if (cfg->ConfigFingerprint.empty()) {
    return Fail(NewError(
        "checkpoint: config has no fingerprint (ConfigFingerprint empty); cannot write a "
        "scenario-matchable checkpoint"));
  }
  if (!segmented && store->Segmented()) return Fail(ErrSegmentedLayout());
  if (segmented && !store->Segmented()) {
    return Fail(NewError(
        "checkpoint: WriteSegmented requires a segmented store; use Write for a flat store"));
  }
  // All names are checked before the directory is touched, so a bad one does not cost an existing
  // checkpoint its manifest.
  if (auto st = checkFileNames(*cfg); !st) return st;
  if (auto st = osfile::MkdirAll(dir); !st) {
    return Fail(Errorf("checkpoint: creating directory %q: %w", dir, st.error()));
  }
  // An earlier manifest beside new files would make a torn rewrite look complete.
  const std::string manifest = paths::Join(dir, kManifestFile);
  if (auto st = osfile::RemoveIfExists(manifest); !st) {
    return Fail(Errorf("checkpoint: removing the earlier manifest %q: %w", manifest, st.error()));
  }
  return Ok();
}

// Writes the machines in config order. ReadLayout pairs manifest entries with the config by
// position, so this order is part of the format.
Status WriteAll(const ArchetypeEntityStore* store, const model::Config* cfg, const std::string& dir,
                bool segmented) {
  if (auto st = Prepare(store, cfg, dir, segmented); !st) return st;
  CheckpointManifest m;
  m.FormatVersion = kFormatVersion;
  m.ConfigFingerprint = cfg->ConfigFingerprint;
  m.CatalogFingerprints = cfg->CatalogFingerprints;
  m.Layout = segmented ? kLayoutSegmented : kLayoutFlat;
  m.Machines.reserve(cfg->StateMachines.size());
  arrow::MemoryPool* pool = arrow::DefaultMemoryPool();
  for (size_t i = 0; i < cfg->StateMachines.size(); ++i) {
    const std::string& name = cfg->StateMachines[i]->Name;
    const Archetype* a = store->archetype(model::EntityTypeIdx(static_cast<int64_t>(i)));
    if (a == nullptr) {
      return Fail(Sprintf("checkpoint: store has no archetype for machine %d (%q)", i, name));
    }
    MachineManifest mm;
    const std::string file = paths::Join(dir, machineFileName(name));
    if (segmented) {
      auto segs = writeSegmentedArchetypeFile(a, file);
      if (!segs) return Fail(Errorf("checkpoint: writing machine %q: %w", name, segs.error()));
      // The shift and the segment list are recorded only for the segmented layout; restoring needs
      // both to place the records.
      mm.SegShift = kSegShift;
      mm.Segments = std::move(*segs);
    } else if (auto st = writeArchetypeFile(a, pool, file); !st) {
      return Fail(Errorf("checkpoint: writing machine %q: %w", name, st.error()));
    }
    if (auto st = writeStringsFile(a->DimensionValues(), pool, paths::Join(dir, stringsFileName(name)));
        !st) {
      return Fail(Errorf("checkpoint: writing strings sidecar for %q: %w", name, st.error()));
    }
    mm.Name = name;
    mm.ActiveCount = a->ActiveCount();
    // Restoring checks the row counts of the records against this number, so it must describe the
    // same state of the store as the file just written.
    mm.TotalCount = a->TotalCount();
    mm.NextID = a->NextID();
    m.Machines.push_back(std::move(mm));
  }
  // Has to stay the last write: once the manifest exists, the directory reads as a complete
  // checkpoint.
  if (auto st = WriteManifest(dir, m); !st) {
    return Fail(Errorf("checkpoint: writing manifest: %w", st.error()));
  }
  return Ok();
}

}  // namespace

Status writeIPCFile(const std::string& path, arrow::MemoryPool*, const arrow::SchemaPtr& schema,
                    const arrow::RecordBatch& batch) {
  IPCOut f;
  if (auto st = f.Open(path, schema); !st) return st;
  if (auto st = f.writer->WriteRecordBatch(batch); !st) {
    return Fail(Errorf("writing arrow record to %q: %w", path, st.error()));
  }
  // Called explicitly because the destructor would discard an error from closing the file.
  return f.Finish();
}

// The record is built before the file is opened, so a failure to encode does not truncate a file
// already at path.
Status writeArchetypeFile(const Archetype* a, arrow::MemoryPool* pool, const std::string& path) {
  auto batch = buildArchetypeRecord(a, pool);
  if (!batch) return Fail(batch.error());
  return writeIPCFile(path, pool, (*batch)->schema(), **batch);
}

// Writes the dimension strings as one record of idx and value. idx is the position in values, the
// unbroken count from 0 that appendStringsRecord insists on. An empty list still gives a file with
// one record of zero rows.
Status writeStringsFile(const std::vector<std::string>& values, arrow::MemoryPool* pool,
                        const std::string& path) {
  const int64_t n = static_cast<int64_t>(values.size());
  arrow::Int32Builder idx(pool);
  arrow::StringBuilder val(pool);
  idx.Reserve(n);
  val.Reserve(n);
  int64_t bytes = 0;
  // The text is summed up front so the builder can reserve it in one go: "a" and "bcd" need 4
  // bytes.
  for (const auto& v : values) bytes += static_cast<int64_t>(v.size());
  val.ReserveData(bytes);
  for (int64_t i = 0; i < n; ++i) {
    idx.Append(static_cast<int32_t>(i));
    if (auto st = val.Append(values[static_cast<size_t>(i)]); !st) return st;
  }
  auto ia = idx.FinishArray();
  if (!ia) return Fail(ia.error());
  auto va = val.FinishArray();
  if (!va) return Fail(va.error());
  auto batch = arrow::RecordBatch::Make(stringsSchema(), n, {*ia, *va});
  if (!batch) return Fail(batch.error());
  return writeIPCFile(path, pool, stringsSchema(), **batch);
}

// Encodes rows [lo, hi) as one record. The rows must be non-empty and lie within a single segment
// that has storage, because each column is read through one pointer into that segment.
Result<arrow::RecordBatchPtr> buildSegmentRecord(const Archetype& a, const arrow::SchemaPtr& schema,
                                                 int64_t lo, int64_t hi, arrow::MemoryPool* pool) {
  const model::StateMachine& m = a.Machine();
  const int64_t n = hi - lo;
  const int64_t seg = lo >> kSegShift;
  // If kSegShift were 4, [32,40) would pass, while [30,34) would fail because row 33 is in segment
  // 2 and row 30 in segment 1.
  if (lo < 0 || n < 0 || (n > 0 && ((hi - 1) >> kSegShift) != seg) || hi > a.TotalCount()) {
    return Fail(Sprintf("checkpoint: rows [%d,%d) do not lie in one segment of %q", lo, hi, m.Name));
  }
  // Writing reads the archetype only; the mutable accessors are how its segments are reached.
  Archetype& arch = const_cast<Archetype&>(a);
  // Offset of lo inside its segment, zero when the range starts at the segment's first row.
  const int64_t off = lo & kSegMask;
  // Views the column's own storage without copying. It must not be called before the null check
  // below, since it adds off to the segment pointer.
  auto at = [&](auto& column) { return std::span(column.Segment(seg) + off, static_cast<size_t>(n)); };
  std::vector<arrow::ArrayPtr> cols;
  cols.reserve(static_cast<size_t>(schema->num_fields()));
  auto add = [&](Result<arrow::ArrayPtr> r) -> Status {
    if (!r) return Fail(r.error());
    cols.push_back(std::move(*r));
    return Ok();
  };
  // The passive column stands for the others here: if it has no storage for the segment, nothing
  // is read. An empty range passes the check above and is refused here.
  if (n <= 0 || arch.passiveColumn().Segment(seg) == nullptr) {
    return Fail(Sprintf("checkpoint: segment %d of %q has no rows in storage", seg, m.Name));
  }
  // Columns are added in the order DecodeIntoFlat reads them. Arrow columns are matched to the
  // schema by position, so a new column has to go in the same place in both.
  for (int64_t k = 0; k < m.IntCount; ++k) {
    if (auto st = add(buildInt64Column(pool, at(arch.intColumn(model::SlotIdx(k))), n)); !st) return Fail(st.error());
  }
  for (int64_t k = 0; k < m.FloatCount; ++k) {
    if (auto st = add(buildFloat64Column(pool, at(arch.floatColumn(model::SlotIdx(k))), n)); !st) return Fail(st.error());
  }
  for (int64_t k = 0; k < m.DimensionCount; ++k) {
    if (auto st = add(buildDimensionColumn(pool, at(arch.dimensionColumn(model::SlotIdx(k))), n)); !st) {
      return Fail(st.error());
    }
  }
  if (auto st = add(buildInt32Column(pool, at(arch.stateIdxColumn()), n)); !st) return Fail(st.error());
  if (auto st = add(buildInt64Column(pool, at(arch.nextWakeColumn()), n)); !st) return Fail(st.error());
  if (auto st = add(buildInt64Column(pool, at(arch.entryTurnColumn()), n)); !st) return Fail(st.error());
  if (auto st = add(buildBoolColumn(pool, at(arch.passiveColumn()), n)); !st) return Fail(st.error());
  for (size_t k = 0; k < m.ReferenceSlots.size(); ++k) {
    auto refs = at(arch.refColumn(model::ReferenceSlotIdx(static_cast<int64_t>(k))));
    // Handles are checked while still whole, before they are split into two columns. lo is passed
    // along as the archetype row of the first one.
    if (auto st = checkHandles(m.Name, lo, refs); !st) return Fail(st.error());
    auto pair = buildRefColumns(pool, refs, n);
    if (!pair) return Fail(pair.error());
    cols.push_back(std::move(pair->first));
    cols.push_back(std::move(pair->second));
  }
  // Pointers to the lists, not copies. The vector is reused for each slot, and the inner loop
  // overwrites all n entries, so nothing is left from the slot before.
  std::vector<const CollectionColumn::List*> lists(static_cast<size_t>(n));
  for (size_t k = 0; k < m.CollectionSlots.size(); ++k) {
    CollectionColumn& cc = arch.collColumn(model::CollectionSlotIdx(static_cast<int64_t>(k)));
    for (int64_t i = 0; i < n; ++i) {
      lists[static_cast<size_t>(i)] = cc.At(lo + i);
      // A row without a list skips the handle check and goes to the builder as null.
      if (lists[static_cast<size_t>(i)] != nullptr) {
        if (auto st = checkHandles(m.Name, lo + i, *lists[static_cast<size_t>(i)]); !st) {
          return Fail(st.error());
        }
      }
    }
    if (auto st = add(buildCollectionColumn(pool, lists, n)); !st) return Fail(st.error());
  }
  return arrow::RecordBatch::Make(schema, n, std::move(cols));
}

// Writes one record per live segment and returns metadata for all segments, dropped ones included.
// The metadata is indexed by segment and the file by live segment, and restoreSegmentedArchetype
// uses the dropped flag to line them up.
Result<std::vector<SegmentMeta>> writeSegmentedArchetypeFile(const Archetype* a,
                                                             const std::string& path) {
  if (a == nullptr) return Fail(NewError("checkpoint: nil archetype"));
  if (!a->Segmented()) {
    return Fail(NewError("checkpoint: writeSegmentedArchetypeFile called on a flat archetype"));
  }
  arrow::MemoryPool* pool = arrow::DefaultMemoryPool();
  auto schema = schemaForMachine(a->Machine());
  IPCOut f;
  if (auto st = f.Open(path, schema); !st) return Fail(st.error());
  std::vector<SegmentMeta> metas;
  metas.reserve(static_cast<size_t>(a->SegmentCount()));
  const std::string& name = a->Machine().Name;
  for (int64_t i = 0; i < a->SegmentCount(); ++i) {
    SegMeta sm = a->SegmentMetaForCheckpoint(i);
    // Added before the dropped test, so that the position in metas stays equal to the segment
    // number.
    metas.push_back(SegmentMeta{sm.passiveCount, sm.frozen, sm.dropped});
    if (sm.dropped) continue;
    const int64_t lo = i << kSegShift;
    // The last segment may be partly filled, so its end is cut at TotalCount. If kSegShift were 4
    // and TotalCount 40, segment 2 would cover rows 32 to 39.
    const int64_t hi = std::min(a->TotalCount(), (i + 1) << kSegShift);
    auto batch = buildSegmentRecord(*a, schema, lo, hi, pool);
    if (!batch) return Fail(Errorf("checkpoint: encoding segment %d of %q: %w", i, name, batch.error()));
    if (auto st = f.writer->WriteRecordBatch(**batch); !st) {
      return Fail(Errorf("checkpoint: writing segment %d of %q to %q: %w", i, name, path, st.error()));
    }
  }
  // The metadata is returned only after the file has closed without error, so the manifest does
  // not describe an unfinished file.
  if (auto st = f.Finish(); !st) return Fail(st.error());
  return metas;
}

// Accepts flat stores only; Prepare refuses a segmented one before touching the directory.
Status Write(const ArchetypeEntityStore* store, const model::Config* cfg, const std::string& dir) {
  return WriteAll(store, cfg, dir, false);
}

// The counterpart for segmented stores; a flat store is refused in the same way.
Status WriteSegmented(const ArchetypeEntityStore* store, const model::Config* cfg,
                      const std::string& dir) {
  return WriteAll(store, cfg, dir, true);
}

}  // namespace fen::store::checkpoint
