#include "core/engine/telemetry/eventlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/engine/model/timing.h"
#include "core/engine/telemetry/logfile.h"
#include "platform/files/files.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace fen::telemetry {

// ---------------------------------------------------------------------------------------------
// FieldMap.

FieldMap::FieldMap(const FieldMap& other) { *this = other; }

FieldMap& FieldMap::operator=(const FieldMap& other) {
  if (this == &other) return *this;
  Clear();
  for (const FieldItem& item : other) {
    if (item.IsObject) {
      SetObject(item.Key) = item.Object ? *item.Object : FieldMap();
    } else {
      Set(item.Key, item.Value);
    }
  }
  return *this;
}

const FieldItem* FieldMap::Find(std::string_view key) const {
  const FieldItem* b = begin();
  const FieldItem* e = end();
  const FieldItem* it = std::lower_bound(
      b, e, key, [](const FieldItem& item, std::string_view k) { return item.Key < k; });
  return it != e && it->Key == key ? it : nullptr;
}

FieldItem& FieldMap::slot(std::string_view key) {
  auto b = items_.begin();
  auto e = b + static_cast<std::ptrdiff_t>(n_);
  auto it = std::lower_bound(
      b, e, key, [](const FieldItem& item, std::string_view k) { return item.Key < k; });
  if (it != e && it->Key == key) return *it;
  const size_t pos = static_cast<size_t>(it - b);
  if (n_ == items_.size()) items_.emplace_back();
  // The spare member at n_ moves into place; the members after pos shift up by one.
  std::rotate(items_.begin() + static_cast<std::ptrdiff_t>(pos),
              items_.begin() + static_cast<std::ptrdiff_t>(n_),
              items_.begin() + static_cast<std::ptrdiff_t>(n_ + 1));
  ++n_;
  FieldItem& item = items_[pos];
  item.Key.assign(key);
  return item;
}

void FieldMap::SetNull(std::string_view key) {
  FieldItem& item = slot(key);
  item.IsObject = false;
  item.Value = std::monostate{};
}

void FieldMap::SetBool(std::string_view key, bool v) {
  FieldItem& item = slot(key);
  item.IsObject = false;
  item.Value = v;
}

void FieldMap::SetInt(std::string_view key, int64_t v) {
  FieldItem& item = slot(key);
  item.IsObject = false;
  item.Value = v;
}

void FieldMap::SetFloat(std::string_view key, double v) {
  FieldItem& item = slot(key);
  item.IsObject = false;
  item.Value = v;
}

void FieldMap::SetString(std::string_view key, std::string_view v) {
  FieldItem& item = slot(key);
  item.IsObject = false;
  // A text member reused for a text keeps its storage.
  if (auto* s = std::get_if<std::string>(&item.Value)) {
    s->assign(v);
  } else {
    item.Value.emplace<std::string>(v);
  }
}

void FieldMap::Set(std::string_view key, const model::Scalar& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    SetString(key, *s);
    return;
  }
  FieldItem& item = slot(key);
  item.IsObject = false;
  item.Value = v;
}

FieldMap& FieldMap::SetObject(std::string_view key) {
  FieldItem& item = slot(key);
  item.IsObject = true;
  if (!item.Object) item.Object = std::make_unique<FieldMap>();
  item.Object->Clear();
  return *item.Object;
}

void EventLogEntry::Reset() {
  Partition = 0;
  Turn = 0;
  Seq = 0;
  Timestamp.clear();
  EntityType.clear();
  InstanceID.clear();
  ActionType.clear();
  Operator.clear();
  EventName.clear();
  MessageName.clear();
  FromState.clear();
  ToState.clear();
  Fields.Clear();
  ReferenceIDs.Clear();
  TargetEntityType.clear();
  TargetInstanceID.clear();
}

// ---------------------------------------------------------------------------------------------
// Encoding.

