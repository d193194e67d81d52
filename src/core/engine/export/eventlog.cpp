#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/engine/export/arrowexport/arrowexport.h"
#include "core/engine/export/export.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/ipc.h"
#include "platform/csv/csv.h"
#include "platform/text/text.h"

namespace fen::exports {

namespace {

constexpr size_t kStartBuffer = 64 * 1024;
constexpr size_t kMaxLine = 4 * 1024 * 1024;
// Entries per Arrow or Parquet batch at most.
constexpr int64_t kBatchEntries = 65536;

// Reads a file line by line: a 64 KiB buffer that grows to 4 MiB, the longest line taken;
// lines come without their "\n" and a "\r" before it.
class lineScanner {
 public:
  explicit lineScanner(int fd) : fd_(fd) { buf_.resize(kStartBuffer); }

  // The next line, false at the end or after an error (then err()).
  bool Next(std::string_view* line) {
    for (;;) {
      const char* base = buf_.data();
      const void* nl = std::memchr(base + start_, '\n', end_ - start_);
      if (nl != nullptr) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
        *line = Trim(std::string_view(base + start_, at - start_));
        start_ = at + 1;
        return true;
      }
      if (eof_) {
        if (start_ == end_) return false;
        *line = Trim(std::string_view(base + start_, end_ - start_));
        start_ = end_;
        return true;
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) {
        if (buf_.size() >= kMaxLine) {
          err_ = NewError("bufio.Scanner: token too long");
          return false;
        }
        buf_.resize(std::min(kMaxLine, buf_.size() * 2));
      }
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = NewError(Sprintf("read: %s", std::strerror(errno)));
        return false;
      }
      if (n == 0) {
        eof_ = true;
      } else {
        end_ += static_cast<size_t>(n);
      }
    }
  }
  const Error& err() const { return err_; }

 private:
  static std::string_view Trim(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }
  int fd_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  Error err_;
};

// A file descriptor closed on every way out.
class fileHandle {
 public:
  fileHandle() = default;
  ~fileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  // False with missing set when the file does not exist; false with err for another failure.
  bool Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) return true;
    missing_ = errno == ENOENT;
    err_ = NewError(Sprintf("open %s: %s", path, std::strerror(errno)));
    return false;
  }
  int fd() const { return fd_; }
  bool missing() const { return missing_; }
  const Error& err() const { return err_; }

 private:
  int fd_ = -1;
  bool missing_ = false;
  Error err_;
};

Status stringMember(const json::Value& v, std::string_view key, std::string* out) {
  switch (v.kind) {
    case json::Value::Kind::kNull:
      return Ok();
    case json::Value::Kind::kString:
      *out = v.text;
      return Ok();
    default:
      return Fail(Sprintf("json: cannot unmarshal %s into Go struct field EventLogEntry.%s of type string",
                          v.kind == json::Value::Kind::kNumber ? "number" : "value", key));
  }
}

template <class T>
Status intMember(const json::Value& v, std::string_view key, T* out) {
  if (v.kind == json::Value::Kind::kNull) return Ok();
  if (v.kind == json::Value::Kind::kNumber) {
    T x{};
    auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), x);
    if (r.ec == std::errc() && r.ptr == v.text.data() + v.text.size()) {
      *out = x;
      return Ok();
    }
    return Fail(Sprintf("json: cannot unmarshal number %s into Go struct field EventLogEntry.%s",
                        v.text, key));
  }
  return Fail(Sprintf("json: cannot unmarshal value into Go struct field EventLogEntry.%s", key));
}

// Numbers of "fields" pass through 64-bit floats, as a generic decode would give them.
Status checkNumbers(const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::kNumber: {
      double d;
      auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
      if (r.ec != std::errc()) {
        return Fail(Sprintf("json: cannot unmarshal number %s into Go value of type float64", v.text));
      }
      return Ok();
    }
    case json::Value::Kind::kArray:
      for (const auto& x : v.items) {
        if (auto st = checkNumbers(x); !st) return st;
      }
      return Ok();
    case json::Value::Kind::kObject:
      for (const auto& [k, x] : v.members) {
        if (auto st = checkNumbers(x); !st) return st;
      }
      return Ok();
    default:
      return Ok();
  }
}

