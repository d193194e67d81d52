/*
 * Runs the language server: a loop reads a message, picks a handler by method name and finishes it
 * before reading the next. Opening or changing a document stores an immutable shared text under a
 * new generation number and starts a worker that compiles it, publishes diagnostics and fills the
 * hover and model caches. Workers compare their generation with the document's before publishing
 * or storing, so results for an older text are dropped. mu_ guards the documents, the encoding and
 * the counters, while pub_mu_ orders publications against close and shutdown; where both are held,
 * pub_mu_ is taken first. Leaving the loop closes the dashboard, then stops and joins the workers.
 */
#include "core/lsp/server.h"

#include <chrono>
#include <utility>

#include "core/engine/compile/compile.h"
#include "core/engine/compile/load/loadconfig.h"
#include "core/lsp/decode.h"
#include "core/lsp/lsp.h"
#include "features/editor/hover.h"
#include "features/editor/slots.h"
#include "platform/json/json.h"
#include "platform/paths/paths.h"
#include "platform/text/text.h"

namespace fen::lsp {

namespace {

using json::Value;

const Error& ErrNoParams() {
  static const Error err = NewError("unexpected end of JSON input");
  return err;
}

void WritePosition(json::Writer& w, const lspPosition& p) {
  w.BeginObject();
  w.Key("line").Int(p.line);
  w.Key("character").Int(p.character);
  w.EndObject();
}

void WriteRange(json::Writer& w, const lspRange& r) {
  w.BeginObject();
  w.Key("start");
  WritePosition(w, r.start);
  w.Key("end");
  WritePosition(w, r.end);
  w.EndObject();
}

// The text document identifier and position of hover, definition and completion.
struct positionParams {
  std::string uri;
  int64_t line = 0;
  int64_t character = 0;
};

// Where the decoder hands back no object, the fields below it keep their empty or zero start
// values. d.err, looked at once after the reads, decides whether that fails the request.
Result<positionParams> DecodePositionParams(const rpcMessage& m, std::string_view record) {
  if (m.ParamsTree == nullptr) return Fail(ErrNoParams());
  positionParams p;
  decoder d;
  const std::string top = "lsp." + std::string(record);
  if (d.top(*m.ParamsTree, top)) {
    const Value& root = *m.ParamsTree;
    if (const Value* doc =
            d.object(root, record, "", "textDocument", "lsp.textDocumentIdentifier")) {
      d.str(*doc, "textDocumentIdentifier", "textDocument", "uri", &p.uri);
    }
    if (const Value* pos = d.object(root, record, "", "position", "lsp.lspPosition")) {
      d.int64(*pos, "lspPosition", "position", "line", &p.line);
      d.int64(*pos, "lspPosition", "position", "character", &p.character);
    }
  }
  if (d.err) return Fail(d.err);
  return p;
}

// Only the document's URI: document symbols, inlay hints, close.
Result<std::string> DecodeURIParams(const rpcMessage& m, std::string_view record) {
  if (m.ParamsTree == nullptr) return Fail(ErrNoParams());
  std::string uri;
  decoder d;
  if (d.top(*m.ParamsTree, "lsp." + std::string(record))) {
    if (const Value* doc =
            d.object(*m.ParamsTree, record, "", "textDocument", "lsp.textDocumentIdentifier")) {
      d.str(*doc, "textDocumentIdentifier", "textDocument", "uri", &uri);
    }
  }
  if (d.err) return Fail(d.err);
  return uri;
}

// The result tells whether a range object was present, which is how handleDidChange separates a
// ranged edit from a full replacement. Decoding errors stay in d for the caller to check.
bool DecodeRange(decoder& d, const Value& obj, std::string_view record, std::string_view prefix,
                 lspRange* out) {
  const Value* r = d.object(obj, record, prefix, "range", "lsp.lspRange");
  if (r == nullptr) return false;
  const std::string path = decoder::join(prefix, "range");
  for (auto [key, pos] : {std::pair<const char*, lspPosition*>{"start", &out->start},
                          std::pair<const char*, lspPosition*>{"end", &out->end}}) {
    if (const Value* p = d.object(*r, "lspRange", path, key, "lsp.lspPosition")) {
      const std::string at = decoder::join(path, key);
      d.int64(*p, "lspPosition", at, "line", &pos->line);
      d.int64(*p, "lspPosition", at, "character", &pos->character);
    }
  }
  return true;
}

// One change of "textDocument/didChange": a text, and the range it replaces when it has one.
struct contentChange {
  // Empty when text replaces the whole document.
  std::optional<lspRange> range;
  std::string text;
};

}  // namespace

// Turns both ends into byte offsets of the unedited text and replaces the bytes between them. In
// "abc", replacing characters 1 to 2 with "XY" gives "aXYc". Positions outside the text are
// clamped by engineCursor.
void applyRangedChange(std::string* text, const lspRange& range, std::string_view replacement,
                       std::string_view enc) {
  // This views *text, so both offsets must be computed before the replace below changes the
  // string.
  const Lines lines(*text);
  const int64_t start = engineCursor(lines, range.start.line, range.start.character, enc).byte;
  int64_t end = engineCursor(lines, range.end.line, range.end.character, enc).byte;
  // A reversed range becomes an insertion at its start. Without this the negative length would
  // turn into a huge count and erase the rest of the text.
  if (end < start) end = start;
  text->replace(static_cast<size_t>(start), static_cast<size_t>(end - start), replacement);
}

namespace {

std::string RenderHover(const editor::EditContext& c) {
  const editor::TargetDescription& t = c.Target;
  std::string out = "**" + t.Title + "**";
  if (!t.Detail.empty()) out += "\n\n" + t.Detail;
  // A single breadcrumb is left out; the path line appears from two on.
  if (t.Breadcrumbs.size() > 1) {
    out += "\n\n`";
    for (size_t i = 0; i < t.Breadcrumbs.size(); ++i) {
      if (i > 0) out += " \u203a ";
      out += t.Breadcrumbs[i].Label;
    }
    out += "`";
  }
  return out;
}

// Numbers from the protocol's SymbolKind: Class, Field, Enum, Event and, for other kinds, Key.
int SymbolKind(std::string_view kind) {
  if (kind == "machine") return 5;
  if (kind == "field") return 8;
  if (kind == "state") return 10;
  if (kind == "event") return 24;
  return 20;
}

// Numbers from the protocol's CompletionItemKind: EnumMember, Class, Field and otherwise Text. The
// numbering differs from SymbolKind, where 5 is Class rather than Field.
int CompletionKind(std::string_view kind) {
  if (kind == "state") return 20;
  if (kind == "entity") return 7;
  if (kind == "field") return 5;
  return 1;
}

// Writes one array and calls itself for the children, so the JSON nests as the symbols do. lines
// is shared through the recursion to avoid finding the line starts again.
void WriteSymbols(json::Writer& w, const std::vector<editor::ScenarioSymbol>& symbols,
                  const Lines& lines, std::string_view enc) {
  w.BeginArray();
  for (const editor::ScenarioSymbol& s : symbols) {
    const lspRange r = rangeFor(lines, s.Line, s.Col, enc);
    w.BeginObject();
    w.Key("name").String(s.Name);
    if (!s.Kind.empty()) w.Key("detail").String(s.Kind);
    w.Key("kind").Int(SymbolKind(s.Kind));
    w.Key("range");
    WriteRange(w, r);
    // The protocol wants the selection range inside the full range; using the same range for both
    // meets that.
    w.Key("selectionRange");
    WriteRange(w, r);
    if (!s.Children.empty()) {
      w.Key("children");
      WriteSymbols(w, s.Children, lines, enc);
    }
    w.EndObject();
  }
  w.EndArray();
}

// The decoded path of a "file://" URI: the authority is skipped, the path runs to a query or
// fragment and is percent-decoded; nullopt for a bad escape or a control character.
std::optional<std::string> FileURIPath(std::string_view uri) {
  // The caller must have checked the prefix: it is skipped by length alone, and substr throws when
  // the text is shorter.
  std::string_view rest = uri.substr(std::string_view("file://").size());
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  const size_t slash = rest.find('/');
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The cut happens before decoding, so an escaped "%3F" or "%23" stays part of the path as a
  // plain character instead of ending it.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out;
  out.reserve(rest.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out += rest[i];
      continue;
    }
    // i + 2 is the index of the second hex digit, so an escape cut off by the end of the path is
    // refused before its digits are read.
    if (i + 2 >= rest.size() || hex(rest[i + 1]) < 0 || hex(rest[i + 2]) < 0) {
      return std::nullopt;
    }
    out += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

// --- helpers shared with the tests ---

std::string uriDir(std::string_view uri) {
  // An empty string stands for an unknown directory: another URI scheme, a bad escape or no path.
  // fillCaches takes that case as a cue to build the model from the config it already has.
  if (!HasPrefix(uri, "file://")) return "";
  std::optional<std::string> path = FileURIPath(uri);
  if (!path || path->empty()) return "";
  return paths::Dir(*path);
}

std::string publishParams(std::string_view uri, int32_t version, const issue::IssueList& issues,
                          std::string_view text, std::string_view enc) {
  // Line starts once per text, not once per issue, and only when an issue needs them.
  std::optional<Lines> lines;
  // lines holds a value exactly when there is an issue, which is what lets the loop below
  // dereference it.
  if (!issues.empty()) lines.emplace(text);
  std::string out;
  // One allocation for the usual publication: a range, a severity, a code and a source come
  // to some 160 bytes beside the message.
  size_t estimate = 64 + uri.size();
  for (const issue::ValidationIssue& i : issues) estimate += 192 + i.Message.size();
  out.reserve(estimate);
  json::Writer w(&out);
  w.BeginObject();
  w.Key("uri").String(uri);
  // Version 0 counts as no version and is left out; handleDidClose passes 0 for that purpose.
  if (version != 0) w.Key("version").Int(version);
  w.Key("diagnostics").BeginArray();
  for (const issue::ValidationIssue& i : issues) {
    w.BeginObject();
    w.Key("range");
    WriteRange(w, rangeFor(*lines, i.Position.Line, i.Position.Col, enc));
    // The protocol's severities are 1 for an error and 2 for a warning, so whatever is not a
    // warning goes out as an error.
    w.Key("severity").Int(i.Rule.Severity == issue::Severity::kWarning ? 2 : 1);
    if (!i.Rule.Code.empty()) w.Key("code").String(i.Rule.Code);
    w.Key("source").String("fenwold/" + std::string(issue::StageText(i.Stage)));
    w.Key("message").String(i.Message);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

// --- workers ---

std::stop_source workers::start(std::function<void(std::stop_token)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = list_.begin(); it != list_.end();) {
    // done is set after fn has returned, so the join below waits just for the thread's last steps.
    // handleDidChange calls start while holding the server's mu_; joining a worker that still
    // wanted that mutex would deadlock.
    if ((*it)->done->load()) {
      (*it)->thread.join();
      it = list_.erase(it);
    } else {
      ++it;
    }
  }
  auto w = std::make_unique<worker>();
  // The flag is shared, so the thread can set it without touching the worker record that holds the
  // thread itself.
  std::shared_ptr<std::atomic<bool>> done = w->done;
  w->thread = std::jthread([fn = std::move(fn), done](std::stop_token stop) {
    fn(stop);
    done->store(true);
  });
  std::stop_source source = w->thread.get_stop_source();
  list_.push_back(std::move(w));
  return source;
}

void workers::stopAll() {
  std::vector<std::unique_ptr<worker>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking the list out under the lock lets the joins below run without holding it.
    all.swap(list_);
  }
  // Stop is requested of the whole list before the first join, so the workers wind down side by
  // side instead of one after another.
  for (auto& w : all) w->thread.request_stop();
  for (auto& w : all) {
    if (w->thread.joinable()) w->thread.join();
  }
}

// --- the loop ---

Status Serve(std::stop_token stop, int in_fd, int out_fd) {
  server s(in_fd, out_fd);
  return s.run(std::move(stop));
}

// The order matters: closed_ is set first, then the pauses are cut short, then the threads are
// joined. Taking pub_mu_ for the flag waits for a publication in progress, and a worker arriving
// later sees closed_ and returns without writing.
void server::shutdownWorkers() {
  {
    std::lock_guard<std::mutex> lock(pub_mu_);
    closed_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [uri, d] : docs_) {
      if (d.hasTimer) d.timer.request_stop();
    }
  }
  // No lock is held here, because a worker on its way out may still need mu_ or pub_mu_, and
  // joining it would then never end.
  workers_.stopAll();
}

Status server::run(std::stop_token stop) {
  // The cleanup sits in a destructor so that each return from the loop below, and an exception
  // too, passes through it. It must finish before the server object goes away, since the workers
  // hold a pointer to it.
  struct onExit {
    server* s;
    ~onExit() {
      s->dash_.Close();
      s->shutdownWorkers();
    }
  } guard{this};
  while (true) {
    if (stop.stop_requested()) return Fail("context canceled");
    Result<rpcMessage> m = conn_.read();
    if (!m) {
      if (Is(m.error(), ErrEOF())) return Ok();
      return Fail(m.error());
    }
    if (handle(*m)) return Ok();
  }
}

// Returns true for "exit" alone, which ends run. An unknown method with an id gets an error
// because its sender waits for an answer; without an id it is a notification and is dropped.
bool server::handle(const rpcMessage& m) {
  const std::string& method = m.Method;
  if (method.empty()) return false;  // a response to a request of ours
  if (method == "initialize") {
    handleInitialize(m);
  } else if (method == "initialized" || method == "$/setTrace" || method == "$/cancelRequest") {
    // nothing to do
  } else if (method == "shutdown") {
    (void)conn_.reply(m.ID, "null");
  } else if (method == "exit") {
    return true;
  } else if (method == "textDocument/didOpen") {
    handleDidOpen(m);
  } else if (method == "textDocument/didChange") {
    handleDidChange(m);
  } else if (method == "textDocument/didClose") {
    handleDidClose(m);
  } else if (method == "textDocument/hover") {
    handleHover(m);
  } else if (method == "textDocument/documentSymbol") {
    handleDocumentSymbol(m);
  } else if (method == "textDocument/definition") {
    handleDefinition(m);
  } else if (method == "textDocument/completion") {
    handleCompletion(m);
  } else if (method == "textDocument/inlayHint") {
    handleInlayHint(m);
  } else if (method == "workspace/executeCommand") {
    handleExecuteCommand(m);
  } else if (!m.ID.empty()) {
    (void)conn_.replyError(m.ID, kMethodNotFound, "unsupported method: " + method);
  }
  return false;
}

void server::replyInvalid(const rpcMessage& m, const Error& err) {
  if (m.ID.empty()) return;  // a notification that fails is dropped
  (void)conn_.replyError(m.ID, kInvalidParams, err.Message());
}

// Settles the position encoding, then announces what the server can do. A request without general
// capabilities leaves enc_ as it was; one that has them but does not list "utf-8" gets UTF-16.
void server::handleInitialize(const rpcMessage& m) {
  if (m.ParamsTree != nullptr) {
    decoder d;
    const Value* general = nullptr;
    std::vector<std::string> encodings;
    if (d.top(*m.ParamsTree, "lsp.initializeParams")) {
      if (const Value* caps = d.object(*m.ParamsTree, "initializeParams", "", "capabilities",
                                       "lsp.clientCapabilities")) {
        general = d.object(*caps, "clientCapabilities", "capabilities", "general",
                           "lsp.generalCapabilities");
        if (general != nullptr) {
          d.strings(*general, "generalCapabilities", "capabilities.general", "positionEncodings",
                    &encodings);
        }
      }
    }
    if (d.err) {
      replyInvalid(m, d.err);
      return;
    }
    if (general != nullptr) {
      bool utf8 = false;
      // "utf-8" is chosen wherever it stands in the client's list.
      for (const std::string& e : encodings) utf8 = utf8 || e == kUTF8;
      std::lock_guard<std::mutex> lock(mu_);
      enc_ = utf8 ? std::string(kUTF8) : std::string(kUTF16);
    }
  }
  std::string enc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    enc = enc_;
  }
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("capabilities").BeginObject();
  w.Key("positionEncoding").String(enc);
  // 1 is the protocol's full synchronisation, where the client sends the whole text on a change.
  // handleDidChange accepts ranged changes as well.
  w.Key("textDocumentSync").Int(1);
  w.Key("hoverProvider").Bool(true);
  w.Key("documentSymbolProvider").Bool(true);
  w.Key("definitionProvider").Bool(true);
  w.Key("completionProvider").BeginObject().EndObject();
  w.Key("inlayHintProvider").Bool(true);
  w.Key("executeCommandProvider").BeginObject();
  w.Key("commands").BeginArray().String(kDashboardCommand).EndArray();
  w.EndObject();
  w.EndObject();
  w.Key("serverInfo").BeginObject();
  w.Key("name").String("fenwold-lsp");
  w.EndObject();
  w.EndObject();
  (void)conn_.reply(m.ID, out);
}

// --- documents ---

void server::handleDidOpen(const rpcMessage& m) {
  // Opening is a notification without a reply, so unusable parameters are dropped in silence, here
  // and at d.err below.
  if (m.ParamsTree == nullptr) return;
  std::string uri, text;
  int32_t version = 0;
  decoder d;
  if (d.top(*m.ParamsTree, "lsp.didOpenParams")) {
    if (const Value* doc =
            d.object(*m.ParamsTree, "didOpenParams", "", "textDocument", "lsp.textDocumentItem")) {
      d.str(*doc, "textDocumentItem", "textDocument", "uri", &uri);
      d.int32(*doc, "textDocumentItem", "textDocument", "version", &version);
      d.str(*doc, "textDocumentItem", "textDocument", "text", &text);
    }
  }
  if (d.err) return;
  // A text of another declared type gets no record, and later requests for it are answered as for
  // a document that is not open. handleDidChange can still add it once its text declares the
  // scenario type.
  if (load::DeclaredType(text) != kScenarioType) return;
  // Shared and const, so workers and request handlers can keep reading this text while a later
  // change puts a new string in the record.
  auto shared = std::make_shared<const std::string>(std::move(text));
  const std::string dir = uriDir(uri);
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto old = docs_.find(uri);
    // On a second open of the same URI the old record may have a pause running; it is stopped
    // before its stop source is overwritten.
    if (old != docs_.end() && old->second.hasTimer) old->second.timer.request_stop();
    document doc;
    doc.uri = uri;
    doc.dir = dir;
    doc.version = version;
    doc.text = shared;
    // The counter runs across documents and is not reset on close, so a worker left from before a
    // close and reopen cannot match the new record's generation.
    doc.gen = gen = ++genSeq_;
    docs_[uri] = std::move(doc);
    activeURI_ = uri;
  }
  // The captures are copies because the worker outlives this call. Its stop source is not kept: a
  // later change does not stop this validation, but the generation check then discards its result.
  workers_.start([this, uri, shared, dir, version, gen](std::stop_token stop) {
    validateAndPublish(uri, shared, dir, version, gen, stop);
  });
}

