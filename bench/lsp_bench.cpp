// The language server in process over a pipe pair, holding the validated 10,000-line scenario
// of scenario.h, against one Compile of the same text in the same run:
//   lsp-diagnostics/compile  from writing a didChange to reading its publishDiagnostics, less
//                            the 300 ms pause
//   lsp-hover/compile        a hover deep in the file, write to reply
//   lsp-completion/compile   a completion at the same place
// The machine is shared and its load drifts, so each measurement is paired with the mean of
// the baseline Compiles run just before and just after it, and each ratio is the median of
// the per-pair ratios of wall time over many pairs; the same on the process's CPU time (the
// pause costs none; the client thread only waits) is printed beside it. Between changes the bench waits until the server's background
// work for the last one is done. The run fails when the scenario does not compile without
// errors or the server answers something unexpected.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/scenario.h"
#include "core/engine/compile/compile.h"
#include "core/lsp/conn.h"
#include "core/lsp/lsp.h"
#include "platform/json/json.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds used by every thread of this process so far.
double ProcessCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Sample {
  std::vector<double> wall, cpu;          // of the measured operation
  std::vector<double> baseWall, baseCPU;  // the mean of the Compiles before and after each
  double lastWall = 0, lastCPU = 0;       // the last baseline, before the next measurement
};

// One baseline Compile of text: the one after the last measurement of s (when there is one)
// and before the next.
void Baseline(const std::string& text, Sample* s) {
  const auto t0 = Clock::now();
  const double c0 = ProcessCPU();
  fen::compile::CompileResult r =
      fen::compile::Compile(fen::load::BytesSource{fen::load::NewSourceBuffer(text, "")});
  const double cpu = ProcessCPU() - c0;
  const double wall = Seconds(Clock::now() - t0);
  if (r.hasErrors || r.Config == nullptr) {
    std::fprintf(stderr, "the benchmark scenario does not compile\n");
    std::exit(1);
  }
  if (s->baseWall.size() < s->wall.size()) {
    s->baseWall.push_back((s->lastWall + wall) / 2);
    s->baseCPU.push_back((s->lastCPU + cpu) / 2);
  }
  s->lastWall = wall;
  s->lastCPU = cpu;
}

double MedianRatio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / b[i]);
  return Median(r);
}

class Client {
 public:
  Client(int in, int out) : in_(in), src_(out), reader_(&src_) {}

  void Send(const std::string& body) {
    const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::string_view rest = frame; !rest.empty();) {
      ssize_t n = ::write(in_, rest.data(), rest.size());
      if (n <= 0) std::abort();
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The next message whose method (for notifications) or id (for replies) matches.
  fen::lsp::rpcMessage Await(const std::string& method, const std::string& id) {
    while (true) {
      fen::Result<fen::lsp::rpcMessage> m = reader_.read();
      if (!m) {
        std::fprintf(stderr, "lsp_bench: %s\n", m.error().Message().c_str());
        std::exit(1);
      }
      if (!method.empty() && m->Method == method) return *m;
      if (!id.empty() && m->ID == id) return *m;
    }
  }

 private:
  int in_;
  fen::lsp::fdSource src_;
  fen::lsp::frameReader reader_;
};

std::string Quoted(const std::string& s) { return fen::json::QuoteString(s); }

}  // namespace