Status decodeEntry(std::string_view line, EventLogEntry* e) {
  auto parsed = json::Parse(line);
  if (!parsed) return Fail(parsed.error());
  const json::Value& v = *parsed;
  if (v.kind != json::Value::Kind::kObject) {
    return Fail("json: cannot unmarshal value into Go value of type telemetry.EventLogEntry");
  }
  *e = EventLogEntry();
  for (const auto& [k, x] : v.members) {
    Status st = Ok();
    if (k == "partition") {
      st = intMember(x, k, &e->Partition);
    } else if (k == "turn") {
      st = intMember(x, k, &e->Turn);
    } else if (k == "seq") {
      st = intMember(x, k, &e->Seq);
    } else if (k == "timestamp") {
      st = stringMember(x, k, &e->Timestamp);
    } else if (k == "entity_type") {
      st = stringMember(x, k, &e->EntityType);
    } else if (k == "instance_id") {
      st = stringMember(x, k, &e->InstanceID);
    } else if (k == "action_type") {
      st = stringMember(x, k, &e->ActionType);
    } else if (k == "operator") {
      st = stringMember(x, k, &e->Operator);
    } else if (k == "event_name") {
      st = stringMember(x, k, &e->EventName);
    } else if (k == "message_name") {
      st = stringMember(x, k, &e->MessageName);
    } else if (k == "from_state") {
      st = stringMember(x, k, &e->FromState);
    } else if (k == "to_state") {
      st = stringMember(x, k, &e->ToState);
    } else if (k == "target_entity_type") {
      st = stringMember(x, k, &e->TargetEntityType);
    } else if (k == "target_instance_id") {
      st = stringMember(x, k, &e->TargetInstanceID);
    } else if (k == "fields") {
      if (x.kind == json::Value::Kind::kObject) {
        st = checkNumbers(x);
        e->Fields = x.members;
      } else if (x.kind != json::Value::Kind::kNull) {
        st = Fail("json: cannot unmarshal value into Go struct field EventLogEntry.fields of type map[string]interface {}");
      }
    } else if (k == "reference_ids") {
      if (x.kind == json::Value::Kind::kObject) {
        for (const auto& [rk, rv] : x.members) {
          if (rv.kind == json::Value::Kind::kNull) {
            e->ReferenceIDs.emplace_back(rk, "");
          } else if (rv.kind == json::Value::Kind::kString) {
            e->ReferenceIDs.emplace_back(rk, rv.text);
          } else {
            st = Fail("json: cannot unmarshal value into Go struct field EventLogEntry.reference_ids of type string");
            break;
          }
        }
      } else if (x.kind != json::Value::Kind::kNull) {
        st = Fail("json: cannot unmarshal value into Go struct field EventLogEntry.reference_ids of type map[string]string");
      }
    }
    if (!st) return st;
  }
  return Ok();
}

// The entries of a log that pass the predicate, one at a time.
class logSource {
 public:
  logSource(const EventPredicate& pred, bool positional) : pred_(pred), positional_(positional) {}

  // False when the log does not exist; an error for any other failure.
  Result<bool> Open(const std::string& path) {
    if (!file_.Open(path)) {
      if (file_.missing()) return false;
      return Fail(Errorf("export: opening event log: %w", file_.err()));
    }
    scanner_ = std::make_unique<lineScanner>(file_.fd());
    return true;
  }

  // The next selected entry and its line; false at the end.
  Result<bool> Next(EventLogEntry* e, std::string_view* raw) {
    if (scanner_ == nullptr) return false;
    std::string_view line;
    while (scanner_->Next(&line)) {
      if (line.empty()) continue;
      int64_t pos = index_++;
      if (auto st = decodeEntry(line, e); !st) {
        if (positional_) return Fail(Errorf("export: decoding event log line %d: %w", pos, st.error()));
        return Fail(Errorf("export: decoding event log line: %w", st.error()));
      }
      if (pred_ && !pred_(*e)) continue;
      if (raw != nullptr) *raw = line;
      return true;
    }
    if (scanner_->err()) return Fail(Errorf("export: scanning event log: %w", scanner_->err()));
    return false;
  }