// Edits a local text without holding mu_, stores it under a new generation and restarts the pause
// before validation. Cached views stay in the record, but model and hover stop using them once the
// generation moves on.
void server::handleDidChange(const rpcMessage& m) {
  if (m.ParamsTree == nullptr) return;
  std::string uri;
  int32_t version = 0;
  std::vector<contentChange> changes;
  decoder d;
  if (d.top(*m.ParamsTree, "lsp.didChangeParams")) {
    const Value& root = *m.ParamsTree;
    if (const Value* doc = d.object(root, "didChangeParams", "", "textDocument",
                                    "lsp.versionedTextDocumentIdentifier")) {
      d.str(*doc, "versionedTextDocumentIdentifier", "textDocument", "uri", &uri);
      d.int32(*doc, "versionedTextDocumentIdentifier", "textDocument", "version", &version);
    }
    if (const Value* list =
            d.array(root, "didChangeParams", "", "contentChanges", "[]lsp.contentChangeEvent")) {
      for (const Value& item : list->items) {
        contentChange c;
        if (d.element(item, "didChangeParams", "contentChanges", "lsp.contentChangeEvent")) {
          lspRange r;
          if (DecodeRange(d, item, "contentChangeEvent", "contentChanges", &r)) c.range = r;
          d.str(item, "contentChangeEvent", "contentChanges", "text", &c.text);
        }
        changes.push_back(std::move(c));
      }
    }
  }
  // One undecodable change drops the whole notification, so a document is not left with some of
  // its edits applied.
  if (d.err || changes.empty()) return;

  // Only this loop changes documents, so the text read here is still the record's below.
  std::shared_ptr<const std::string> base;
  std::string enc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = docs_.find(uri);
    if (it != docs_.end()) base = it->second.text;
    enc = enc_;
  }
  const bool known = base != nullptr;
  // A change without a range replaces the text: the changes before the last such one leave
  // no trace, and the document's text is copied only when a ranged change edits it.
  size_t from = changes.size();
  while (from > 0 && changes[from - 1].range) --from;
  std::string text;
  // For the changes ranged, full, ranged, ranged the loop above stops with from = 2: the text
  // begins as the second change, and the last two are applied to it.
  if (from > 0) {
    text = std::move(changes[from - 1].text);
  } else if (known) {
    text = *base;
  }
  for (size_t i = from; i < changes.size(); ++i) {
    // Order matters: a range refers to the text left by the change before it, so the line starts
    // are found anew at each step.
    applyRangedChange(&text, *changes[i].range, changes[i].text, enc);
  }
  // A change to an unknown URI can create the record, provided the text declares the scenario
  // type. A known document is kept even when the edit alters its type.
  if (!known && load::DeclaredType(text) != kScenarioType) return;
  auto shared = std::make_shared<const std::string>(std::move(text));

  std::lock_guard<std::mutex> lock(mu_);
  auto it = docs_.find(uri);
  if (it == docs_.end()) {
    document doc;
    doc.uri = uri;
    doc.dir = uriDir(uri);
    it = docs_.emplace(uri, std::move(doc)).first;
  }
  document& doc = it->second;
  doc.text = shared;
  doc.version = version;
  // From here on a worker that carries an earlier generation can no longer publish or store its
  // result.
  const uint64_t gen = doc.gen = ++genSeq_;
  activeURI_ = uri;
  // The old pause is stopped before its stop source is replaced below. Changes that follow each
  // other faster than kDebounceMillis thus lead to one validation, of the last text.
  if (doc.hasTimer) doc.timer.request_stop();
  const std::string dir = doc.dir;
  doc.timer = workers_.start([this, uri, shared, dir, version, gen](std::stop_token stop) {
    // The pause: ends early only when the timer is stopped.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> wait(m);
    // The predicate stays false so that a stray wake-up does not end the pause. wait_for therefore
    // returns false for a timeout and for a stop alike, and the token is asked on the next line
    // which of them it was.
    cv.wait_for(wait, stop, std::chrono::milliseconds(kDebounceMillis), [] { return false; });
    if (stop.stop_requested()) return;
    wait.unlock();
    validateAndPublish(uri, shared, dir, version, gen, stop);
  });
  doc.hasTimer = true;
}

