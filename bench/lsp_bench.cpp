// The language server in process over a pipe pair, holding the validated 10,000-line scenario
// of scenario.h, against one Compile of the same text in the same run:
//   lsp-diagnostics/compile  from writing a didChange to reading its publishDiagnostics, less
//                            the 300 ms pause
//   lsp-hover/compile        a hover deep in the file, write to reply
//   lsp-completion/compile   a completion at the same place
// Each time is the median of several runs. The run fails when the scenario does not compile
// without errors or the server answers something unexpected.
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

  std::vector<double> compile;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    fen::compile::CompileResult r =
        fen::compile::Compile(fen::load::BytesSource{fen::load::NewSourceBuffer(text, "")});
    compile.push_back(Seconds(Clock::now() - t0));
    if (r.hasErrors || r.Config == nullptr) {
      std::fprintf(stderr, "the benchmark scenario does not compile\n");
      return 1;
    }
  }
  const double base = Median(compile);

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
  client.Send(R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":)" +
              Quoted(uri) + R"(,"version":1,"text":)" + Quoted(text) + "}}}");
  client.Await("textDocument/publishDiagnostics", "");

  std::vector<double> diagnostics;
  for (int v = 2; v < 9; ++v) {
    const std::string change =
        R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":)" +
        Quoted(uri) + R"(,"version":)" + std::to_string(v) + R"(},"contentChanges":[{"text":)" +
        Quoted(text) + "}]}}";
    const auto t0 = Clock::now();
    client.Send(change);
    fen::lsp::rpcMessage m = client.Await("textDocument/publishDiagnostics", "");
    diagnostics.push_back(Seconds(Clock::now() - t0) - 0.300);
    const fen::json::Value* version = m.ParamsTree ? m.ParamsTree->Find("version") : nullptr;
    if (version == nullptr || version->text != std::to_string(v)) {
      std::fprintf(stderr, "lsp_bench: unexpected publication\n");
      return 1;
    }
  }

  // Deep in the file: the target state of the last transition.
  const std::string needle = "                state: s";
  const size_t at = text.rfind(needle) + needle.size() - 1;
  const int64_t line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  const int64_t character = static_cast<int64_t>(at - text.rfind('\n', at) - 1);
  auto request = [&](const char* method, int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
           R"(","params":{"textDocument":{"uri":)" + Quoted(uri) + R"(},"position":{"line":)" +
           std::to_string(line) + R"(,"character":)" + std::to_string(character) + "}}}";
  };
  auto timed = [&](const char* method, int first) {
    std::vector<double> out;
    for (int i = 0; i < 21; ++i) {
      const int id = first + i;
      const auto t0 = Clock::now();
      client.Send(request(method, id));
      fen::lsp::rpcMessage m = client.Await("", std::to_string(id));
      if (i > 0) out.push_back(Seconds(Clock::now() - t0));  // the first may fill the caches
      if (m.Result.empty() || m.Result == "null" || m.Result == "[]") {
        std::fprintf(stderr, "lsp_bench: %s answered %s\n", method, m.Result.c_str());
        std::exit(1);
      }
    }
    return Median(out);
  };
  const double hover = timed("textDocument/hover", 100);
  const double completion = timed("textDocument/completion", 200);

  client.Send(R"({"jsonrpc":"2.0","method":"exit"})");
  serve.join();
  ::close(to_server[1]);
  ::close(to_server[0]);
  ::close(from_server[0]);

  const double diag = Median(diagnostics);
  std::printf("compile %.3f ms, diagnostics %.3f ms (after the pause), hover %.3f ms, completion %.3f ms\n",
              base * 1e3, diag * 1e3, hover * 1e3, completion * 1e3);
  std::printf("ratio lsp-diagnostics/compile: %.3f (goal <= 1.2)\n", diag / base);
  std::printf("ratio lsp-hover/compile: %.4f (goal <= 0.05)\n", hover / base);
  std::printf("ratio lsp-completion/compile: %.4f (goal <= 0.05)\n", completion / base);
  return 0;
}