 private:
  const EventPredicate& pred_;
  bool positional_;
  fileHandle file_;
  std::unique_ptr<lineScanner> scanner_;
  int64_t index_ = 0;
};

void writeJSON(json::Writer& w, const json::Value& v);

void writeSortedObject(json::Writer& w, const std::vector<std::pair<std::string, json::Value>>& m) {
  std::vector<const std::pair<std::string, json::Value>*> sorted;
  sorted.reserve(m.size());
  for (const auto& kv : m) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.BeginObject();
  for (const auto* kv : sorted) {
    w.Key(kv->first);
    writeJSON(w, kv->second);
  }
  w.EndObject();
}

void writeJSON(json::Writer& w, const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::kNull:
      w.Null();
      return;
    case json::Value::Kind::kBool:
      w.Bool(v.b);
      return;
    case json::Value::Kind::kNumber: {
      double d = 0;
      (void)std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
      w.Float(d);
      return;
    }
    case json::Value::Kind::kString:
      w.String(v.text);
      return;
    case json::Value::Kind::kArray:
      w.BeginArray();
      for (const auto& x : v.items) writeJSON(w, x);
      w.EndArray();
      return;
    case json::Value::Kind::kObject:
      writeSortedObject(w, v.members);
      return;
  }
}

Result<std::string> marshalRefs(const std::vector<std::pair<std::string, std::string>>& m) {
  if (m.empty()) return std::string();
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& kv : m) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  for (const auto* kv : sorted) w.Key(kv->first).String(kv->second);
  w.EndObject();
  if (auto st = w.status(); !st) return Fail(st.error());
  return out;
}

const char* const kColumns[15] = {"partition",   "turn",           "timestamp",    "entity_type",
                                  "instance_id", "action_type",    "operator",     "event_name",
                                  "message_name", "from_state",    "to_state",
                                  "target_entity_type", "target_instance_id", "fields",
                                  "reference_ids"};

// The thirteen text cells of an entry, in column order (after partition and turn).
Status textCells(const EventLogEntry& e, std::string* fields, std::string* refs,
                 std::string_view (&out)[13]) {
  auto f = marshalEventMap(e.Fields);
  if (!f) return Fail(Errorf("export: encoding event log fields: %w", f.error()));
  *fields = std::move(*f);
  auto r = marshalRefs(e.ReferenceIDs);
  if (!r) return Fail(Errorf("export: encoding event log reference_ids: %w", r.error()));
  *refs = std::move(*r);
  out[0] = e.Timestamp;
  out[1] = e.EntityType;
  out[2] = e.InstanceID;
  out[3] = e.ActionType;
  out[4] = e.Operator;
  out[5] = e.EventName;
  out[6] = e.MessageName;
  out[7] = e.FromState;
  out[8] = e.ToState;
  out[9] = e.TargetEntityType;
  out[10] = e.TargetInstanceID;
  out[11] = *fields;
  out[12] = *refs;
  return Ok();
}

// Batches of at most 65,536 entries of the log; one empty batch for an empty log.
class eventLogReader final : public arrowexport::RecordReader {
 public:
  eventLogReader(const EventPredicate& pred, arrow::MemoryPool* mem)
      : src_(pred, true), mem_(mem != nullptr ? mem : arrow::DefaultMemoryPool()) {}

  Result<bool> Open(const std::string& path) { return src_.Open(path); }

  const arrow::SchemaPtr& Schema() const override { return schema_; }
  const arrow::RecordBatchPtr& RecordBatch() const override { return cur_; }
  const Error& Err() const override { return err_; }