void server::handleDidClose(const rpcMessage& m) {
  Result<std::string> uri = DecodeURIParams(m, "didCloseParams");
  if (!uri) return;
  // pub_mu_ is held over both the removal and the empty publication that clears the editor's
  // markers. A validation either wrote its diagnostics before this point or finds the record gone
  // and stays silent, so old markers cannot come back after the close.
  std::lock_guard<std::mutex> pub(pub_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = docs_.find(*uri);
    if (it != docs_.end()) {
      if (it->second.hasTimer) it->second.timer.request_stop();
      docs_.erase(it);
    }
    // The dashboard command falls back to activeURI_, which must not name a closed document.
    if (activeURI_ == *uri) activeURI_.clear();
  }
  if (closed_) return;
  (void)conn_.notify("textDocument/publishDiagnostics",
                     publishParams(*uri, 0, issue::IssueList{}, "", kUTF16));
}

// Runs on a worker thread. The compile, which is the slow part, holds no lock; the generation is
// checked afterwards, because the text may have been changed or closed in the meantime.
void server::validateAndPublish(const std::string& uri, std::shared_ptr<const std::string> text,
                                const std::string& dir, int32_t version, uint64_t gen,
                                std::stop_token stop) {
  compile::CompileResult r = compile::Compile(load::BytesSource{load::NewSourceBuffer(*text, dir)});
  std::string enc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    enc = enc_;
  }
  const std::string params = publishParams(uri, version, r.Issues, *text, enc);
  {
    // Held from the check through the write, so that neither a close nor the shutdown flag can
    // slip in between them.
    std::lock_guard<std::mutex> pub(pub_mu_);
    if (closed_) return;
    bool current = false;
    {
      // mu_ covers just the lookup and is released before the write, so slow output does not block
      // other users of the document table.
      std::lock_guard<std::mutex> lock(mu_);
      auto it = docs_.find(uri);
      current = it != docs_.end() && it->second.gen == gen;
    }
    if (!current) return;
    (void)conn_.notifyWritten("textDocument/publishDiagnostics", params);
  }
  // The caches come after the publication so that building them does not delay the diagnostics.
  fillCaches(uri, text, dir, gen, stop);
}

