/*
 * Checks the language server at two levels. The first tests call the pure helpers directly with
 * small inputs and compare exact strings and positions. The last two run the whole server in this
 * process over a pair of pipes: framed JSON-RPC messages go in, closing the write end tells the
 * server that the input is over, and the collected output is examined after Serve returns. Those
 * two depend on the order in which pipe ends are closed, because a reader sees the end of a pipe
 * only once its write end is closed.
 */
#include "core/lsp/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/engine/compile/issue/issue.h"
#include "core/lsp/conn.h"
#include "core/lsp/lsp.h"
#include "platform/json/json.h"

namespace fen::lsp {
namespace {

TEST(ServerTest, URIDirectory) {
  struct Case {
    std::string uri, want;
  };
  const Case cases[] = {
      {"file:///home/u/shop/scenario.yaml", "/home/u/shop"},
      {"file:///home/u/my%20shop/s.yaml", "/home/u/my shop"},
      {"file://host/srv/s.yaml", "/srv"},
      {"file:///s.yaml", "/"},
      {"file:///bad%zz/s.yaml", ""},
      {"file://", ""},
      {"untitled:Untitled-1", ""},
      {"FILE:///x/y.yaml", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(uriDir(c.uri), c.want) << c.uri;
}

TEST(ServerTest, CountsAndLabels) {
  EXPECT_EQ(humanCount(0), "0");
  EXPECT_EQ(humanCount(999), "999");
  EXPECT_EQ(humanCount(2500), "2.5k");
  EXPECT_EQ(humanCount(1000000), "1.0M");
  EXPECT_EQ(humanCount(3200000000), "3.2B");
  // 2^62 is about 4.6e18. T is the largest unit, so the number before it simply grows: 4.6e18 /
  // 1e12 gives 4611686.0.
  EXPECT_EQ(humanCount(int64_t{1} << 62), "4611686.0T");
  EXPECT_EQ(machineCountLabel("A", 100, "", 100), "seed 100 \u00b7 peak ~100");
  EXPECT_EQ(machineCountLabel("A", 2, "min_active=3", 2500),
            "seed 2 \u00b7 min_active=3 \u00b7 peak ~2.5k");
  // With no seed, no spawn text and no projected rows the label is empty. The hint test below
  // relies on this: its machine B has zero counts and gets no hint.
  EXPECT_EQ(machineCountLabel("A", 0, "", 0), "");
  model::StateMachine sm;
  EXPECT_EQ(spawnDescriptor(sm), "");
  auto p = std::make_shared<model::SpawnPolicy>();
  p->Strategy = model::SpawnStrategy::kProbability;
  // A small probability is printed in exponent form, so it does not round to zero in the label.
  p->Probability = 0.00001;
  p->Count = 2;
  sm.Spawn = p;
  EXPECT_EQ(spawnDescriptor(sm), "probability=1e-05 count=2");
}

TEST(ServerTest, HintsFollowTheOutline) {
  staticResult counts;
  counts.counts = {{"A", 100, "", 100}, {"B", 0, "", 0}};
  counts.marks = {{"A", "s1", "unreachable"}, {"A", "s1", "defaulted"}, {"A", "s2", "defaulted"}};
  const std::string text = "x\r\n  A:\r\n    s1: \xC3\xA9\n    s2:\n  B:\n";
  std::vector<editor::ScenarioSymbol> symbols = {
      {"A",
       "machine",
       2,
       3,
       {{"f", "field", 3, 1, {}},
        {"s1", "state", 3, 5, {}},
        {"s2", "state", 4, 5, {}},
        {"s3", "state", 0, 0, {}}}},
      {"B", "machine", 5, 3, {}},
  };
  const std::vector<inlayHint> hints = inlayHintsFor(counts, symbols, text, "utf-8");
  ASSERT_EQ(hints.size(), 3u);
  EXPECT_EQ(hints[0].Label, "seed 100 \u00b7 peak ~100");
  EXPECT_EQ(hints[0].Position, (lspPosition{1, 4}));   // before the CR
  EXPECT_EQ(hints[1].Label, "unreachable");            // wins over "defaulted"
  EXPECT_EQ(hints[1].Position, (lspPosition{2, 10}));  // after the two bytes of U+00E9
  EXPECT_EQ(hints[2].Label, "passive (default)");
  EXPECT_TRUE(inlayHintsFor(staticResult{}, symbols, text, "utf-8").empty());
}

TEST(ServerTest, DiagnosticsParams) {
  issue::IssueList issues;
  issues.push_back(issue::New(issue::rules::A9, issue::Stage::kParse, "no type"));
  issues.back().Position = {2, 3};
  issues.push_back(issue::New(issue::rules::A10, issue::Stage::kParse, "other type"));
  const std::string got = publishParams("file:///s.yaml", 4, issues, "a\nbb ccc\n", "utf-16");
  EXPECT_EQ(got, R"({"uri":"file:///s.yaml","version":4,"diagnostics":[)"
                 R"({"range":{"start":{"line":1,"character":2},"end":{"line":1,"character":3}},)"
                 R"("severity":2,"code":"A9","source":"fenwold/parse","message":"no type"},)"
                 R"({"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},)"
                 R"("severity":1,"code":"A10","source":"fenwold/parse","message":"other type"}]})");
  // Version 0 is left out of the params, and an empty issue list still gives an empty array, which
  // is what clears earlier diagnostics in the editor.
  EXPECT_EQ(publishParams("u", 0, {}, "", "utf-16"), R"({"uri":"u","diagnostics":[]})");
}

TEST(ServerTest, RangedChanges) {
  // In UTF-16 units a is at 0, U+00E9 at 1, the surrogate pair at 2 and 3, and z at 4. In UTF-8
  // bytes U+00E9 covers 1 to 3, so the same numbers select different text depending on the
  // encoding.
  const std::string accents = "a\xC3\xA9\xF0\x9F\x98\x80z\n";  // a, U+00E9, U+1F600, z
  struct Case {
    std::string name, text;
    lspRange range;
    std::string replacement, enc, want;
  };
  const Case cases[] = {
      {"replace within a line", "name: ab\n", {{0, 6}, {0, 8}}, "xyz", "utf-16", "name: xyz\n"},
      {"insert", "ab\n", {{0, 1}, {0, 1}}, "-", "utf-16", "a-b\n"},
      {"across lines", "ab\ncd\nef", {{0, 1}, {2, 1}}, "", "utf-16", "af"},
      {"an end before the start is the start", "abcd", {{0, 3}, {0, 1}}, "X", "utf-16", "abcXd"},
      {"clamped past the end", "ab\ncd", {{1, 1}, {9, 99}}, "!", "utf-16", "ab\nc!"},
      {"a negative line is the first", "ab", {{-3, 0}, {-1, 1}}, ">", "utf-16", ">b"},
      {"utf-16 units after a surrogate pair", accents, {{0, 4}, {0, 5}}, "Z", "utf-16",
       "a\xC3\xA9\xF0\x9F\x98\x80Z\n"},
      {"utf-8 bytes", accents, {{0, 1}, {0, 3}}, "e", "utf-8", "ae\xF0\x9F\x98\x80z\n"},
      {"inside a surrogate pair takes the whole character", accents, {{0, 3}, {0, 3}}, "|",
       "utf-16", "a\xC3\xA9\xF0\x9F\x98\x80|z\n"},
      {"the CR of a line stays", "ab\r\ncd", {{0, 0}, {0, 9}}, "x", "utf-16", "x\r\ncd"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    applyRangedChange(&text, c.range, c.replacement, c.enc);
    EXPECT_EQ(text, c.want) << c.name;
  }
}

// In process over pipes: ranged edits of a document, then the end of the input while a
// delayed validation is pending. When Serve returns nothing is written any more (the pending
// timer and its validation are gone).
TEST(ServerTest, ServeAppliesEditsAndStopsItsThreads) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // Content-Length counts the bytes of the body, which is what size() returns.
  auto frame = [](const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string open =
      R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":)"
      R"({"uri":"untitled:a","version":1,"text":"type: fenwold_scenario\nname: ab\n"}}})";
  // Replace "ab" by "xyz" on line 1 with a ranged change; then a second change whose end lies
  // before its start inserts at the start.
  const std::string change =
      R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":)"
      R"({"uri":"untitled:a","version":2},"contentChanges":[)"
      R"({"range":{"start":{"line":1,"character":6},"end":{"line":1,"character":8}},"text":"xyz"},)"
      R"({"range":{"start":{"line":1,"character":6},"end":{"line":0,"character":0}},"text":"<"}]}})";
  const std::string hover =
      R"({"jsonrpc":"2.0","id":1,"method":"textDocument/hover","params":{"textDocument":)"
      R"({"uri":"untitled:a"},"position":{"line":1,"character":1}}})";
  const std::string input = frame(open) + frame(change) + frame(hover);
  // The whole input is written before Serve starts, on this same thread, so it must fit in the
  // pipe's buffer or the write would block forever. The same holds for the output, which is read
  // only after Serve returns.
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  Status st = Serve(std::stop_token{}, in[0], out[1]);
  EXPECT_TRUE(st.has_value());
  ::close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::close(in[0]);
  // The hover answers from the edited text; the change's delayed validation never published.
  EXPECT_NE(got.find(R"("id":1,"result":{"contents":{"kind":"markdown","value":"**Name**"}})"),
            std::string::npos)
      << got;
  // The change's validation waits 300 ms, but the input ends right after the hover, so it is still
  // pending when the server stops. Only version 2 is searched for; the validation started by the
  // open may or may not have published version 1.
  EXPECT_EQ(got.find(R"("version":2)"), std::string::npos) << got;
}

// Documents opened, changed, queried and closed while their validations run: every frame that
// comes out is whole, and Serve ends with every thread it started. Run under ThreadSanitizer
// by `make tsan`.
TEST(ServerTest, ConcurrentDocumentsAndRequests) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  auto frame = [](const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  std::string got;
  // The output is drained while the server runs, since a full pipe would block its writers. Only
  // this thread touches got until it is joined.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  });
  std::thread serve([&] {
    EXPECT_TRUE(Serve(std::stop_token{}, in[0], out[1]).has_value());
    ::close(out[1]);
  });
  const std::string text =
      "type: fenwold_scenario\nname: t\nstate_machines:\n  A:\n    init_state: s\n"
      "    states:\n      s:\n        terminal: true\n";
  // A failed ASSERT in this lambda leaves only the lambda, not the test.
  auto send = [&](const std::string& body) {
    const std::string f = frame(body);
    ASSERT_EQ(::write(in[1], f.data(), f.size()), static_cast<ssize_t>(f.size()));
  };
  int id = 0;
  for (int round = 0; round < 4; ++round) {
    for (int d = 0; d < 4; ++d) {
      const std::string uri = "\"untitled:" + std::to_string(d) + "\"";
      // The URI carries its own quotes, so it can be spliced into the JSON as it is.
      send(R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":)" +
           uri + R"(,"version":1,"text":)" + json::QuoteString(text) + "}}}");
      send(
          R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":)" +
          uri + R"(,"version":2},"contentChanges":[{"text":)" + json::QuoteString(text) + "}]}}");
      send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
           R"(,"method":"textDocument/hover","params":{"textDocument":{"uri":)" + uri +
           R"(},"position":{"line":3,"character":2}}})");
      send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
           R"(,"method":"textDocument/documentSymbol","params":{"textDocument":{"uri":)" + uri +
           "}}}");
      // Documents 0 and 2 are closed while their validations may be running or pending. Documents
      // 1 and 3 stay open, so the next round opens them a second time.
      if (d % 2 == 0) {
        send(
            R"({"jsonrpc":"2.0","method":"textDocument/didClose","params":{"textDocument":{"uri":)" +
            uri + "}}}");
      }
    }
    // The pauses are 0, 150, 300 and 450 ms around the 300 ms delay of a change: after the early
    // rounds new opens overtake pending timers, and after the last one the timers have time to
    // fire.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 150));
  }
  ::close(in[1]);
  // The input must be closed before this join, or Serve would keep waiting for messages. The serve
  // thread then closes the output, which ends the reader.
  serve.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  memorySource src(got);
  frameReader r(&src);
  int replies = 0;
  while (true) {
    Result<rpcMessage> m = r.read();
    if (!m) {
      // Interleaved or cut frames would make the reader fail with some other error than a plain
      // end of input.
      EXPECT_TRUE(Is(m.error(), ErrEOF())) << m.error().Message();
      break;
    }
    // Notifications such as published diagnostics have no id, so this counts answers: 4 rounds of
    // 4 documents with 2 requests each make 32. The dashboard command is not sent, so no request
    // of the server's own adds to the count.
    if (!m->ID.empty()) replies++;
  }
  EXPECT_EQ(replies, id);
}

}  // namespace
}  // namespace fen::lsp