  bool Next() override {
    cur_.reset();
    if (err_ || done_) return false;
    arrow::Int64Builder partition(mem_), turn(mem_);
    std::vector<std::unique_ptr<arrow::StringBuilder>> texts;
    for (int i = 0; i < 13; ++i) texts.push_back(std::make_unique<arrow::StringBuilder>(mem_));
    int64_t n = 0;
    while (n < kBatchEntries) {
      auto more = src_.Next(&entry_, nullptr);
      if (!more) {
        err_ = more.error();
        return false;
      }
      if (!*more) {
        done_ = true;
        break;
      }
      std::string_view cells[13];
      if (auto st = textCells(entry_, &fields_, &refs_, cells); !st) {
        err_ = st.error();
        return false;
      }
      partition.Append(entry_.Partition);
      turn.Append(entry_.Turn);
      for (int i = 0; i < 13; ++i) {
        if (auto st = texts[static_cast<size_t>(i)]->Append(cells[i]); !st) {
          err_ = st.error();
          return false;
        }
      }
      ++n;
    }
    if (n == 0 && emitted_) return false;
    std::vector<arrow::ArrayPtr> cols;
    cols.push_back(partition.Finish());
    cols.push_back(turn.Finish());
    for (auto& t : texts) {
      auto a = t->Finish();
      if (!a) {
        err_ = a.error();
        return false;
      }
      cols.push_back(std::move(*a));
    }
    auto b = arrow::RecordBatch::Make(schema_, n, std::move(cols));
    if (!b) {
      err_ = b.error();
      return false;
    }
    cur_ = std::move(*b);
    emitted_ = true;
    return true;
  }

 private:
  logSource src_;
  arrow::MemoryPool* mem_;
  arrow::SchemaPtr schema_ = eventLogSchema();
  arrow::RecordBatchPtr cur_;
  Error err_;
  bool done_ = false;
  bool emitted_ = false;
  EventLogEntry entry_;
  std::string fields_, refs_;
};

}  // namespace

namespace exports_internal {
Status decodeEventLogLine(std::string_view line, EventLogEntry* e) { return decodeEntry(line, e); }
}  // namespace exports_internal

arrow::SchemaPtr eventLogSchema() {
  static const arrow::SchemaPtr schema = [] {
    std::vector<arrow::FieldPtr> f;
    for (int i = 0; i < 15; ++i) {
      f.push_back(arrow::MakeField(kColumns[i], i < 2 ? arrow::Int64() : arrow::Utf8(), false));
    }
    return std::make_shared<arrow::Schema>(std::move(f));
  }();
  return schema;
}

Result<std::string> marshalEventMap(const std::vector<std::pair<std::string, json::Value>>& m) {
  if (m.empty()) return std::string();
  std::string out;
  json::Writer w(&out);
  writeSortedObject(w, m);
  if (auto st = w.status(); !st) return Fail(st.error());
  return out;
}

Result<std::vector<EventLogEntry>> readEventLog(const std::string& logPath,
                                                const EventPredicate& pred) {
  std::vector<EventLogEntry> out;
  logSource src(pred, true);
  auto open = src.Open(logPath);
  if (!open) return Fail(open.error());
  if (!*open) return out;
  EventLogEntry e;
  for (;;) {
    auto more = src.Next(&e, nullptr);
    if (!more) return Fail(more.error());
    if (!*more) break;
    out.push_back(std::move(e));
  }
  return out;
}

Status WriteEventLogArrow(const std::string& logPath, const EventPredicate& pred,
                          arrow::MemoryPool* mem, io::Writer* w) {
  eventLogReader r(pred, mem);
  if (auto open = r.Open(logPath); !open) return Fail(open.error());
  auto fw = arrow::ipc::FileWriter::Open(w, eventLogSchema());
  if (!fw) return Fail(Errorf("export: creating event log arrow writer: %w", fw.error()));
  while (r.Next()) {
    if (auto st = (*fw)->WriteRecordBatch(*r.RecordBatch()); !st) {
      (void)(*fw)->Close();
      return Fail(Errorf("export: writing event log arrow: %w", st.error()));
    }
  }
  if (r.Err()) {
    (void)(*fw)->Close();
    return Fail(r.Err());
  }
  if (auto st = (*fw)->Close(); !st) {
    return Fail(Errorf("export: closing event log arrow writer: %w", st.error()));
  }
  return Ok();
}