// Builds the hover view and the model ahead of the first request that needs them. The token is
// looked at between steps, so a build that has begun runs to its end. The results are stored just
// when the document still has generation gen.
void server::fillCaches(const std::string& uri, const std::shared_ptr<const std::string>& text,
                        const std::string& dir, uint64_t gen, std::stop_token stop) {
  if (stop.stop_requested()) return;
  load::Resolved resolved = load::ResolveSource(*text, "");
  auto view = std::make_shared<hoverView>();
  std::shared_ptr<const model::Config> cfg;
  // Without a builder cfg stays null, yet the view still gets its element index.
  if (resolved.Builder) cfg = resolved.Builder->Build().Config;
  view->index = std::move(resolved.Elements);
  view->cfg = cfg;
  if (stop.stop_requested()) return;
  std::shared_ptr<const load::ScenarioModel> built;
  if (dir.empty()) {
    // The same text and directory as the view's: one build serves both.
    if (cfg != nullptr) {
      auto v = load::BuildScenarioModel(cfg, load::ModelFormAuthored, &resolved.Builder->source);
      if (v) built = *v;
    }
  } else {
    auto v = compile::Model(*text, dir, compile::ModelFormAuthored);
    if (v) built = *v;
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = docs_.find(uri);
  if (it == docs_.end() || it->second.gen != gen) return;
  // A request may have built the same view while this worker was busy; what it stored for this
  // generation is kept. The model below is treated alike.
  if (it->second.hoverGen != gen) {
    it->second.hover = std::move(view);
    it->second.hoverGen = gen;
  }
  if (it->second.modelGen != gen) {
    // A failed build is stored as null together with its generation, so model answers null for
    // this text instead of compiling it again.
    it->second.model = std::move(built);
    it->second.modelGen = gen;
  }
}

// Returns the cached model when its generation is the document's; otherwise it builds one on the
// calling thread and stores it. Null means that the document is not open or that the build failed.
std::shared_ptr<const load::ScenarioModel> server::model(const std::string& uri) {
  std::shared_ptr<const std::string> text;
  std::string dir;
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = docs_.find(uri);
    if (it == docs_.end()) return nullptr;
    if (it->second.modelGen == it->second.gen) return it->second.model;
    text = it->second.text;
    dir = it->second.dir;
    gen = it->second.gen;
  }
  std::shared_ptr<const load::ScenarioModel> built;
  // Built without the lock, so a worker may be compiling the same text at this moment. Both
  // results describe one generation, so it does not matter which is stored last.
  if (auto v = compile::Model(*text, dir, compile::ModelFormAuthored)) built = *v;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = docs_.find(uri);
  // The record is looked up again because the lock was released during the build and the earlier
  // iterator may no longer be valid.
  if (it != docs_.end() && it->second.gen == gen) {
    it->second.model = built;
    it->second.modelGen = gen;
  }
  return built;
}