namespace {

void AppendKey(std::string* out, std::string_view key) {
  out->push_back(',');
  out->push_back('"');
  out->append(key);  // the record's own keys need no escaping
  out->append("\":");
}

void AppendOptional(std::string* out, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  AppendKey(out, key);
  logfile::AppendString(out, v);
}

void AppendObject(std::string* out, const FieldMap& m);

void AppendScalar(std::string* out, const model::Scalar& v) {
  switch (v.index()) {
    case 0:
      out->append("null");
      return;
    case 1:
      out->append(std::get<bool>(v) ? "true" : "false");
      return;
    case 2:
      logfile::AppendInt(out, std::get<int64_t>(v));
      return;
    case 3:
      // NaN and the infinities have no JSON form: null, and the entry is kept.
      if (!logfile::AppendFloat(out, std::get<double>(v))) out->append("null");
      return;
    case 4:
      logfile::AppendString(out, std::get<std::string>(v));
      return;
    case 5: {
      const model::JSONValuePtr& j = std::get<model::JSONValuePtr>(v);
      if (!j) {
        out->append("null");
        return;
      }
      const size_t start = out->size();
      json::WriteOptions opts;
      opts.escape_html = false;
      json::Writer w(out, opts);
      json::WriteValue(w, *j);
      if (!w.status()) {
        out->resize(start);
        out->append("null");
      }
      return;
    }
  }
  out->append("null");
}

void AppendObject(std::string* out, const FieldMap& m) {
  out->push_back('{');
  bool first = true;
  for (const FieldItem& item : m) {
    if (!first) out->push_back(',');
    first = false;
    logfile::AppendString(out, item.Key);
    out->push_back(':');
    if (item.IsObject) {
      if (item.Object) {
        AppendObject(out, *item.Object);
      } else {
        out->append("{}");
      }
    } else {
      AppendScalar(out, item.Value);
    }
  }
  out->push_back('}');
}

}  // namespace

void AppendEventLogLine(std::string* out, const EventLogEntry& e) {
  out->append("{\"partition\":");
  logfile::AppendInt(out, e.Partition);
  AppendKey(out, "turn");
  logfile::AppendInt(out, e.Turn);
  AppendKey(out, "seq");
  logfile::AppendUint(out, e.Seq);
  AppendOptional(out, "timestamp", e.Timestamp);
  AppendKey(out, "entity_type");
  logfile::AppendString(out, e.EntityType);
  AppendKey(out, "instance_id");
  logfile::AppendString(out, e.InstanceID);
  AppendKey(out, "action_type");
  logfile::AppendString(out, e.ActionType);
  AppendOptional(out, "operator", e.Operator);
  AppendOptional(out, "event_name", e.EventName);
  AppendOptional(out, "message_name", e.MessageName);
  AppendOptional(out, "from_state", e.FromState);
  AppendOptional(out, "to_state", e.ToState);
  if (!e.Fields.empty()) {
    AppendKey(out, "fields");
    AppendObject(out, e.Fields);
  }
  if (!e.ReferenceIDs.empty()) {
    AppendKey(out, "reference_ids");
    AppendObject(out, e.ReferenceIDs);
  }
  AppendOptional(out, "target_entity_type", e.TargetEntityType);
  AppendOptional(out, "target_instance_id", e.TargetInstanceID);
  out->append("}\n");
}

// ---------------------------------------------------------------------------------------------
// Reading a line back.

namespace {

Status FillObject(const json::Value& v, FieldMap* out, std::string_view what) {
  if (v.IsNull()) return Ok();
  if (v.kind != json::Value::Kind::kObject) return Fail(Errorf("%s is not an object", what));
  for (const auto& [key, member] : v.members) {
    switch (member.kind) {
      case json::Value::Kind::kNull:
        out->SetNull(key);
        break;
      case json::Value::Kind::kBool:
        out->SetBool(key, member.b);
        break;
      case json::Value::Kind::kString:
        out->SetString(key, member.text);
        break;
      case json::Value::Kind::kNumber:
        if (Result<int64_t> i = ParseInt(member.text, 10, 64)) {
          out->SetInt(key, *i);
        } else if (Result<double> f = ParseFloat(member.text, 64)) {
          out->SetFloat(key, *f);
        } else {
          out->Set(key, model::JSONValuePtr(std::make_shared<json::Value>(member)));
        }
        break;
      case json::Value::Kind::kArray:
        out->Set(key, model::JSONValuePtr(std::make_shared<json::Value>(member)));
        break;
      case json::Value::Kind::kObject:
        if (Status st = FillObject(member, &out->SetObject(key), what); !st) return st;
        break;
    }
  }
  return Ok();
}

Status TextOf(const json::Value& v, std::string_view key, std::string* out) {
  if (v.IsNull()) return Ok();
  if (v.kind != json::Value::Kind::kString) return Fail(Errorf("%q is not a string", key));
  *out = v.text;
  return Ok();
}

template <class T>
Status NumberOf(const json::Value& v, std::string_view key, T* out) {
  if (v.IsNull()) return Ok();
  if (v.kind != json::Value::Kind::kNumber) return Fail(Errorf("%q is not a number", key));
  if constexpr (std::is_same_v<T, uint64_t>) {
    Result<uint64_t> n = ParseUint(v.text, 10, 64);
    if (!n) return Fail(Errorf("%q: %w", key, n.error()));
    *out = *n;
  } else {
    Result<int64_t> n = ParseInt(v.text, 10, 64);
    if (!n) return Fail(Errorf("%q: %w", key, n.error()));
    *out = *n;
  }
  return Ok();
}

}  // namespace