Status WriteEventLogParquet(const std::string& logPath, const EventPredicate& pred,
                            arrow::MemoryPool* mem, io::Writer* w) {
  auto r = std::make_unique<eventLogReader>(pred, mem);
  if (auto open = r->Open(logPath); !open) return Fail(open.error());
  const eventLogReader* reader = r.get();
  Error readErr;
  auto pw = arrowexport::NewParquetWriter(mem, w);
  // The reader stays alive until WriteBuffered returns; its error is the log's own.
  struct keep final : arrowexport::RecordReader {
    explicit keep(std::unique_ptr<eventLogReader> r, Error* out) : r_(std::move(r)), out_(out) {}
    ~keep() override { *out_ = r_->Err(); }
    const arrow::SchemaPtr& Schema() const override { return r_->Schema(); }
    bool Next() override { return r_->Next(); }
    const arrow::RecordBatchPtr& RecordBatch() const override { return r_->RecordBatch(); }
    const Error& Err() const override { return r_->Err(); }
    std::unique_ptr<eventLogReader> r_;
    Error* out_;
  };
  (void)reader;
  Status st = pw->WriteBuffered(std::make_unique<keep>(std::move(r), &readErr));
  if (!st) {
    (void)pw->Close();
    if (readErr) return Fail(readErr);
    return Fail(Errorf("export: writing event log parquet: %w", st.error()));
  }
  if (auto c = pw->Close(); !c) {
    return Fail(Errorf("export: closing event log parquet writer: %w", c.error()));
  }
  return Ok();
}

Status WriteEventLogCSV(const std::string& logPath, const EventPredicate& pred, io::Writer* w) {
  logSource src(pred, true);
  auto open = src.Open(logPath);
  if (!open) return Fail(open.error());
  std::string line;
  line.reserve(4096);
  for (int i = 0; i < 15; ++i) {
    if (i > 0) line.push_back(',');
    line.append(kColumns[i]);
  }
  line.push_back('\n');
  w->Write(line);
  if (!w->ok()) return Fail(Errorf("export: writing event log csv header: %w", w->err()));
  EventLogEntry e;
  std::string fields, refs;
  int64_t row = 0;
  char num[24];
  while (*open) {
    auto more = src.Next(&e, nullptr);
    if (!more) return Fail(more.error());
    if (!*more) break;
    std::string_view cells[13];
    if (auto st = textCells(e, &fields, &refs, cells); !st) return st;
    line.clear();
    auto r = std::to_chars(num, num + sizeof num, e.Partition);
    line.append(num, static_cast<size_t>(r.ptr - num));
    line.push_back(',');
    r = std::to_chars(num, num + sizeof num, e.Turn);
    line.append(num, static_cast<size_t>(r.ptr - num));
    for (const auto& c : cells) {
      line.push_back(',');
      csv::AppendField(&line, c);
    }
    line.push_back('\n');
    w->Write(line);
    if (!w->ok()) return Fail(Errorf("export: writing event log csv row %d: %w", row, w->err()));
    ++row;
  }
  if (auto st = w->Flush(); !st) {
    return Fail(Errorf("export: flushing event log csv: %w", st.error()));
  }
  return Ok();
}

Status WriteEventLogJSONL(const std::string& logPath, const EventPredicate& pred, io::Writer* w) {
  if (!pred) {
    fileHandle f;
    if (!f.Open(logPath)) {
      if (f.missing()) return Ok();
      return Fail(Errorf("export: opening event log: %w", f.err()));
    }
    std::string buf(64 * 1024, '\0');
    for (;;) {
      ssize_t n = ::read(f.fd(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("export: copying event log: %w",
                           NewError(Sprintf("read: %s", std::strerror(errno)))));
      }
      if (n == 0) break;
      w->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (!w->ok()) return Fail(Errorf("export: copying event log: %w", w->err()));
    }
    if (auto st = w->Flush(); !st) return Fail(Errorf("export: copying event log: %w", st.error()));
    return Ok();
  }
  logSource src(pred, false);
  auto open = src.Open(logPath);
  if (!open) return Fail(open.error());
  EventLogEntry e;
  std::string_view raw;
  while (*open) {
    auto more = src.Next(&e, &raw);
    if (!more) return Fail(more.error());
    if (!*more) break;
    w->Write(raw);
    if (!w->ok()) return Fail(Errorf("export: writing event log line: %w", w->err()));
    w->WriteByte('\n');
    if (!w->ok()) return Fail(Errorf("export: writing event log newline: %w", w->err()));
  }
  if (auto st = w->Flush(); !st) return Fail(Errorf("export: writing event log line: %w", st.error()));
  return Ok();
}

}  // namespace fen::exports
