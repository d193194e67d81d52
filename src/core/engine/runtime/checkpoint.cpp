/*
 * Saves a running experiment to a checkpoint directory and rebuilds it from one. Writing goes
 * store first, then the retired Parquet files of a segmented store, then the scheduling state as
 * JSON. Reading takes the manifest, the store, the carried files and the scheduling state in that
 * order, fills the clocks and future queues, derives the wake heaps or worklists from the rows,
 * and checks every handle before the experiment is handed out. The JSON structs sit between the
 * live types and the text, so encoding and decoding never touch live objects. Failures travel
 * upward as wrapped errors, each layer adding the path or the step.
 */
#include "core/engine/runtime/checkpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <typeinfo>
#include <utility>

#include "core/engine/compile/load/build.h"
#include "core/engine/compile/plan/plan.h"
#include "core/engine/store/checkpoint/checkpoint.h"
#include "core/engine/store/checkpoint/osfile.h"
#include "platform/files/files.h"
#include "platform/json/fields.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/text/text.h"

namespace fen::runtime {

namespace osfile = store::checkpoint::osfile;
using namespace checkpoint_internal;

std::string SchedulingFormatMismatchError::Error() const {
  return Sprintf("scheduling state format version %d is not supported by this reader (want %d)",
                 Got, Want);
}

// A RowCount below zero is the mark checkHandle sets when the type has no archetype, so the
// message then speaks of the machine index and not of the row.
std::string RestoredHandleRangeError::Error() const {
  if (RowCount < 0) {
    return Sprintf("%s has machine_idx %d, store has only %d machines", Source,
                   Handle.MachineIdx.value(), MachineCount);
  }
  return Sprintf("%s has row %d on machine_idx %d, which has only %d rows", Source, Handle.Row,
                 Handle.MachineIdx.value(), RowCount);
}

std::string PartitionIdentityMismatchError::Error() const {
  return Sprintf("partition slot %d has persisted id %d, plan id %d", Index, Got, Want);
}

namespace {

// Takes the errno value as an argument, so a caller can save it before a later call such as close
// overwrites it.
Error sysErr(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, files::ErrnoText(err));
}

// --- encoding ---

void writeHandle(json::Writer& w, const handleJSON& h) {
  w.BeginObject();
  w.Key("machine_idx").Int(h.MachineIdx);
  w.Key("row").Int(h.Row);
  w.EndObject();
}

// Writes the message object in any case, with the fields as they stand in e. A null payload and an
// empty one are different texts, null and [], and decodeMessage keeps them apart.
void writeEnvelope(json::Writer& w, const envelopeJSON& e) {
  w.BeginObject();
  w.Key("recipient");
  writeHandle(w, e.Recipient);
  w.Key("depth").Int(e.Depth);
  w.Key("when").Int(e.When);
  w.Key("message").BeginObject();
  w.Key("id").Int(e.Message.ID);
  w.Key("name_idx").Int(e.Message.NameIdx);
  w.Key("sender");
  writeHandle(w, e.Message.Sender);
  w.Key("payload");
  if (e.Message.PayloadNull) {
    w.Null();
  } else {
    w.BeginArray();
    for (const payloadValueJSON& v : e.Message.Payload) {
      w.BeginObject();
      w.Key("kind").Int(v.Kind);
      w.Key("taxonomy").Int(v.Taxonomy);
      w.Key("i").Int(v.I);
      w.Key("f").Float(v.F);
      w.Key("d").Uint(v.D);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
}

// --- decoding: Go's rules (unknown keys ignored, null leaves the field, a wrong type fails) ---

#define FEN_TRY(expr)            \
  if (auto _st = (expr); !_st) { \
    return Fail(_st.error());    \
  }

// Overwrites only the fields it finds, so a missing key or a null leaves h as the caller set it
// up. The field argument names the place in the error for a wrong kind. No range is checked here;
// that waits for validateRestoredCheckpoint, which has the store at hand.
Status decodeHandle(const json::Value& v, std::string_view field, handleJSON& h) {
  if (v.IsNull()) return Ok();
  FEN_TRY(json::WantKind(v, json::Value::Kind::kObject, field, "runtime.handleJSON"));
  for (const auto& [k, x] : v.members) {
    if (k == "machine_idx") {
      FEN_TRY(json::GetInt(x, "handleJSON.machine_idx", h.MachineIdx));
    } else if (k == "row") {
      FEN_TRY(json::GetInt(x, "handleJSON.row", h.Row));
    }
  }
  return Ok();
}

Status decodePayloadValue(const json::Value& v, payloadValueJSON& p) {
  if (v.IsNull()) return Ok();
  FEN_TRY(json::WantKind(v, json::Value::Kind::kObject, "messageJSON.payload",
                   "runtime.payloadValueJSON"));
  for (const auto& [k, x] : v.members) {
    if (k == "kind") {
      FEN_TRY(json::GetInt(x, "payloadValueJSON.kind", p.Kind));
    } else if (k == "taxonomy") {
      FEN_TRY(json::GetInt(x, "payloadValueJSON.taxonomy", p.Taxonomy));
    } else if (k == "i") {
      FEN_TRY(json::GetInt(x, "payloadValueJSON.i", p.I));
    } else if (k == "f") {
      FEN_TRY(json::GetFloat(x, "payloadValueJSON.f", p.F));
    } else if (k == "d") {
      FEN_TRY(json::GetUint(x, "payloadValueJSON.d", p.D));
    }
  }
  return Ok();
}

Status decodeMessage(const json::Value& v, messageJSON& m) {
  if (v.IsNull()) return Ok();
  FEN_TRY(json::WantKind(v, json::Value::Kind::kObject, "envelopeJSON.message", "runtime.messageJSON"));
  for (const auto& [k, x] : v.members) {
    if (k == "id") {
      FEN_TRY(json::GetInt(x, "messageJSON.id", m.ID));
    } else if (k == "name_idx") {
      FEN_TRY(json::GetInt(x, "messageJSON.name_idx", m.NameIdx));
    } else if (k == "sender") {
      FEN_TRY(decodeHandle(x, "messageJSON.sender", m.Sender));
    } else if (k == "payload") {
      // A null payload skips the line that clears PayloadNull, while an empty array reaches it and
      // yields a present payload of length zero.
      if (x.IsNull()) continue;
      FEN_TRY(json::WantKind(x, json::Value::Kind::kArray, "messageJSON.payload",
                       "[]runtime.payloadValueJSON"));
      m.PayloadNull = false;
      // Sizes the list before decoding, so a null element keeps its place as a default value and
      // later elements do not shift.
      m.Payload.assign(x.items.size(), payloadValueJSON{});
      for (size_t i = 0; i < x.items.size(); i++) {
        FEN_TRY(decodePayloadValue(x.items[i], m.Payload[i]));
      }
    }
  }
  return Ok();
}

// Same scheme as decodeHandle, one level up: the nested recipient and message are decoded in
// place, and the first failure ends the whole envelope, leaving e partly filled. Callers drop the
// state on failure.
Status decodeEnvelope(const json::Value& v, envelopeJSON& e) {
  if (v.IsNull()) return Ok();
  FEN_TRY(json::WantKind(v, json::Value::Kind::kObject, "partitionState.future_queue",
                   "runtime.envelopeJSON"));
  for (const auto& [k, x] : v.members) {
    if (k == "recipient") {
      FEN_TRY(decodeHandle(x, "envelopeJSON.recipient", e.Recipient));
    } else if (k == "depth") {
      FEN_TRY(json::GetInt(x, "envelopeJSON.depth", e.Depth));
    } else if (k == "when") {
      FEN_TRY(json::GetInt(x, "envelopeJSON.when", e.When));
    } else if (k == "message") {
      FEN_TRY(decodeMessage(x, e.Message));
    }
  }
  return Ok();
}

Status decodePartition(const json::Value& v, partitionState& p) {
  if (v.IsNull()) return Ok();
  FEN_TRY(json::WantKind(v, json::Value::Kind::kObject, "schedulingState.partitions",
                   "runtime.partitionState"));
  for (const auto& [k, x] : v.members) {
    if (k == "id") {
      FEN_TRY(json::GetInt(x, "partitionState.id", p.ID));
    } else if (k == "turn") {
      FEN_TRY(json::GetInt(x, "partitionState.turn", p.Turn));
    } else if (k == "loops") {
      FEN_TRY(json::GetInt(x, "partitionState.loops", p.Loops));
    } else if (k == "future_queue") {
      if (x.IsNull()) continue;
      FEN_TRY(json::WantKind(x, json::Value::Kind::kArray, "partitionState.future_queue",
                       "[]runtime.envelopeJSON"));
      // The queue gets its full length first, so a null entry becomes a default envelope and is
      // still counted. The entries keep the order of the file.
      p.FutureQueue.assign(x.items.size(), envelopeJSON{});
      for (size_t i = 0; i < x.items.size(); i++) {
        FEN_TRY(decodeEnvelope(x.items[i], p.FutureQueue[i]));
      }
    }
  }
  return Ok();
}

#undef FEN_TRY

// --- files ---

Status writeSchedulingFile(const std::string& dir, const schedulingState& s) {
  if (Status st = osfile::MkdirAll(dir); !st) {
    return Fail(Errorf("creating checkpoint directory %q: %w", dir, st.error()));
  }
  // The whole text is built in memory before the file is opened, so a failed encoding leaves no
  // partial file.
  auto text = encodeSchedulingState(s);
  if (!text) return Fail(Errorf("marshaling scheduling state: %w", text.error()));
  const std::string path = paths::Join(dir, kSchedulingFile);
  if (Status st = osfile::WriteFile(path, *text, 0644); !st) {
    return Fail(Errorf("writing scheduling state %q: %w", path, st.error()));
  }
  return Ok();
}

Result<schedulingState> readSchedulingFile(const std::string& dir) {
  const std::string path = paths::Join(dir, kSchedulingFile);
  // Only a regular file is accepted.
  auto text = files::ReadFile(path, files::ReadOptions{.max_bytes = 0, .regular_only = true});
  if (!text) return Fail(Errorf("reading scheduling state %q: %w", path, text.error()));
  auto s = decodeSchedulingState(*text);
  if (!s) return Fail(Errorf("decoding scheduling state %q: %w", path, s.error()));
  // The version must be equal, so older and newer formats are both refused. The decoder does not
  // report a missing format_version; the field then keeps its default and is judged here like a
  // written one. The typed error stays inside the wrapping, so callers can tell this case from a
  // damaged file.
  if (s->FormatVersion != kSchedulingFormatVersion) {
    return Fail(Errorf(
        "invalid scheduling state %q: %w", path,
        Error::Typed(SchedulingFormatMismatchError{kSchedulingFormatVersion, s->FormatVersion})));
  }
  return s;
}

// Copies src to dst (created or truncated, 0666) in fixed buffers.
Status copyFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Errorf("opening %q: %w", src, sysErr("open", src, errno)));
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Closing the source may change errno, so it is saved first for the message.
    const int e = errno;
    ::close(in);
    return Fail(Errorf("creating %q: %w", dst, sysErr("open", dst, e)));
  }
  // Holds the first failure only. From here on nothing returns early, so both descriptors are
  // closed on every path.
  Error err;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      // A read broken off by a signal has transferred nothing and is simply tried again.
      if (errno == EINTR) continue;
      err = Errorf("copying %q to %q: %w", src, dst, sysErr("read", src, errno));
      break;
    }
    if (n == 0) break;
    size_t done = 0;
    // A write may take fewer bytes than asked. If a read gave 1048576 bytes and the first write
    // took 400000, the next one starts at offset 400000 with 648576 bytes left.
    while (done < static_cast<size_t>(n)) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = Errorf("copying %q to %q: %w", src, dst, sysErr("write", dst, errno));
        break;
      }
      done += static_cast<size_t>(w);
    }
    // The break after a failed write leaves only the inner loop; this one ends the copy.
    if (err) break;
  }
  // The result of closing the output counts, because some file systems report a failed write only
  // then. An earlier error is kept in preference to this one.
  if (::close(out) != 0 && !err) err = Errorf("closing %q: %w", dst, sysErr("close", dst, errno));
  if (::close(in) != 0 && !err) err = Errorf("closing %q: %w", src, sysErr("close", src, errno));
  if (err) return Fail(err);
  return Ok();
}