Result<EventLogEntry> ParseEventLogLine(std::string_view line) {
  Result<json::Value> v = json::Parse(line);
  if (!v) return Fail(v.error());
  if (v->kind != json::Value::Kind::kObject) return Fail("event log line is not an object");
  EventLogEntry e;
  for (const auto& [key, member] : v->members) {
    Status st = Ok();
    if (key == "partition") {
      st = NumberOf(member, key, &e.Partition);
    } else if (key == "turn") {
      st = NumberOf(member, key, &e.Turn);
    } else if (key == "seq") {
      st = NumberOf(member, key, &e.Seq);
    } else if (key == "timestamp") {
      st = TextOf(member, key, &e.Timestamp);
    } else if (key == "entity_type") {
      st = TextOf(member, key, &e.EntityType);
    } else if (key == "instance_id") {
      st = TextOf(member, key, &e.InstanceID);
    } else if (key == "action_type") {
      st = TextOf(member, key, &e.ActionType);
    } else if (key == "operator") {
      st = TextOf(member, key, &e.Operator);
    } else if (key == "event_name") {
      st = TextOf(member, key, &e.EventName);
    } else if (key == "message_name") {
      st = TextOf(member, key, &e.MessageName);
    } else if (key == "from_state") {
      st = TextOf(member, key, &e.FromState);
    } else if (key == "to_state") {
      st = TextOf(member, key, &e.ToState);
    } else if (key == "fields") {
      st = FillObject(member, &e.Fields, "\"fields\"");
    } else if (key == "reference_ids") {
      st = FillObject(member, &e.ReferenceIDs, "\"reference_ids\"");
    } else if (key == "target_entity_type") {
      st = TextOf(member, key, &e.TargetEntityType);
    } else if (key == "target_instance_id") {
      st = TextOf(member, key, &e.TargetInstanceID);
    }
    if (!st) return Fail(st.error());
  }
  return e;
}

// ---------------------------------------------------------------------------------------------
// The writer.

std::string PartitionEventLogName(int64_t partition) {
  return Sprintf("event_log.part%d.jsonl", partition);
}

EventLogWriter::~EventLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status EventLogWriter::Log(EventLogEntry& entry) {
  entry.Partition = partition_;
  entry.Seq = ++seq_;
  if (timing_) {
    if (!stampValid_ || stampTurn_ != entry.Turn) {
      // A turn whose time does not fit has none.
      std::optional<std::string> t = model::FormatTimestampField(entry.Turn, *timing_);
      stamp_ = t ? std::move(*t) : std::string();
      stampTurn_ = entry.Turn;
      stampValid_ = true;
    }
    entry.Timestamp.assign(stamp_);
  }
  buf_.clear();
  AppendEventLogLine(&buf_, entry);
  return logfile::WriteAll(fd_, buf_, path_);
}

Status EventLogWriter::Close() {
  if (fd_ < 0) return Ok();
  const int fd = std::exchange(fd_, -1);
  return logfile::CloseFile(fd, path_);
}