int main() {
  const std::string text = fen::bench::GenerateScenario(fen::bench::kScenarioLines);
  int lines = 0;
  for (char c : text) lines += c == '\n';
  std::printf("scenario: %d lines, %zu bytes\n", lines, text.size());

  Sample warm;
  for (int i = 0; i < 3; ++i) Baseline(text, &warm);

  int to_server[2], from_server[2];
  if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) return 1;
  std::thread serve([&] {
    fen::Status st = fen::lsp::Serve(std::stop_token{}, to_server[0], from_server[1]);
    if (!st) std::fprintf(stderr, "lsp_bench: serve: %s\n", st.error().Message().c_str());
    ::close(from_server[1]);
  });
  Client client(to_server[1], from_server[0]);
  client.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  client.Await("", "1");
  const std::string uri = "untitled:bench";
  client.Send(
      R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":)" +
      Quoted(uri) + R"(,"version":1,"text":)" + Quoted(text) + "}}}");
  client.Await("textDocument/publishDiagnostics", "");

  Sample diagnostics;
  constexpr int kChanges = 25;
  for (int v = 2; v < 2 + kChanges; ++v) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the last change's caches
    Baseline(text, &diagnostics);
    const std::string change =
        R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":)" +
        Quoted(uri) + R"(,"version":)" + std::to_string(v) + R"(},"contentChanges":[{"text":)" +
        Quoted(text) + "}]}}";
    const auto t0 = Clock::now();
    const double c0 = ProcessCPU();
    client.Send(change);
    fen::lsp::rpcMessage m = client.Await("textDocument/publishDiagnostics", "");
    diagnostics.cpu.push_back(ProcessCPU() - c0);
    diagnostics.wall.push_back(Seconds(Clock::now() - t0) - 0.300);
    const fen::json::Value* version = m.ParamsTree ? m.ParamsTree->Find("version") : nullptr;
    if (version == nullptr || version->text != std::to_string(v)) {
      std::fprintf(stderr, "lsp_bench: unexpected publication\n");
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Baseline(text, &diagnostics);  // after the last change

  // Deep in the file: the target state of the last transition.
  const std::string needle = "                state: s";
  const size_t at = text.rfind(needle) + needle.size() - 1;
  const int64_t line =
      std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  const int64_t character = static_cast<int64_t>(at - text.rfind('\n', at) - 1);
  auto request = [&](const char* method, int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
           R"(","params":{"textDocument":{"uri":)" + Quoted(uri) + R"(},"position":{"line":)" +
           std::to_string(line) + R"(,"character":)" + std::to_string(character) + "}}}";
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto timed = [&](const char* method, int first) {
    Sample out;
    for (int i = 0; i < 22; ++i) {
      const int id = first + i;
      if (i > 0) Baseline(text, &out);
      const auto t0 = Clock::now();
      const double c0 = ProcessCPU();
      client.Send(request(method, id));
      fen::lsp::rpcMessage m = client.Await("", std::to_string(id));
      if (i > 0) {  // the first may fill the caches
        out.cpu.push_back(ProcessCPU() - c0);
        out.wall.push_back(Seconds(Clock::now() - t0));
      }
      if (m.Result.empty() || m.Result == "null" || m.Result == "[]") {
        std::fprintf(stderr, "lsp_bench: %s answered %s\n", method, m.Result.c_str());
        std::exit(1);
      }
    }
    Baseline(text, &out);  // after the last request
    return out;
  };
  const Sample hover = timed("textDocument/hover", 100);
  const Sample completion = timed("textDocument/completion", 200);

  client.Send(R"({"jsonrpc":"2.0","method":"exit"})");
  serve.join();
  ::close(to_server[1]);
  ::close(to_server[0]);
  ::close(from_server[0]);

  auto report = [&](const char* name, const Sample& s, const char* goal) {
    std::printf("%s %.3f ms wall, %.3f ms cpu; compile %.3f ms wall, %.3f ms cpu; cpu ratio %.4f\n",
                name, Median(s.wall) * 1e3, Median(s.cpu) * 1e3, Median(s.baseWall) * 1e3,
                Median(s.baseCPU) * 1e3, MedianRatio(s.cpu, s.baseCPU));
    std::printf("ratio lsp-%s/compile: %.4f (goal %s)\n", name, MedianRatio(s.wall, s.baseWall),
                goal);
  };
  report("diagnostics", diagnostics, "<= 1.2");
  report("hover", hover, "<= 0.05");
  report("completion", completion, "<= 0.05");
  return 0;
}