// Copies the carried and the freshly flushed retired files into dir/retired, each under its
// base name, in byte order of the names. No directory when there is nothing to copy.
Status writeRetiredParquet(const Experiment& e, const std::string& dir) {
  // The map does two jobs: it finds names used twice, and its key order makes the copy order
  // independent of the order in which files were recorded.
  std::map<std::string, std::string> byBase;
  for (const std::string& p : e.carriedRetiredPaths) byBase[paths::Base(p)] = p;
  for (const std::string& p : e.flushHistory) {
    const std::string base = paths::Base(p);
    // All sources land in one directory, so only the base name tells them apart. Carried
    // old/retired/a.parquet and fresh out/a.parquet would both become a.parquet, and the second
    // copy would replace the first. The check runs over the full list before any directory is made
    // or file copied.
    if (auto it = byBase.find(base); it != byBase.end()) {
      return Fail(Errorf(
          "retired Parquet base-name collision %q between carried history %q and fresh flush "
          "%q: carried and freshly-flushed retired files must be disjoint (the turn-token flush "
          "prefix should guarantee this)",
          base, it->second, p));
    }
    byBase.emplace(base, p);
  }
  if (byBase.empty()) return Ok();
  const std::string retired = paths::Join(dir, kRetiredDir);
  if (Status st = osfile::MkdirAll(retired); !st) {
    return Fail(Errorf("creating retired directory %q: %w", retired, st.error()));
  }
  for (const auto& [base, src] : byBase) {
    if (Status st = copyFile(src, paths::Join(retired, base)); !st) {
      return Fail(Errorf("copying retired Parquet %q: %w", base, st.error()));
    }
  }
  return Ok();
}