Result<std::unique_ptr<EventLogWriter>> openEventLogWriter(std::string_view dir,
                                                           std::string_view fileName,
                                                           const model::TimingConfig* timing,
                                                           int64_t partition) {
  if (Status st = logfile::MakeDirAll(dir); !st) {
    return Fail(Errorf("creating output directory: %w", st.error()));
  }
  const std::string path = logfile::JoinPath(dir, fileName);
  Result<uint64_t> last = lastEventSeq(path);
  if (!last) return Fail(Errorf("reading last event seq of %s: %w", path, last.error()));
  Result<int> fd = logfile::OpenAppend(path);
  if (!fd) return Fail(Errorf("opening event log: %w", fd.error()));
  std::unique_ptr<EventLogWriter> w(new EventLogWriter());
  w->fd_ = *fd;
  w->path_ = path;
  if (timing != nullptr) w->timing_ = *timing;
  w->partition_ = partition;
  w->seq_ = *last;
  return w;
}

Result<std::unique_ptr<EventLogWriter>> NewPartitionEventLogWriter(
    std::string_view dir, int64_t partition, const model::TimingConfig* timing) {
  auto w = openEventLogWriter(dir, PartitionEventLogName(partition), timing, partition);
  if (!w) return Fail(Errorf("opening partition event log: %w", w.error()));
  return w;
}

Status ConcatenateEventLogs(std::string_view dir, std::string_view combinedName,
                            int64_t partitions) {
  return logfile::Concatenate(dir, combinedName, partitions, &PartitionEventLogName, "event");
}

// ---------------------------------------------------------------------------------------------
// Resuming the sequence.

namespace {

constexpr int64_t kTailWindow = 64 * 1024;

// The "seq" of a line that parses as an object (0 when it has none); nothing otherwise.
std::optional<uint64_t> SeqOfLine(std::string_view line) {
  // Only an object can be a line of the log; anything else is skipped without parsing.
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
  if (i == line.size() || line[i] != '{') return std::nullopt;
  Result<json::Value> v = json::Parse(line);
  if (!v || v->kind != json::Value::Kind::kObject) return std::nullopt;
  const json::Value* seq = v->Find("seq");
  if (seq == nullptr || seq->IsNull()) return 0;
  if (seq->kind != json::Value::Kind::kNumber) return std::nullopt;
  Result<uint64_t> n = ParseUint(seq->text, 10, 64);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

Result<uint64_t> lastEventSeq(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return uint64_t{0};
    return Fail(Sprintf("open %s: %s", path, files::ErrnoText(err)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat sb;
  if (::fstat(fd, &sb) != 0) return Fail(Sprintf("stat %s: %s", path, files::ErrnoText(errno)));
  const int64_t size = sb.st_size;
  std::string buf;     // the bytes [start, size) of the file
  int64_t start = size;
  int64_t limit = size;  // lines ending after this offset were looked at already
  for (int64_t window = kTailWindow;; window = window > size / 2 ? size : window * 2) {
    const int64_t from = std::max<int64_t>(0, size - window);
    if (from < start) {
      std::string head(static_cast<size_t>(start - from), '\0');
      size_t got = 0;
      while (got < head.size()) {
        const ssize_t n = ::pread(fd, head.data() + got, head.size() - got,
                                  static_cast<off_t>(from + static_cast<int64_t>(got)));
        if (n < 0) {
          if (errno == EINTR) continue;
          return Fail(Sprintf("read %s: %s", path, files::ErrnoText(errno)));
        }
        if (n == 0) break;  // the file shrank: what was read is all there is
        got += static_cast<size_t>(n);
      }
      head.resize(got);
      buf.insert(0, head);
      start = from;
    }
    std::string_view text(buf.data(), static_cast<size_t>(limit - start));
    for (;;) {
      while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      if (text.empty()) break;
      const size_t nl = text.rfind('\n');
      if (nl == std::string_view::npos) {
        // The first line of the part read may be cut: it counts only from the file's start.
        if (start == 0) {
          if (auto seq = SeqOfLine(text)) return *seq;
          text = {};
        }
        break;
      }
      if (auto seq = SeqOfLine(text.substr(nl + 1))) return *seq;
      text = text.substr(0, nl);
    }
    if (start == 0) return uint64_t{0};
    limit = start + static_cast<int64_t>(text.size());
  }
}

}  // namespace fen::telemetry