// Follows the pattern of model with a generation of its own, so either cache can be current
// without the other. For an open document the result is not null, though its cfg may be.
std::shared_ptr<const hoverView> server::hover(const std::string& uri) {
  std::shared_ptr<const std::string> text;
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = docs_.find(uri);
    if (it == docs_.end()) return nullptr;
    if (it->second.hoverGen == it->second.gen) return it->second.hover;
    text = it->second.text;
    gen = it->second.gen;
  }
  load::Resolved resolved = load::ResolveSource(*text, "");
  auto view = std::make_shared<hoverView>();
  if (resolved.Builder) view->cfg = resolved.Builder->Build().Config;
  view->index = std::move(resolved.Elements);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = docs_.find(uri);
  if (it != docs_.end() && it->second.gen == gen) {
    it->second.hover = view;
    it->second.hoverGen = gen;
  }
  return view;
}

// One locked read yields text, directory and encoding that belong together. For an unknown
// document the text is an empty string rather than null, so it can be dereferenced, and open tells
// the two cases apart.
server::snap server::snapshot(const std::string& uri) {
  std::lock_guard<std::mutex> lock(mu_);
  snap s;
  s.enc = enc_;
  auto it = docs_.find(uri);
  if (it == docs_.end()) {
    s.text = std::make_shared<const std::string>();
    return s;
  }
  s.text = it->second.text;
  s.dir = it->second.dir;
  s.open = true;
  return s;
}