// The files (not directories) directly in dir/retired, full paths in byte order; empty when
// there is no such directory.
Result<std::vector<std::string>> readRetiredParquet(const std::string& dir) {
  const std::string retired = paths::Join(dir, kRetiredDir);
  std::vector<std::string> out;
  DIR* d = ::opendir(retired.c_str());
  if (d == nullptr) {
    // An absent directory is the normal result of writeRetiredParquet with nothing to copy, so it
    // is not an error.
    if (errno == ENOENT) return out;
    return Fail(Errorf("reading retired directory %q: %w", retired,
                       sysErr("open", retired, errno)));
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Without this reset an old errno value would look like a read failure.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) {
        const int e = errno;
        ::closedir(d);
        return Fail(Errorf("reading retired directory %q: %w", retired,
                           sysErr("readdirent", retired, e)));
      }
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = paths::Join(retired, name);
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory is listed like a file. An
    // entry whose lstat fails is also kept, which leaves the failure to whoever opens it.
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    out.push_back(full);
  }
  ::closedir(d);
  // readdir promises no order, so sorting makes the result the same on each restore.
  std::sort(out.begin(), out.end());
  return out;
}

// --- restore checks ---

// Whether h names a row of the store; the typed error otherwise.
Status checkHandle(const store::ArchetypeEntityStore& s, int64_t machineCount, EntityHandle h,
                   const std::string& source) {
  const store::Archetype* a = s.archetype(h.MachineIdx);
  // The -1 stands for a missing archetype and selects the machine_idx wording in
  // RestoredHandleRangeError.
  if (a == nullptr) {
    return Fail(Error::Typed(RestoredHandleRangeError{source, h, machineCount, -1}));
  }
  // Valid rows are 0 to TotalCount - 1: with 5 rows, row 4 passes and row 5 fails. The bound is
  // the total and not the active count, so a handle to a row that is not yet active is accepted.
  if (h.Row < 0 || h.Row >= a->TotalCount()) {
    return Fail(Error::Typed(RestoredHandleRangeError{source, h, machineCount, a->TotalCount()}));
  }
  return Ok();
}

// Every reference and collection child of the archetype names a row of the store (an unset
// handle, type index below 0, passes). Dropped segments are not read. rowsOf: each type's
// row count, -1 for a type without an archetype.
Status checkArchetypeReferences(const store::ArchetypeEntityStore& s, int64_t machineCount,
                                const std::vector<int64_t>& rowsOf, store::Archetype& a,
                                const std::string& name) {
  const model::StateMachine& m = a.Machine();
  const int64_t refSlots = static_cast<int64_t>(m.ReferenceSlots.size());
  const int64_t collSlots = static_cast<int64_t>(m.CollectionSlots.size());
  // The cheap test for the common case, using only the row counts gathered beforehand. checkHandle
  // and its formatted source text are reached only for a handle that fails here, so a large store
  // does not pay for one string per reference.
  auto named = [&](EntityHandle h) {
    const int64_t t = h.MachineIdx.value();
    if (t < 0) return true;
    if (t >= machineCount) return false;
    const int64_t n = rowsOf[static_cast<size_t>(t)];
    return h.Row >= 0 && h.Row < n;  // n is -1 without an archetype
  };
  // The rows [lo, hi) of one segment (or of the flat layout): the cells of a run are
  // contiguous.
  auto rows = [&](int64_t lo, int64_t hi) -> Status {
    for (int64_t slot = 0; slot < refSlots; slot++) {
      const EntityHandle* refs = a.refColumn(model::ReferenceSlotIdx(slot)).Cell(lo);
      // A column with no cell for this run holds nothing to check.
      if (refs == nullptr) continue;
      for (int64_t i = 0; i < hi - lo; i++) {
        if (named(refs[i])) continue;
        if (Status st =
                checkHandle(s, machineCount, refs[i],
                            Sprintf("machine %q row %d reference slot %d", name, lo + i, slot));
            !st) {
          return st;
        }
      }
    }
    for (int64_t slot = 0; slot < collSlots; slot++) {
      const store::CollectionColumn::List* lists =
          a.collColumn(model::CollectionSlotIdx(slot)).At(lo);
      if (lists == nullptr) continue;
      for (int64_t i = 0; i < hi - lo; i++) {
        const store::CollectionColumn::List& list = lists[i];
        for (size_t c = 0; c < list.size(); c++) {
          if (named(list[c])) continue;
          if (Status st = checkHandle(s, machineCount, list[c],
                                      Sprintf("machine %q row %d collection slot %d child %d", name,
                                              lo + i, slot, static_cast<int64_t>(c)));
              !st) {
            return st;
          }
        }
      }
    }
    return Ok();
  };
  const int64_t total = a.TotalCount();
  // A flat archetype is one run over all rows. The guard keeps an empty one from asking its
  // columns for cell 0.
  if (!a.Segmented()) return total > 0 ? rows(0, total) : Ok();
  for (int64_t seg = 0; seg < a.SegmentCount(); seg++) {
    if (a.SegmentDropped(seg)) continue;
    // Segment seg starts at row seg * kSegSize, and the last run is cut at the total. With a total
    // of 2 * kSegSize + 3, segment 2 is checked for its 3 rows only, and a segment 3 would end the
    // loop.
    const int64_t lo = seg * store::kSegSize;
    if (lo >= total) break;
    if (Status st = rows(lo, std::min(lo + store::kSegSize, total)); !st) return st;
  }
  return Ok();
}

