// The language server's state and its handlers. Internal to the package; the entry is Serve
// (lsp.h).
//
// Threads and locks. One read loop reads and dispatches; validations run on worker threads
// (one per open, one one-shot timer per change). mu_ guards the documents, the encoding, the
// active URI, the generation counter and the request counter; it is never held while a text is
// compiled, a view is built or a frame is written. pub_mu_ is taken before mu_ and held across
// the currency test of a publication and its write, so that a stale result never lands after
// a newer one or after a close's empty list. The connection's own lock makes frames whole.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/engine/compile/issue/issue.h"
#include "core/engine/compile/view/view.h"
#include "core/engine/compile/provenance/provenance.h"
#include "core/engine/model/config.h"
#include "core/lsp/conn.h"
#include "core/lsp/dashboard/dashboard.h"
#include "core/lsp/position.h"
#include "features/editor/outline.h"

namespace fen::lsp {

inline constexpr std::string_view kScenarioType = "fenwold_scenario";
inline constexpr int kDebounceMillis = 300;
inline constexpr std::string_view kDashboardCommand = "fenwold.openValidationDashboard";

// What hover and slots read of a text, built once per generation: the source index and the
// configuration built from it with an empty base directory (null when the text does not decode).
struct hoverView {
  provenance::Index index;
  std::shared_ptr<const model::Config> cfg;
};

// One open scenario document. Every field is guarded by the server's mu_.
struct document {
  std::string uri;
  std::string dir;  // the directory of a "file://" URI; empty otherwise
  int32_t version = 0;
  std::shared_ptr<const std::string> text = std::make_shared<const std::string>();
  uint64_t gen = 0;        // from the server's one counter: raised on every accepted open or change
  std::stop_source timer;  // the pending delayed validation; stopped by the next change or close
  bool hasTimer = false;
  std::shared_ptr<const load::ScenarioModel> model;  // the cached view, for modelGen
  uint64_t modelGen = 0;
  std::shared_ptr<const hoverView> hover;  // the cached index and configuration, for hoverGen
  uint64_t hoverGen = 0;
};

// The threads a server started: validations and timers. Each is joined before Serve returns.
class workers {
 public:
  ~workers() { stopAll(); }
  // Runs fn on a new thread; returns the thread's stop source. Joins threads already done.
  std::stop_source start(std::function<void(std::stop_token)> fn);
  // Asks every thread to stop and joins them all.
  void stopAll();

 private:
  struct worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::mutex mu_;
  std::vector<std::unique_ptr<worker>> list_;  // guarded by mu_
};

// The diagnostics of one validation: the issues mapped to protocol records, as the params of
// "textDocument/publishDiagnostics".
std::string publishParams(std::string_view uri, int32_t version, const issue::IssueList& issues,
                          std::string_view text, std::string_view enc);
// Applies one ranged change: the range, in the agreed encoding and clamped as a cursor is,
// is replaced by the text; an end before the start counts as the start.
void applyRangedChange(std::string* text, const lspRange& range, std::string_view replacement,
                       std::string_view enc);
// The directory of a document URI: for "file://" the decoded path without its last element.
std::string uriDir(std::string_view uri);
// A short count: "999", "2.5k", "1.0M", "3.2B", "1.0T" (one decimal from 1000 on).
std::string humanCount(int64_t n);

// The estimate for one entity type and one marked state (inlay hints).
struct machineCount {
  std::string Machine;
  int64_t Seed = 0;
  std::string Spawn;
  int64_t ProjectedRows = 0;
};
struct stateMark {
  std::string Machine;
  std::string State;
  std::string Kind;  // "unreachable" or "defaulted"
};
struct staticResult {
  std::vector<machineCount> counts;
  std::vector<stateMark> marks;
};
// Compiles the text afresh and reads the static analyses; empty unless it compiles cleanly.
staticResult staticCounts(std::string_view text, const std::string& dir);
std::string spawnDescriptor(const model::StateMachine& sm);
std::string machineCountLabel(const std::string& machine, int64_t seed, const std::string& spawn,
                              int64_t projected);
struct inlayHint {
  lspPosition Position;
  std::string Label;
  int64_t Kind = 1;
  std::string Tooltip;
  bool PaddingLeft = true;
};
std::vector<inlayHint> inlayHintsFor(const staticResult& counts,
                                     const std::vector<editor::ScenarioSymbol>& symbols,
                                     std::string_view text, std::string_view enc);

class server {
 public:
  server(int in_fd, int out_fd) : conn_(in_fd, out_fd) {}
  ~server() { shutdownWorkers(); }

  Status run(std::stop_token stop);
  // Dispatches one message; true when the loop must stop ("exit").
  bool handle(const rpcMessage& m);

 private:
  // Snapshots under mu_.
  struct snap {
    std::shared_ptr<const std::string> text;
    std::string dir;
    std::string enc;
    bool open = false;
  };
  snap snapshot(const std::string& uri);

  void handleInitialize(const rpcMessage& m);
  void handleDidOpen(const rpcMessage& m);
  void handleDidChange(const rpcMessage& m);
  void handleDidClose(const rpcMessage& m);
  void handleHover(const rpcMessage& m);
  void handleDocumentSymbol(const rpcMessage& m);
  void handleDefinition(const rpcMessage& m);
  void handleCompletion(const rpcMessage& m);
  void handleInlayHint(const rpcMessage& m);
  void handleExecuteCommand(const rpcMessage& m);

  // The dashboard command: runs the target document on the validation dashboard and answers
  // with the address; every failure is an answer with "started" false.
  void openValidationDashboard(const rpcMessage& m, const std::vector<json::Value>& arguments);
  // The URI the command runs: the first argument's "uri", or the first argument as a text,
  // or else the active document.
  std::string commandTargetURI(const std::vector<json::Value>& arguments);
  // Sends "window/showDocument" for the address; the editor's answer is not awaited.
  void showDocument(const std::string& address);

  // Compiles one captured text and publishes its diagnostics if the document is still at gen.
  void validateAndPublish(const std::string& uri, std::shared_ptr<const std::string> text,
                          const std::string& dir, int32_t version, uint64_t gen,
                          std::stop_token stop);
  // Fills the per-generation caches of a document still at gen.
  void fillCaches(const std::string& uri, const std::shared_ptr<const std::string>& text,
                  const std::string& dir, uint64_t gen, std::stop_token stop);
  // The editor view of the open document's current text, or null.
  std::shared_ptr<const load::ScenarioModel> model(const std::string& uri);
  // The index and hover configuration of the open document's current text, or null.
  std::shared_ptr<const hoverView> hover(const std::string& uri);

  void replyInvalid(const rpcMessage& m, const Error& err);
  void shutdownWorkers();

  conn conn_;
  workers workers_;
  dashboard::Server dash_;  // idle until the dashboard command first runs; has its own lock

  std::mutex pub_mu_;    // taken before mu_; held across a publication's test and write
  bool closed_ = false;  // guarded by pub_mu_: Serve has ended, nothing more is published

  std::mutex mu_;
  std::string enc_ = std::string(kUTF16);  // guarded by mu_
  std::string activeURI_;                  // guarded by mu_
  std::map<std::string, document> docs_;   // guarded by mu_
  uint64_t genSeq_ = 0;                    // guarded by mu_
  int64_t reqSeq_ = 0;                     // guarded by mu_; requests sent to the editor
};

}  // namespace fen::lsp