// --- features ---

void server::handleHover(const rpcMessage& m) {
  Result<positionParams> p = DecodePositionParams(m, "hoverParams");
  if (!p) return replyInvalid(m, p.error());
  const snap s = snapshot(p->uri);
  if (!s.open) {
    (void)conn_.reply(m.ID, "null");
    return;
  }
  // The snapshot and the view from hover describe the same text, because documents are changed on
  // the loop's thread and this handler runs on it. The line and column therefore fit the view's
  // index.
  const EngineCursor c = engineCursor(*s.text, p->line, p->character, s.enc);
  std::shared_ptr<const hoverView> view = hover(p->uri);
  editor::EditContext ctx;
  if (view != nullptr) ctx = editor::DescribeAt(view->index, view->cfg.get(), c.line, c.col);
  if (!ctx.Target.Found) {
    (void)conn_.reply(m.ID, "null");
    return;
  }
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("contents").BeginObject();
  w.Key("kind").String("markdown");
  w.Key("value").String(RenderHover(ctx));
  w.EndObject();
  w.EndObject();
  (void)conn_.reply(m.ID, out);
}

void server::handleDocumentSymbol(const rpcMessage& m) {
  Result<std::string> uri = DecodeURIParams(m, "documentSymbolParams");
  if (!uri) return replyInvalid(m, uri.error());
  const snap s = snapshot(*uri);
  if (!s.open) {
    (void)conn_.reply(m.ID, "[]");
    return;
  }
  std::shared_ptr<const load::ScenarioModel> view = model(*uri);
  const std::vector<editor::ScenarioSymbol> symbols = editor::DocumentSymbols(view.get());
  std::string out;
  json::Writer w(&out);
  // The temporary Lines lives until the outermost WriteSymbols call returns, which covers the
  // recursion.
  WriteSymbols(w, symbols, Lines(*s.text), s.enc);
  (void)conn_.reply(m.ID, out);
}