// Checks partition ids first, then the future queues, then the references held in the store, and
// returns the first problem found. It reads the queues already rebuilt in e, while state serves
// only for the ids. The caller must have made sure that state and e have the same number of
// partitions, since both are indexed with the same i.
Status validateRestoredCheckpoint(const Experiment& e, const store::ArchetypeEntityStore& s,
                                  const schedulingState& state) {
  const int64_t machineCount = static_cast<int64_t>(e.Config->StateMachines.size());
  for (size_t i = 0; i < e.partitions.size(); i++) {
    // Slots are matched by position, so equal counts are not enough: a changed plan could give
    // slot 0 another partition's turn and queue.
    const int64_t want = e.partitions[i]->id;
    const int64_t got = state.Partitions[i].ID;
    if (want != got) {
      return Fail(
          Error::Typed(PartitionIdentityMismatchError{static_cast<int64_t>(i), want, got}));
    }
  }
  const int64_t names = static_cast<int64_t>(e.Config->MessageNames.size());
  // One byte per type, refilled for each partition, so the membership test for each envelope is a
  // lookup and not a search through p.machines.
  std::vector<uint8_t> member(static_cast<size_t>(machineCount), 0);
  for (const auto& pp : e.partitions) {
    const partitionRuntime& p = *pp;
    std::fill(member.begin(), member.end(), 0);
    for (model::EntityTypeIdx t : p.machines) {
      if (t.value() >= 0 && t.value() < machineCount) member[t.pos()] = 1;
    }
    // Tests the bounds before indexing, since the machine index comes from the file.
    auto inPartition = [&](EntityHandle h) {
      return h.MachineIdx.value() >= 0 && h.MachineIdx.value() < machineCount &&
             member[h.MachineIdx.pos()] != 0;
    };
    const std::vector<Envelope>& items = p.futureQueue->items;
    for (size_t k = 0; k < items.size(); k++) {
      const Envelope& env = items[k];
      const int64_t pos = static_cast<int64_t>(k);
      // Existence is checked before membership in the partition, so a handle that names no row
      // gives the typed RestoredHandleRangeError and not the plain text about a foreign partition.
      if (Status st = checkHandle(
              s, machineCount, env.Recipient,
              Sprintf("partition %d future-queue envelope %d recipient", p.id, pos));
          !st) {
        return st;
      }
      if (env.Msg != nullptr) {
        if (Status st =
                checkHandle(s, machineCount, env.Msg->Sender,
                            Sprintf("partition %d future-queue envelope %d sender", p.id, pos));
            !st) {
          return st;
        }
      }
      // Delivery runs on this partition's thread: a recipient or sender of another
      // partition would have its rows touched from two threads.
      if (!inPartition(env.Recipient)) {
        return Fail(Sprintf(
            "partition %d future-queue envelope %d recipient machine_idx %d is not in that "
            "partition",
            p.id, pos, env.Recipient.MachineIdx.value()));
      }
      if (env.Msg != nullptr) {
        if (!inPartition(env.Msg->Sender)) {
          return Fail(Sprintf(
              "partition %d future-queue envelope %d sender machine_idx %d is not in that "
              "partition",
              p.id, pos, env.Msg->Sender.MachineIdx.value()));
        }
        // Delivery and logging index the message names with it.
        const int64_t nameIdx = env.Msg->NameIdx.value();
        // With 4 message names the indexes 0 to 3 pass; 4 and -1 are refused.
        if (nameIdx < 0 || nameIdx >= names) {
          return Fail(Sprintf(
              "partition %d future-queue envelope %d has name_idx %d, scenario has %d message "
              "names",
              p.id, pos, nameIdx, names));
        }
      }
    }
  }
  // Gathered once for all types, because a reference may point to any other type. The -1 makes
  // every row of a type without an archetype fail the test h.Row < n.
  std::vector<int64_t> rowsOf(static_cast<size_t>(machineCount), -1);
  for (int64_t t = 0; t < machineCount; t++) {
    if (const store::Archetype* a = s.archetype(model::EntityTypeIdx(t))) {
      rowsOf[static_cast<size_t>(t)] = a->TotalCount();
    }
  }
  for (int64_t t = 0; t < machineCount; t++) {
    store::Archetype* a = s.archetype(model::EntityTypeIdx(t));
    if (a == nullptr) continue;
    if (Status st = checkArchetypeReferences(s, machineCount, rowsOf, *a,
                                             e.Config->StateMachines[static_cast<size_t>(t)]->Name);
        !st) {
      return st;
    }
  }
  return Ok();
}

// Calls f(lo, hi, passive) for each run [lo, hi) of a's active rows that lies in one live
// segment (the whole active range of a flat archetype), in row order, with passive pointing
// at the run's passive flags: restore loops read the flags as plain bytes, not row by row
// through the segment tables.
template <class F>
void forEachLiveRun(store::Archetype& a, F&& f) {
  const int64_t active = a.ActiveCount();
  store::Column<bool>& passive = a.passiveColumn();
  if (!a.Segmented()) {
    if (active > 0) f(int64_t{0}, active, passive.Cell(0));
    return;
  }
  for (int64_t lo = 0; lo < active; lo += store::kSegSize) {
    // lo is always the first row of a segment, so asking about this one row answers for the whole
    // run.
    if (a.RowDropped(lo)) continue;
    const bool* flags = passive.Cell(lo);
    if (flags == nullptr) continue;
    // The last run ends at the active count, which may lie inside a segment. flags[0] belongs to
    // row lo, so callers must index it with the row minus lo.
    f(lo, std::min(lo + store::kSegSize, active), flags);
  }
}

// The active rows of a that are neither passive nor retired: what a worklist or a wake heap
// of a restored partition holds at most.
int64_t steppableRows(store::Archetype& a) {
  // The sum covers live segments only, because forEachLiveRun leaves out the dropped ones.
  int64_t n = 0;
  forEachLiveRun(a, [&](int64_t lo, int64_t hi, const bool* passive) {
    for (int64_t i = 0; i < hi - lo; i++) n += passive[i] ? 0 : 1;
  });
  return n;
}

// The wakes of a restored heap, when they fall into few distinct turns: how many entries
// wake at each turn from first on. A heap array in order of wake is a heap already, and
// filling it by these counts costs less than arranging it afterwards.
struct wakeBuckets {
  // Bounds the size of count at 4096 turns, whatever the wakes are: first to first + 4095 are
  // accepted, and first + 4096 gives up.
  static constexpr int64_t kMax = int64_t{1} << 12;
  int64_t first = 0;
  std::vector<int64_t> count;  // entries waking at first + i; then each turn's next slot
  // Once false, the counts are incomplete and must not be used; restoreWakeHeap then fills the
  // heap without them.
  bool ok = true;

  // wake: a healed wake, so not below first.
  void Add(int64_t wake) {
    if (!ok) return;
    // The subtraction is unsigned, so a wide distance cannot overflow a signed value. A wake below
    // first would wrap to a huge index and be refused by the next test.
    const uint64_t i = static_cast<uint64_t>(wake) - static_cast<uint64_t>(first);
    if (i >= static_cast<uint64_t>(kMax)) {
      ok = false;
      return;
    }
    // Grows only as far as the latest wake seen, so a heap whose wakes are all near needs just a
    // few counters.
    if (i >= count.size()) count.resize(static_cast<size_t>(i) + 1, 0);
    count[static_cast<size_t>(i)]++;
  }
  size_t Index(int64_t wake) const {
    return static_cast<size_t>(static_cast<uint64_t>(wake) - static_cast<uint64_t>(first));
  }
  // Turns the counts into each turn's first slot of the array.
  void Offsets() {
    int64_t at = 0;
    // Each counter is swapped for the running sum before its old value is added. Counts {2, 0, 3}
    // become {0, 2, 2}: turn first fills slots 0 and 1, and turn first + 2 fills slots 2 to 4.
    for (int64_t& c : count) at += std::exchange(c, at);
  }
};

// The wake a restored row is scheduled at: a wake not after the partition's turn is healed
// to turn + 1 (the clock's own bound below forever).
int64_t healedWake(int64_t wake, int64_t turn) {
  // At turn 10 a wake of 12 stays, while 7 and 10 both become 11. Near the end of the range the
  // result is held at kForever - 1, because kForever itself means no wake and the row would drop
  // out of the heap.
  if (wake > turn) return wake;
  return turn < kForever - 1 ? turn + 1 : kForever - 1;
}

// Fills p's wake heap with every active, non-passive, undropped row of its stepped types
// whose wake is finite; a wake not after p's turn is healed to turn + 1 (written back) with
// one warning per row. Reserves the heap once. When the wakes span few turns the array is
// filled in wake order (rows of one turn in type, then row order), else in row order and
// then arranged into a heap.
void restoreWakeHeap(Experiment& e, partitionRuntime& p) {
  wakeHeap* heap = dynamic_cast<wakeHeap*>(p.wakeQ.get());
  // Any other kind of wake queue is left as it is.
  if (heap == nullptr) return;
  const int64_t turn = p.turn;
  // Calls f(a, type, row, wake) for each active, non-passive, undropped row, wake as the
  // row holds it.
  auto forEachSteppable = [&](auto&& f) {
    for (model::EntityTypeIdx m : p.stepMachines) {
      store::Archetype* a = e.Store->archetype(m);
      if (a == nullptr) continue;
      // With a snapshot present the raw column is not read directly; each wake then goes through
      // readNextWake. The same path serves a run whose cells are missing.
      const bool direct = !a->HasSnapshot();
      store::Column<int64_t>& wakes = a->nextWakeColumn();
      forEachLiveRun(*a, [&](int64_t lo, int64_t hi, const bool* passive) {
        const int64_t* w = direct ? wakes.Cell(lo) : nullptr;
        for (int64_t i = 0; i < hi - lo; i++) {
          if (!passive[i]) f(*a, m, lo + i, w != nullptr ? w[i] : a->readNextWake(lo + i));
        }
      });
    }
  };
  int64_t rows = 0, n = 0;  // steppable rows; those with a finite wake
  wakeBuckets buckets;
  // The healed value of any late wake, and so the smallest wake the buckets can receive.
  buckets.first = turn < kForever - 1 ? turn + 1 : kForever - 1;
  // The first pass only counts. It uses healedWake and not heal, so no row is changed and the
  // warning appears once per row, in the second pass.
  forEachSteppable([&](store::Archetype&, model::EntityTypeIdx, int64_t, int64_t wake) {
    rows++;
    if (wake == kForever) return;
    n++;
    buckets.Add(healedWake(wake, turn));
  });
  heap->Clear();
  // Rows without a finite wake are counted in as well, so the capacity is at least n and neither
  // way of filling has to reallocate.
  heap->items.reserve(static_cast<size_t>(rows));
  auto heal = [&](store::Archetype& a, int64_t r, int64_t wake) {
    if (wake > turn) return wake;
    log::Warn(
        "restored active row holds a non-future wake (cannot exist at a D7-validated "
        "boundary); healing to next turn",
        "context", "scheduling", "machine", a.Machine().Name, "row", r, "wake", wake, "turn", turn);
    const int64_t healed = healedWake(wake, turn);
    // The healed wake goes back into the row too, so the row and its heap entry agree.
    a.nextWakeColumn().Set(r, healed);
    return healed;
  };
  // The second pass must meet the same rows with the same wakes as the first, since the slots were
  // handed out from those counts. That holds because heal changes a row only after its wake was
  // read, and each row is visited once per pass.
  if (buckets.ok && n > 0) {
    buckets.Offsets();
    heap->items.resize(static_cast<size_t>(n));
    forEachSteppable([&](store::Archetype& a, model::EntityTypeIdx m, int64_t r, int64_t wake) {
      if (wake == kForever) return;
      const int64_t when = heal(a, r, wake);
      int64_t& slot = buckets.count[buckets.Index(when)];
      // Takes the turn's next free slot and moves it on. At turn 10, rows 0 to 3 with wakes 12,
      // 11, 7, 12 heal to 12, 11, 11, 12; the offsets are 0 for turn 11 and 2 for turn 12, so the
      // rows land in slots 2, 0, 1, 3.
      heap->items[static_cast<size_t>(slot++)] = wakeEntry{EntityHandle{m, r}, when};
    });
  } else {
    forEachSteppable([&](store::Archetype& a, model::EntityTypeIdx m, int64_t r, int64_t wake) {
      if (wake == kForever) return;
      heap->items.push_back(wakeEntry{EntityHandle{m, r}, heal(a, r, wake)});
    });
  }
  // The entries pushed in row order become a heap only here; the bucket path arrives already in
  // order of wake.
  heap->Heapify();
}