// Finds the slot under the cursor in the hover view, then looks up the slot's value in the model.
// The target is a place in the same document, so the reply repeats the request's URI and the range
// uses the same lines.
void server::handleDefinition(const rpcMessage& m) {
  Result<positionParams> p = DecodePositionParams(m, "definitionParams");
  if (!p) return replyInvalid(m, p.error());
  const snap s = snapshot(p->uri);
  if (!s.open) {
    (void)conn_.reply(m.ID, "null");
    return;
  }
  const Lines lines(*s.text);
  const EngineCursor c = engineCursor(lines, p->line, p->character, s.enc);
  std::shared_ptr<const hoverView> view = hover(p->uri);
  // Without a view an empty slot goes through the same lookup, and def.Found decides the reply.
  const editor::Slot slot =
      view != nullptr ? editor::SlotAt(view->index, c.line, c.col, c.byte) : editor::Slot{};
  std::shared_ptr<const load::ScenarioModel> mv = model(p->uri);
  const editor::Definition def =
      editor::DefinitionForSlot(slot.Kind, slot.Machine, slot.Value, mv.get());
  if (!def.Found) {
    (void)conn_.reply(m.ID, "null");
    return;
  }
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("uri").String(p->uri);
  w.Key("range");
  WriteRange(w, rangeFor(lines, def.Line, def.Col, s.enc));
  w.EndObject();
  (void)conn_.reply(m.ID, out);
}

// Takes the same way to the slot as handleDefinition, then asks the model for candidates. Having
// nothing to offer is answered with an empty array, not with null.
void server::handleCompletion(const rpcMessage& m) {
  Result<positionParams> p = DecodePositionParams(m, "completionParams");
  if (!p) return replyInvalid(m, p.error());
  const snap s = snapshot(p->uri);
  if (!s.open) {
    (void)conn_.reply(m.ID, "[]");
    return;
  }
  const EngineCursor c = engineCursor(*s.text, p->line, p->character, s.enc);
  std::shared_ptr<const hoverView> view = hover(p->uri);
  const editor::Slot slot =
      view != nullptr ? editor::SlotAt(view->index, c.line, c.col, c.byte) : editor::Slot{};
  std::shared_ptr<const load::ScenarioModel> mv = model(p->uri);
  const std::vector<editor::CompletionItem> items =
      editor::CandidatesForSlot(slot.Kind, slot.Machine, slot.Value, mv.get());
  std::string out;
  json::Writer w(&out);
  w.BeginArray();
  for (const editor::CompletionItem& item : items) {
    w.BeginObject();
    w.Key("label").String(item.Label);
    w.Key("kind").Int(CompletionKind(item.Kind));
    if (!item.Detail.empty()) w.Key("detail").String(item.Detail);
    w.EndObject();
  }
  w.EndArray();
  (void)conn_.reply(m.ID, out);
}

// Compiles the text anew for each request on an open document, on the loop's own thread, so the
// next message waits until the hints are done.
void server::handleInlayHint(const rpcMessage& m) {
  if (m.ParamsTree == nullptr) return replyInvalid(m, ErrNoParams());
  std::string uri;
  decoder d;
  if (d.top(*m.ParamsTree, "lsp.inlayHintParams")) {
    if (const Value* doc = d.object(*m.ParamsTree, "inlayHintParams", "", "textDocument",
                                    "lsp.textDocumentIdentifier")) {
      d.str(*doc, "textDocumentIdentifier", "textDocument", "uri", &uri);
    }
    // The requested range is decoded so that a malformed one is reported, but it does not limit
    // the result: the hints cover the whole document.
    lspRange unused;
    DecodeRange(d, *m.ParamsTree, "inlayHintParams", "", &unused);
  }
  if (d.err) return replyInvalid(m, d.err);
  const snap s = snapshot(uri);
  if (!s.open) {
    (void)conn_.reply(m.ID, "[]");
    return;
  }
  const staticResult counts = staticCounts(*s.text, s.dir);
  std::vector<editor::ScenarioSymbol> symbols;
  // Without counts inlayHintsFor returns nothing, so the model is not asked for. The temporary
  // pointer keeps the model alive until DocumentSymbols has returned.
  if (!counts.counts.empty()) symbols = editor::DocumentSymbols(model(uri).get());
  const std::vector<inlayHint> hints = inlayHintsFor(counts, symbols, *s.text, s.enc);
  std::string out;
  json::Writer w(&out);
  w.BeginArray();
  for (const inlayHint& h : hints) {
    w.BeginObject();
    w.Key("position");
    WritePosition(w, h.Position);
    w.Key("label").String(h.Label);
    if (h.Kind != 0) w.Key("kind").Int(h.Kind);
    if (!h.Tooltip.empty()) w.Key("tooltip").String(h.Tooltip);
    if (h.PaddingLeft) w.Key("paddingLeft").Bool(true);
    w.EndObject();
  }
  w.EndArray();
  (void)conn_.reply(m.ID, out);
}