// The tick clock's worklist: every active, non-passive, undropped row of p's stepped types,
// in type then row order, reserved once; each type counts as enrolled up to its active count.
void restoreWorklist(Experiment& e, partitionRuntime& p) {
  int64_t n = 0;
  bool fits = true;
  for (model::EntityTypeIdx m : p.stepMachines) {
    store::Archetype* a = e.Store->archetype(m);
    if (a == nullptr) continue;
    n += steppableRows(*a);
    // Rows only grow within a type: the last active row fitting a worklist entry is enough.
    if (a->ActiveCount() > 0 && !entitySnap::Fits(EntityHandle{m, a->ActiveCount() - 1})) {
      fits = false;
    }
  }
  // Adds to the present size, because entries already in the list are kept.
  p.snaps.reserve(p.snaps.size() + static_cast<size_t>(n));
  if (!fits) {
    e.enrolNewlyActive(p);  // stops on the entry that does not fit
    return;
  }
  for (size_t i = 0; i < p.stepMachines.size(); i++) {
    const model::EntityTypeIdx m = p.stepMachines[i];
    store::Archetype* a = e.Store->archetype(m);
    if (a == nullptr) continue;
    forEachLiveRun(*a, [&](int64_t lo, int64_t hi, const bool* passive) {
      // Starts after the rows already enrolled, so none is listed twice. With 100 enrolled, a run
      // that ends at or before row 100 adds nothing, and one that spans it adds rows from 100 on.
      for (int64_t r = std::max(lo, p.enrolled[i]); r < hi; r++) {
        if (!passive[r - lo]) p.snaps.push_back(entitySnap::Of(EntityHandle{m, r}));
      }
    });
    // enrolled runs parallel to stepMachines and never goes back. It counts passive rows as well,
    // so they are passed over from now on just like the listed ones.
    p.enrolled[i] = std::max(p.enrolled[i], a->ActiveCount());
  }
}

}  // namespace

namespace checkpoint_internal {

// The keys are the ones decodeSchedulingState looks for, so a change here needs its counterpart
// there and, if old files can no longer be read, a new kSchedulingFormatVersion.
Result<std::string> encodeSchedulingState(const schedulingState& s) {
  std::string out;
  json::Writer w(&out, json::WriteOptions{.escape_html = true, .prefix = "", .indent = "  "});
  w.BeginObject();
  w.Key("format_version").Int(s.FormatVersion);
  w.Key("turn").Int(s.Turn);
  w.Key("cascade_loops_detected").Int(s.CascadeLoopsDetected);
  w.Key("message_id_counter").Int(s.MessageIDCounter);
  w.Key("partitions").BeginArray();
  for (const partitionState& p : s.Partitions) {
    w.BeginObject();
    w.Key("id").Int(p.ID);
    w.Key("turn").Int(p.Turn);
    w.Key("loops").Int(p.Loops);
    w.Key("future_queue").BeginArray();
    for (const envelopeJSON& e : p.FutureQueue) writeEnvelope(w, e);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // The writer remembers a failure, so one test at the end also covers the nested calls to
  // writeEnvelope.
  if (Status st = w.status(); !st) return Fail(st.error());
  return out;
}

Result<schedulingState> decodeSchedulingState(std::string_view text) {
  auto root = json::Parse(text);
  if (!root) return Fail(root.error());
  schedulingState s;
  const json::Value& v = *root;
  // A text of null is no error here and gives a default state. readSchedulingFile still compares
  // its version, and ReadCheckpoint its number of partitions.
  if (v.IsNull()) return s;
  if (Status st = json::WantKind(v, json::Value::Kind::kObject, "", "runtime.schedulingState"); !st) {
    return Fail(st.error());
  }
  for (const auto& [k, x] : v.members) {
    Status st = Ok();
    if (k == "format_version") {
      st = json::GetInt(x, "schedulingState.format_version", s.FormatVersion);
    } else if (k == "turn") {
      st = json::GetInt(x, "schedulingState.turn", s.Turn);
    } else if (k == "cascade_loops_detected") {
      st = json::GetInt(x, "schedulingState.cascade_loops_detected", s.CascadeLoopsDetected);
    } else if (k == "message_id_counter") {
      st = json::GetInt(x, "schedulingState.message_id_counter", s.MessageIDCounter);
    } else if (k == "partitions") {
      if (x.IsNull()) continue;
      st = json::WantKind(x, json::Value::Kind::kArray, "schedulingState.partitions",
                    "[]runtime.partitionState");
      if (st) {
        s.Partitions.assign(x.items.size(), partitionState{});
        // The loop stops at the first bad partition, and the error leaves through the common check
        // below.
        for (size_t i = 0; i < x.items.size() && st; i++) {
          st = decodePartition(x.items[i], s.Partitions[i]);
        }
      }
    }
    if (!st) return Fail(st.error());
  }
  return s;
}

// Copies the values out of the envelope, so the result does not depend on the shared message.
// Without a message, j.Message keeps its defaults.
envelopeJSON envelopeToJSON(const Envelope& env) {
  envelopeJSON j;
  j.Recipient = handleJSON{env.Recipient.MachineIdx.value(), env.Recipient.Row};
  j.Depth = env.Depth;
  j.When = env.When;
  if (env.Msg != nullptr) {
    const model::Message& m = *env.Msg;
    j.Message.ID = m.ID;
    j.Message.NameIdx = m.NameIdx.value();
    j.Message.Sender = handleJSON{m.Sender.MachineIdx.value(), m.Sender.Row};
    // Set for an empty payload too, so a message without values is written as [] and not as null.
    j.Message.PayloadNull = false;
    j.Message.Payload.reserve(m.Payload.size());
    for (const model::PayloadValue& v : m.Payload) {
      // The dimension index is widened with its sign and then stored unsigned. An index of -1
      // becomes 18446744073709551615, and envelopeFromJSON cuts it back to 32 bits and gets -1
      // again.
      j.Message.Payload.push_back(payloadValueJSON{
          static_cast<int64_t>(v.Kind), v.Taxonomy.value(), v.I, v.F,
          static_cast<uint64_t>(static_cast<int64_t>(v.D.value()))});
    }
  }
  return j;
}

// Builds a new message for each envelope, so restored envelopes share none. Indexes are taken as
// they come; validateRestoredCheckpoint judges the handles and name indexes once the queues are in
// place.
Envelope envelopeFromJSON(const envelopeJSON& j) {
  Envelope env;
  env.Recipient = EntityHandle{model::EntityTypeIdx(j.Recipient.MachineIdx), j.Recipient.Row};
  env.Depth = j.Depth;
  env.When = j.When;
  auto m = std::make_shared<model::Message>();
  m->ID = j.Message.ID;
  m->NameIdx = model::MessageIdx(j.Message.NameIdx);
  m->Sender = EntityHandle{model::EntityTypeIdx(j.Message.Sender.MachineIdx), j.Message.Sender.Row};
  m->Payload.reserve(j.Message.Payload.size());
  for (const payloadValueJSON& v : j.Message.Payload) {
    model::PayloadValue pv;
    pv.Kind = static_cast<model::ValueTypeEnum>(static_cast<int>(v.Kind));
    pv.Taxonomy = model::TaxonomyIdx(v.Taxonomy);
    pv.I = v.I;
    pv.F = v.F;
    pv.D = model::DimensionIdx(static_cast<int32_t>(static_cast<uint32_t>(v.D)));
    m->Payload.push_back(pv);
  }
  env.Msg = std::move(m);
  return env;
}

}  // namespace checkpoint_internal

// Works only at a closed turn boundary, because the cascade is not part of the saved state. The
// tests on the experiment come before the first change to dir, so a refused call leaves an earlier
// checkpoint as it was. A failure after that leaves dir without a complete checkpoint.
Status WriteCheckpoint(const Experiment* e, const std::string& dir) {
  if (e == nullptr) return Fail("checkpoint: nil experiment");
  for (const auto& p : e->partitions) {
    if (!p->cascade->Empty()) {
      return Fail(Sprintf("checkpoint: partition %d cascade is not empty; not at a closed turn "
                          "boundary",
                          p->id));
    }
  }
  if (e->Store == nullptr) {
    return Fail("checkpoint: store is <nil>, want *store.ArchetypeEntityStore");
  }
  // A rewrite cut short must not pair the new store with an old scheduling state (or the
  // reverse): both indexes go before anything is written.
  for (const char* name : {store::checkpoint::kManifestFile, kSchedulingFile}) {
    if (Status st = osfile::RemoveIfExists(paths::Join(dir, name)); !st) {
      return Fail(Errorf("checkpoint: removing stale %s: %w", name, st.error()));
    }
  }
  const store::ArchetypeEntityStore* s = e->Store.get();
  if (s->Segmented()) {
    // Only the segmented layout carries retired files along; a flat store is written in one step.
    if (Status st = store::checkpoint::WriteSegmented(s, e->Config.get(), dir); !st) {
      return Fail(Errorf("checkpoint: writing entity store (segmented live tail): %w", st.error()));
    }
    if (Status st = writeRetiredParquet(*e, dir); !st) {
      return Fail(Errorf("checkpoint: carrying forward retired Parquet: %w", st.error()));
    }
  } else {
    if (Status st = store::checkpoint::Write(s, e->Config.get(), dir); !st) {
      return Fail(Errorf("checkpoint: writing entity store: %w", st.error()));
    }
  }
  // The scheduling state is written last. If the call ends before that, the file is missing and
  // ReadCheckpoint fails, so a half-written store is not taken for a checkpoint.
  schedulingState state;
  state.FormatVersion = kSchedulingFormatVersion;
  state.Turn = e->Turn;
  state.CascadeLoopsDetected = e->CascadeLoopsDetected;
  state.MessageIDCounter = e->msgIDCounter.load();
  state.Partitions.reserve(e->partitions.size());
  for (const auto& p : e->partitions) {
    partitionState ps;
    ps.ID = p->id;
    ps.Turn = p->turn;
    ps.Loops = p->loops;
    ps.FutureQueue.reserve(p->futureQueue->items.size());
    // Stored in the order of the queue's array, without sorting; ReadCheckpoint calls Init on the
    // queue after refilling it.
    for (const Envelope& env : p->futureQueue->items) ps.FutureQueue.push_back(envelopeToJSON(env));
    state.Partitions.push_back(std::move(ps));
  }
  if (Status st = writeSchedulingFile(dir, state); !st) {
    return Fail(Errorf("checkpoint: writing scheduling state: %w", st.error()));
  }
  return Ok();
}

// Returns either a complete experiment or an error: until the last line the experiment belongs to
// a local unique_ptr, so a failing step frees it. The order matters, because the queues and clocks
// need the assembled partitions, the wake heaps need the restored turns, and the final check needs
// the store and the queues.
Result<std::unique_ptr<Experiment>> ReadCheckpoint(const std::string& dir,
                                                   const std::shared_ptr<const model::Config>& cfg,
                                                   Outputs outputs) {
  if (cfg == nullptr) return Fail("checkpoint: nil config");
  // A config without a plan gets one rebuilt from its relations. This must happen before the
  // experiment is assembled, since the saved partitions are later matched against the assembled
  // ones by number and id.
  if (cfg->Plan.Partitions.empty()) {
    (void)load::ConfigRewrites::StoreRebuiltPlan(
        cfg, plan::BuildExecutionPlan(*cfg, cfg->Plan.Relations));
  }
  auto manifest = store::checkpoint::ReadManifest(dir);
  if (!manifest) return Fail(Errorf("checkpoint: reading manifest: %w", manifest.error()));
  // The layout named in the manifest picks the reader, and also decides whether retired files are
  // looked for.
  const bool segmented = manifest->Layout == store::checkpoint::kLayoutSegmented;
  auto restored =
      segmented ? store::checkpoint::ReadSegmented(dir, cfg) : store::checkpoint::Read(dir, cfg);
  if (!restored) return Fail(Errorf("checkpoint: reading entity store: %w", restored.error()));
  std::unique_ptr<store::EntityStore> any = std::move(*restored);
  // The cast comes before ownership is given up. If it fails, the first pointer still owns the
  // store and frees it; if it succeeds, the store is released and wrapped again under its concrete
  // type.
  auto* as = dynamic_cast<store::ArchetypeEntityStore*>(any.get());
  if (as == nullptr) {
    const store::EntityStore& ref = *any;
    return Fail(Sprintf("checkpoint: restored store is %s, want *store.ArchetypeEntityStore",
                        typeid(ref).name()));
  }
  (void)any.release();
  std::unique_ptr<Experiment> e = Experiment::assembleExperiment(
      cfg, std::unique_ptr<store::ArchetypeEntityStore>(as), segmented, std::move(outputs));
  if (segmented) {
    auto carried = readRetiredParquet(dir);
    if (!carried) return Fail(Errorf("checkpoint: %w", carried.error()));
    // The paths point into the directory that was read, and writeRetiredParquet copies from there
    // at the next checkpoint. So those files must stay in place as long as the experiment may be
    // saved again.
    e->SetCarriedRetiredPaths(std::move(*carried));
  }
  auto state = readSchedulingFile(dir);
  if (!state) return Fail(Errorf("checkpoint: reading scheduling state: %w", state.error()));
  e->Turn = state->Turn;
  e->CascadeLoopsDetected = state->CascadeLoopsDetected;
  e->msgIDCounter.store(state->MessageIDCounter);
  // Must come before the loop below and before validateRestoredCheckpoint, which both index the
  // two lists with one i.
  if (state->Partitions.size() != e->partitions.size()) {
    return Fail(Sprintf("checkpoint: scheduling state has %d partitions, config plan has %d",
                        static_cast<int64_t>(state->Partitions.size()),
                        static_cast<int64_t>(e->partitions.size())));
  }
  for (size_t i = 0; i < e->partitions.size(); i++) {
    partitionRuntime& p = *e->partitions[i];
    const partitionState& ps = state->Partitions[i];
    p.turn = ps.Turn;
    p.prevTurn = ps.Turn;
    p.loops = ps.Loops;
    for (model::EntityTypeIdx t : p.machines) {
      // Each archetype of the partition is set to the partition's own turn, which is saved apart
      // from the experiment's Turn.
      if (store::Archetype* a = e->Store->archetype(t)) a->SetCurrentTurn(ps.Turn);
    }
    std::vector<Envelope>& items = p.futureQueue->items;
    items.clear();
    items.reserve(ps.FutureQueue.size());
    for (const envelopeJSON& j : ps.FutureQueue) items.push_back(envelopeFromJSON(j));
    // The items were put straight into the array, so the queue has to set up its order again.
    p.futureQueue->Init();
  }
  // With the event clock the rows to step come from the wake heap, otherwise from the worklist.
  // Neither is stored in the scheduling file; both are derived from the restored rows. This needs
  // p.turn from the loop above, because a wake is judged late against it.
  if (e->eventClock) {
    for (auto& p : e->partitions) restoreWakeHeap(*e, *p);
  }
  for (auto& pp : e->partitions) {
    partitionRuntime& p = *pp;
    if (!e->eventClock) restoreWorklist(*e, p);
    // Confirms that assembling and refilling left the partition between turns, the same state
    // WriteCheckpoint asks for.
    if (p.turnOpen || p.stepped != 0) {
      return Fail(Sprintf(
          "checkpoint: partition %d restored mid-turn (turnOpen=%t stepped=%d); want a closed "
          "boundary",
          p.id, p.turnOpen, p.stepped));
    }
    if (!p.cascade->Empty()) {
      return Fail(Sprintf("checkpoint: partition %d cascade is not empty after restore", p.id));
    }
  }
  // Runs before the experiment is returned, so no turn can deliver a message or follow a reference
  // whose handle is out of range.
  if (Status st = validateRestoredCheckpoint(*e, *e->Store, *state); !st) {
    return Fail(Errorf("checkpoint: %w", st.error()));
  }
  return e;
}

}  // namespace fen::runtime