// --- the dashboard command ---

void server::handleExecuteCommand(const rpcMessage& m) {
  if (m.ParamsTree == nullptr) return replyInvalid(m, ErrNoParams());
  std::string command;
  std::vector<Value> arguments;
  decoder d;
  if (d.top(*m.ParamsTree, "lsp.executeCommandParams")) {
    d.str(*m.ParamsTree, "executeCommandParams", "", "command", &command);
    if (const Value* list =
            d.array(*m.ParamsTree, "executeCommandParams", "", "arguments", "[]interface {}")) {
      arguments = list->items;
    }
  }
  if (d.err) return replyInvalid(m, d.err);
  if (command != kDashboardCommand) {
    if (!m.ID.empty()) (void)conn_.replyError(m.ID, kInvalidParams, "unknown command: " + command);
    return;
  }
  openValidationDashboard(m, arguments);
}

// The first argument may be an object with a "uri" string or a bare string. When it is missing,
// empty or of another kind, the document last opened or changed is used; that is an empty string
// once this document has been closed.
std::string server::commandTargetURI(const std::vector<Value>& arguments) {
  if (!arguments.empty()) {
    const Value& first = arguments.front();
    if (first.kind == Value::Kind::kObject) {
      if (const Value* uri = first.Find("uri");
          uri != nullptr && uri->kind == Value::Kind::kString && !uri->text.empty()) {
        return uri->text;
      }
    } else if (first.kind == Value::Kind::kString && !first.text.empty()) {
      return first.text;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  return activeURI_;
}

// This is a request from the server to the client, so it carries an id. The client's answer comes
// back as a message without a method, which handle skips. The rising number keeps the ids of one
// session apart.
void server::showDocument(const std::string& address) {
  int64_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seq = ++reqSeq_;
  }
  std::string id;
  json::Writer iw(&id);
  // The id is written as a JSON string, quotes included.
  iw.String("dashboard-" + Itoa(seq));
  std::string params;
  json::Writer w(&params);
  w.BeginObject();
  w.Key("uri").String(address);
  w.Key("external").Bool(true);
  w.EndObject();
  (void)conn_.call(id, "window/showDocument", params);  // a failure to send is ignored
}

// Starts the dashboard, runs the buffer, puts the run on display and asks the client to open the
// address, in that order. A failing step ends the command with a message that says how far it
// came.
void server::openValidationDashboard(const rpcMessage& m, const std::vector<Value>& arguments) {
  // Failures are reported as an ordinary result with started set to false, so the client has one
  // shape to read. Without an id nothing is sent.
  auto answer = [&](const std::string& url, bool started, const std::string& message) {
    if (m.ID.empty()) return;
    std::string out;
    json::Writer w(&out);
    w.BeginObject();
    w.Key("url").String(url);
    w.Key("started").Bool(started);
    w.Key("message").String(message);
    w.EndObject();
    (void)conn_.reply(m.ID, out);
  };
  const std::string uri = commandTargetURI(arguments);
  std::shared_ptr<const std::string> text;
  std::string dir;
  {
    // The shared pointer keeps this text alive after the lock is released, so the run below does
    // not hold up the document table.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = docs_.find(uri);
    if (it != docs_.end()) {
      text = it->second.text;
      dir = it->second.dir;
    }
  }
  if (text == nullptr) return answer("", false, "open a Fenwold scenario buffer first");
  // The dashboard starts before the buffer is run, so a buffer that fails to run can still be
  // answered with the dashboard's address.
  if (Status st = dash_.Start({}); !st) {
    return answer("", false, "could not start the validation dashboard: " + st.error().Message());
  }
  Result<std::shared_ptr<dashboard::Dashboard>> d = dashboard::RunBuffer({}, *text, dir);
  if (!d) {
    return answer(
        dash_.URL(), false,
        "validation dashboard is up, but this buffer did not run: " + d.error().Message());
  }
  // Reached after a successful run only, so a buffer that fails to run leaves the dashboard's
  // previous content in place.
  dash_.Swap(std::move(*d));
  const std::string address = dash_.URL();
  showDocument(address);
  answer(address, true, "running this buffer on the validation dashboard; opening " + address);
}

}  // namespace fen::lsp
