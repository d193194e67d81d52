/*
 * Tests the validation dashboard at two levels: requests served straight through the route table,
 * and real HTTP over loopback sockets. The fixture points TMPDIR at a private directory, so a
 * dashboard built from scenario text puts its files where the tests can count them. A typical test
 * builds a dashboard, wraps it with Handler, sends requests and compares the answers with literals
 * or with what the experiment object itself reports. The server tests go further and swap
 * dashboards under a running server, checking that a replaced one's directory disappears while
 * requests still get answers. JSON writing and the Host and Origin check are tested alone, without
 * a scenario.
 */
#include "core/lsp/dashboard/dashboard.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/model/runtime.h"
#include "platform/json/json.h"

namespace fen::dashboard {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An entity type whose name holds a blank, a catalog, and one unreachable state (a warning).
constexpr const char* kScenario = R"(type: fenwold_scenario
name: shop
catalog:
  products:
    - {name: tea, price: 4.5}
    - {name: coffee, price: 12}
state_machines:
  Order Item:
    init_state: open
    fields:
      catalog:
        - {name: product, func: random, source: products}
      counters: [{name: n, init: 4}]
    states:
      open: {events: [{name: close, actions: [{type: transition, state: closed}]}], probabilities: [[0.5, 0.5]]}
      closed: {terminal: true}
      lost: {terminal: true}
)";

// The dashboards' directories go to a temporary directory of this test's own.
class DashboardTest : public ::testing::Test {
 protected:
  // The base path is read before TMPDIR is replaced, so the private directory lands in the usual
  // temporary place. TMPDIR must be set before the first Run, or the dashboard's directory would
  // be created outside tmp_ and Dirs would miss it.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fen_dash_test_XXXXXX").string();
    // mkdtemp replaces the six X's in the string's own buffer, so tmpl holds the real path only
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    old_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // SetUp records a missing TMPDIR as an empty text, so empty here means the variable is removed
    // again.
    if (old_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_.c_str(), 1);
    }
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }
  // Lists just the entries with the dashboard prefix, so other files a test puts in tmp_, such as
  // shelf.csv, do not count as leftovers.
  std::vector<std::string> Dirs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (e.path().filename().string().starts_with("lsp-dashboard-")) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }
  // Builds a dashboard and records a failure without stopping, because ASSERT macros need a
  // function returning void. The result is then nullptr, so callers assert on it before using it.
  std::shared_ptr<Dashboard> Run(const std::string& text = kScenario) {
    Result<std::shared_ptr<Dashboard>> d = RunBuffer({}, text, "");
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().Message());
    return d ? *d : nullptr;
  }
  std::string tmp_, old_;
};

// Serves one request in memory. No Host header is set, yet the routes answer, so the caller check
// tested by RefuseCaller is not part of the route table; ServerLifecycle covers it over a socket.
http::Response Route(const http::Router& r, const std::string& method, const std::string& target,
                     std::string body = "") {
  http::Request q;
  q.Method = method;
  q.RawTarget = target;
  q.Body = std::move(body);
  // The raw target and body have to be filled in before Prepare, and Prepare has to run before the
  // router sees the request.
  q.Prepare();
  http::Response s;
  r.Serve(q, s);
  return s;
}

// A body that does not parse fails the test and yields a default value, so the caller continues
// with no members to find.
json::Value Body(const http::Response& s) {
  Result<json::Value> v = json::Parse(s.Body);
  EXPECT_TRUE(v.has_value()) << s.Body;
  return v ? *v : json::Value{};
}

// Covers the two stages at which a buffer can be refused: compiling the text (broken YAML, then an
// initial state that does not exist) and seeding the experiment.
TEST_F(DashboardTest, RunBufferRefusesAndLeavesNoDirectory) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"type: fenwold_scenario\nname: [unclosed\n", "buffer did not compile clean: "},
      {"type: fenwold_scenario\nname: t\nstate_machines:\n  A:\n    init_state: nowhere\n    "
       "states:\n"
       "      s: {terminal: true}\n",
       "buffer did not compile clean: "},
  };
  // The number of issues is left open: just the opening words and the closing " issue(s)" are
  // compared.
  for (const Case& c : cases) {
    Result<std::shared_ptr<Dashboard>> d = RunBuffer({}, c.text, "");
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_THAT(d.error().Message(), StartsWith(c.want));
    EXPECT_THAT(d.error().Message(), ::testing::EndsWith(" issue(s)"));
  }
  // A seed reference to a type that is not loaded from a file fails the seeding.
  {
    // The quotes in the CSV belong to the format; the item cell reads Order Item[0].
    std::FILE* f = std::fopen((tmp_ + "/shelf.csv").c_str(), "w");
    std::fputs("n,item\n1,\"Order Item[0]\"\n", f);
    std::fclose(f);
  }
  // kScenario ends inside state_machines, so text appended at an indentation of two blanks becomes
  // a second entity type. Adding a top-level key at the end of kScenario would break this.
  const std::string seeded =
      std::string(kScenario) +
      "  Shelf:\n    load_file: shelf.csv\n"
      "    init_state: s\n    reference:\n      - {name: item, entity: Order Item}\n"
      "    fields:\n      counters: [{name: n}]\n"
      "    states:\n      s: {terminal: true}\n";
  // The directory holding shelf.csv is passed here, since load_file names it by a relative path.
  // The other runs load no file and pass an empty text.
  Result<std::shared_ptr<Dashboard>> d = RunBuffer({}, seeded, tmp_);
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().Message(), StartsWith("new experiment: new experiment: seeding: "));
  // Checked after all three refusals, so a directory left by any of them would show up here.
  EXPECT_TRUE(Dirs().empty());
}

// The scenario gives no spawn count and no turn count, so 100 seeds and 50 turns are what
// RunBuffer yields without them. Other expectations in these tests repeat both numbers.
TEST_F(DashboardTest, RunBufferRunsFiftyTurnsWithTheWarnings) {
  std::shared_ptr<Dashboard> d = Run();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->exp->Status(), "ready");
  EXPECT_EQ(d->exp->Turn(), 50);
  EXPECT_EQ(d->exp->SeedCount(), 100);
  EXPECT_EQ(d->yaml, kScenario);
  // A warning does not stop the run: the unreachable state "lost" is reported as B1 and the
  // dashboard is still built.
  ASSERT_EQ(d->issues.size(), 1u);
  EXPECT_EQ(d->issues[0].Rule.Code, "B1");
  EXPECT_THAT(fs::path(d->root).filename().string(), StartsWith("lsp-dashboard-"));
  EXPECT_TRUE(fs::is_directory(d->root));
}

TEST_F(DashboardTest, APIAnswers) {
  std::shared_ptr<Dashboard> d = Run();
  ASSERT_NE(d, nullptr);
  auto r = Handler(d);
  // The total comes from the same experiment the handler serves, so the expected listing does not
  // depend on a number written into the test.
  const std::string total = std::to_string(d->exp->EntityTypes()->Total);

  // Each row is one request. The rows on the page window show its rules: a negative _from becomes
  // 0, an empty or negative _limit becomes 100, and 5000 is cut to 1000. 9223372036854775807 still
  // parses as a 64-bit number, while one more is out of range and gives 400. A type is found by
  // its exact name or with its blank written as "_" or "-" in lower case, but a trailing blank
  // makes it unknown.
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // a piece the answer holds
  } cases[] = {
      {"GET", "/health", 200, R"({"status":"ok"})"},
      {"HEAD", "/health", 200, R"({"status":"ok"})"},
      {"GET", "/scenario", 200, R"({"name":"shop","machines":1})"},
      {"POST", "/validate", 200, R"({"valid":true,"warnings":[{"message":)"},
      {"GET", "/experiments", 200,
       R"([{"id":"buffer","status":"ready","seed_count":100,"turns":50,"current_turn":50}])"},
      {"GET", "/experiments/anything", 200, R"({"id":"buffer","status":"ready")"},
      {"GET", "/experiments/x/entities", 200, R"({"turn":50,"entities":[{"name":"Order Item")"},
      {"GET", "/experiments/x/order_item?_limit=2", 200,
       R"({"type":"Order Item","total":)" + total + R"(,"from":0,"limit":2,"instances":[{)"},
      {"GET", "/experiments/x/order-item", 200, R"("limit":100,)"},
      {"GET", "/experiments/x/Order%20Item?_from=-4", 200, R"("from":0,"limit":100,)"},
      // the bad-input table of the page window
      {"GET", "/experiments/x/order_item?_from=abc", 400,
       R"({"error":"invalid \"_from\": strconv.ParseInt: parsing \"abc\": invalid syntax"})"},
      {"GET", "/experiments/x/order_item?_limit=abc", 400, R"({"error":"invalid \"_limit\": )"},
      {"GET", "/experiments/x/order_item?_from=&_limit=", 200, R"("from":0,"limit":100,)"},
      {"GET", "/experiments/x/order_item?_limit=-4", 200, R"("limit":100,)"},
      {"GET", "/experiments/x/order_item?_limit=5000", 200, R"("limit":1000,)"},
      {"GET", "/experiments/x/order_item?_from=5000", 200,
       R"("from":5000,"limit":100,"instances":[]})"},
      {"GET", "/experiments/x/order_item?_from=9223372036854775807", 200,
       R"("from":9223372036854775807,"limit":100,"instances":[]})"},
      {"GET", "/experiments/x/order_item?_limit=9223372036854775807", 200, R"("limit":1000,)"},
      {"GET", "/experiments/x/order_item?_from=9223372036854775808", 400,
       R"(parsing \"9223372036854775808\": value out of range"})"},
      {"GET", "/experiments/x/Nope", 404, R"({"error":"unknown entity type: Nope"})"},
      {"GET", "/experiments/x/ORDER%20ITEM%20", 404,
       R"({"error":"unknown entity type: ORDER ITEM "})"},
      {"GET", "/experiments/x/order_item/no-such-id", 404, R"({"error":"entity not found"})"},
      {"GET", "/experiments/x/order_item/%00%ff", 404, R"({"error":"entity not found"})"},
      {"GET", "/experiments/x/order_item/99999999999", 404, R"({"error":"entity not found"})"},
      {"GET", "/experiments/x/nope/1", 404, R"({"error":"unknown entity type: nope"})"},
      {"GET", "/validate", 404, R"({"error":"404 page not found"})"},
      {"DELETE", "/health", 405, R"({"error":"method not allowed"})"},
      {"GET", "/ui/../../../etc/passwd", 404, R"({"error":"404 page not found"})"},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", 404, R"({"error":"404 page not found"})"},
      {"GET", "/", 200, "<title>Fenwold — Validation Dashboard</title>"},
      {"GET", "/ui/", 200, "<title>Fenwold — Validation Dashboard</title>"},
      {"GET", "/app.js", 200, "textContent"},
      {"GET", "/ui/style.css", 200, "#0f1115"},
      {"GET", "/favicon.svg", 200, "#e8580c"},
  };
  // One router serves the whole table, so a request must not change what later rows see.
  for (const Case& c : cases) {
    const http::Response s = Route(*r, c.method, c.target);
    EXPECT_EQ(s.Status, c.status) << c.method << " " << c.target << "\n" << s.Body;
    // A substring match lets a row pin down just the piece it is about, such as the limit in the
    // middle of a listing.
    EXPECT_THAT(s.Body, HasSubstr(c.body)) << c.method << " " << c.target;
    // Pages, scripts and styles are exempt from the closing newline; JSON answers, errors
    // included, must have it.
    if (s.HeaderValue("Content-Type") == "application/json") {
      EXPECT_THAT(s.Body, ::testing::EndsWith("\n")) << c.target;
    }
  }
  // A 405 also has to name the methods the path accepts, and HEAD comes along with GET.
  EXPECT_EQ(Route(*r, "DELETE", "/health").HeaderValue("Allow"), "GET, HEAD");
  const http::Response yaml = Route(*r, "GET", "/yaml");
  // The source text comes back unchanged, to the byte, and not as a rewritten form of the parsed
  // scenario.
  EXPECT_EQ(yaml.Body, kScenario);
  EXPECT_EQ(yaml.HeaderValue("Content-Type"), "text/yaml; charset=utf-8");
  // The posted body plays no part: "garbage" still yields the B1 warning of the loaded scenario.
  // With nothing wrong beyond warnings, the "errors" key is left out altogether.
  EXPECT_THAT(Route(*r, "POST", "/validate", "garbage").Body, HasSubstr(R"("code":"B1")"));
  EXPECT_THAT(Route(*r, "POST", "/validate").Body, ::testing::Not(HasSubstr("\"errors\"")));

  // One entity, listed and then asked for by its ID.
  const json::Value page = Body(Route(*r, "GET", "/experiments/x/order_item?_limit=1"));
  const json::Value* rows = page.Find("instances");
  // This must stop the test on failure, because the next lines index the first row.
  ASSERT_TRUE(rows != nullptr && rows->items.size() == 1);
  const json::Value* id = rows->items[0].Find("ID");
  ASSERT_NE(id, nullptr);
  EXPECT_NE(rows->items[0].Find("current_state"), nullptr);
  EXPECT_NE(rows->items[0].Find("StateMachine"), nullptr);
  // The listing used order_item and this uses the encoded full name, so both spellings must lead
  // to the same entity.
  const http::Response one = Route(*r, "GET", "/experiments/x/Order%20Item/" + id->text);
  EXPECT_EQ(one.Status, 200);
  EXPECT_EQ(Body(one).Find("ID")->text, id->text);
}

// A type named "entities" cannot be listed: the counts' pattern is the more specific one.
TEST_F(DashboardTest, TheCountsWinOverATypeNamedEntities) {
  std::string text = kScenario;
  // The 13 characters replaced are the two blanks, "Order Item" and the colon; the new name keeps
  // the same indentation, so the YAML stays valid.
  text.replace(text.find("  Order Item:"), 13, "  entities:");
  std::shared_ptr<Dashboard> d = Run(text);
  ASSERT_NE(d, nullptr);
  auto r = Handler(d);
  const http::Response counts = Route(*r, "GET", "/experiments/x/entities");
  EXPECT_EQ(counts.Status, 200);
  EXPECT_THAT(counts.Body, StartsWith(R"({"turn":50,"entities":[{"name":"entities","count":)"));
  // The path /entities answers with counts, so an ID has to be taken from the experiment directly.
  Result<experiment::InstancePage> page = d->exp->ReadInstances("entities", 0, 1, {}, true);
  ASSERT_TRUE(page.has_value() && page->Instances.size() == 1);
  const std::string id = std::get<std::string>(page->Instances[0].at("ID"));
  // With an ID behind it the path has one segment more, no longer matches the counts, and reaches
  // the entity.
  const http::Response one = Route(*r, "GET", "/experiments/x/entities/" + id);
  EXPECT_EQ(one.Status, 200) << one.Body;
}

// The listing writes its rows from the columns; it must answer what the facade's row maps
// encode to, byte for byte: every kind of value (taxonomy and catalog texts, dimensions,
// floats, display IDs, references, set and unset timestamps), every type, several windows.
TEST_F(DashboardTest, TheListingIsTheFacadesRowMapsByteForByte) {
  const std::string text = R"(type: fenwold_scenario
name: kinds
timing: {turn_duration: 24h, start_time: "2024-01-01T00:00:00Z"}
catalog:
  products:
    - {name: tea, price: 4.5}
    - {name: "cof<fee> & \"beans\"", price: 12}
taxonomy:
  region: {distribution: {north: 0.5, "süd": 0.5}}
state_machines:
  Order Item:
    init_state: open
    spawn: {seed: 40}
    fields:
      taxonomy: [{name: region}]
      catalog: [{name: product, func: random, source: products}]
      counters: [{name: quantity, init: 1}]
      measures: [{name: amount, init: 0.1}, {name: big, init: 1e21}]
      dimensions: [{name: code, func: faker, template: "TRK-####"}]
      timestamp: [{name: placed_at, on: create}, {name: closed_at, on: enter, state: closed}]
    states:
      open:
        events:
          - name: split
            actions: [{type: new_entity, entity: Part, references: {order: self}}]
          - name: close
            actions: [{type: transition, state: closed}]
        probabilities: [[0.6, 0.2, 0.2]]
      closed: {terminal: true}
  Part:
    init_state: made
    passive: true
    reference: [{name: order, entity: Order Item}]
    states: {made: {terminal: true}}
)";
  // The expected bytes and the served bytes both come from this one dashboard; a second run need
  // not produce the same rows.
  std::shared_ptr<Dashboard> d = Run(text);
  ASSERT_NE(d, nullptr);
  auto r = Handler(d);
  struct Case {
    std::string type, query;
    // The window the query should come to once defaults apply: the third row gives no _limit, so
    // 100 is expected. Its _from lies far past the end and tests an empty list.
    int64_t from, limit;
  } cases[] = {
      {"Order Item", "?_limit=1000", 0, 1000},
      {"Order Item", "?_from=7&_limit=3", 7, 3},
      {"Order Item", "?_from=100000", 100000, 100},
      {"Part", "?_limit=1000", 0, 1000},
  };
  // Counts the Part rows of the last case. Without it, a run that split no orders would compare
  // two empty lists and prove nothing about references.
  int64_t parts = 0;
  for (const Case& c : cases) {
    Result<experiment::InstancePage> page =
        d->exp->ReadInstances(c.type, c.from, c.limit, {}, true);
    ASSERT_TRUE(page.has_value());
    if (c.type == "Part") parts = static_cast<int64_t>(page->Instances.size());
    std::string want;
    json::Writer w(&want);
    // Since whole bodies are compared, the order of these keys is part of the expectation.
    w.BeginObject();
    w.Key("type").String(c.type);
    w.Key("total").Int(page->Total);
    w.Key("from").Int(page->From);
    w.Key("limit").Int(page->Limit);
    w.Key("instances").BeginArray();
    for (const experiment::RowMap& row : page->Instances) {
      w.BeginObject();
      // The map's iteration order sets the expected key order within a row, so the listing has to
      // emit its columns in that order too.
      for (const auto& [k, v] : row) {
        w.Key(k);
        model::WriteScalarJSON(w, v);
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    want += '\n';
    // The path uses the folded spelling, while the answer's "type" must still be the declared
    // name.
    const std::string seg = c.type == "Part" ? "part" : "order_item";
    const http::Response s = Route(*r, "GET", "/experiments/x/" + seg + c.query);
    EXPECT_EQ(s.Status, 200);
    EXPECT_EQ(s.Body, want) << c.type << c.query;
  }
  // The scenario did make references to list.
  EXPECT_GT(parts, 0);
}

// JSON has no form for NaN, so encoding fails after the object was begun. The answer must then be
// a whole 500 error, with neither the requested 200 nor half an object in it.
TEST(WriteJSON, EncodesBeforeTheStatus) {
  http::Response s;
  writeJSON(s, 200, [](json::Writer& w) {
    w.BeginObject();
    w.Key("x").Float(std::numeric_limits<double>::quiet_NaN());
    w.EndObject();
  });
  EXPECT_EQ(s.Status, 500);
  EXPECT_EQ(s.Body, "{\"error\":\"json: unsupported value: NaN\"}\n");
  http::Response ok;
  writeJSON(ok, 201, [](json::Writer& w) { w.String("<a&b>"); });
  EXPECT_EQ(ok.Status, 201);
  EXPECT_EQ(ok.Body, "\"\\u003ca\\u0026b\\u003e\"\n");
}

TEST(RefuseCaller, HostAndOrigin) {
  struct Case {
    const char* host;     // nullptr: no Host header
    const char* origin;   // nullptr: no Origin header
    const char* refusal;  // nullptr: admitted
  } cases[] = {
      {"127.0.0.1:8080", nullptr, nullptr},
      {"localhost:4711", nullptr, nullptr},
      {"LocalHost", nullptr, nullptr},
      {"127.0.0.1", "http://localhost:8080", nullptr},
      {"localhost:8080", "http://127.0.0.1", nullptr},
      {"evil.example:8080", nullptr,
       R"(request refused: host "evil.example:8080" is not this dashboard's address)"},
      {"localhost.evil.example", nullptr,
       R"(request refused: host "localhost.evil.example" is not this dashboard's address)"},
      {"127.0.0.1.nip.io", nullptr,
       R"(request refused: host "127.0.0.1.nip.io" is not this dashboard's address)"},
      {"localhost:80x", nullptr,
       R"(request refused: host "localhost:80x" is not this dashboard's address)"},
      {"[::1]:8080", nullptr,
       R"(request refused: host "[::1]:8080" is not this dashboard's address)"},
      {nullptr, nullptr, R"(request refused: host "" is not this dashboard's address)"},
      {"127.0.0.1:8080", "http://evil.example",
       R"(request refused: origin "http://evil.example" is not this dashboard's origin)"},
      {"127.0.0.1:8080", "https://localhost:8080",
       R"(request refused: origin "https://localhost:8080" is not this dashboard's origin)"},
      {"127.0.0.1:8080", "null",
       R"(request refused: origin "null" is not this dashboard's origin)"},
      {"127.0.0.1:8080", "", R"(request refused: origin "" is not this dashboard's origin)"},
      {"127.0.0.1:8080", "http://localhost:8080/x",
       R"(request refused: origin "http://localhost:8080/x" is not this dashboard's origin)"},
  };
  for (const Case& c : cases) {
    http::Request q;
    // The tests are on the pointers, so an Origin of "" is sent as an empty header and refused,
    // while nullptr sends none and is admitted.
    if (c.host) q.Headers.push_back({"Host", c.host});
    if (c.origin) q.Headers.push_back({"Origin", c.origin});
    const std::optional<std::string> got = refuseCaller(q);
    if (c.refusal == nullptr) {
      // The streamed text is evaluated just when the expectation fails, and then got holds a
      // value, so *got is not read while empty.
      EXPECT_FALSE(got.has_value()) << (c.host ? c.host : "-") << " " << *got;
    } else {
      EXPECT_EQ(got.value_or("(admitted)"), c.refusal);
    }
  }
}

// --- the server over loopback ---

struct Answer {
  // Stays 0 when no usable answer came back, which is how ServerLifecycle recognizes a closed
  // server.
  int status = 0;
  std::string head, body;
};

// Sends one GET on a connection of its own and reads until the peer closes. It relies on
// "Connection: close"; on a kept-alive connection the read loop would wait for more.
Answer Get(const std::string& url, const std::string& path, const std::string& host = "") {
  // The last colon is the one before the port, as the scheme has a colon too. stoi stops at the
  // slash that ends the URL.
  const size_t colon = url.rfind(':');
  const int port = std::stoi(url.substr(colon + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Answer out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return out;
  }
  // A given host replaces the Host header alone; the connection still goes to loopback.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " +
                          (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                          "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[8192];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t end = all.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters, with the status at offset 9, so anything shorter has no
  // status to read.
  if (all.size() < 12 || end == std::string::npos) return out;
  out.status = std::stoi(all.substr(9, 3));
  out.head = all.substr(0, end);
  out.body = all.substr(end + 4);
  return out;
}

std::string Port(const std::string& url) {
  return url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
}

TEST_F(DashboardTest, ServerLifecycle) {
  // A listener of another program holds the first port tried.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0, so the system picks a free one, and getsockname below reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int taken = ntohs(a.sin_port);

  // Ports are tried in order: the first is held by the listener above, and 0 then lets the system
  // choose.
  Server srv({taken, 0});
  EXPECT_EQ(srv.URL(), "");
  ASSERT_TRUE(srv.Start({}).has_value());
  const std::string url = srv.URL();
  EXPECT_THAT(url, StartsWith("http://127.0.0.1:"));
  EXPECT_THAT(url, ::testing::EndsWith("/"));
  EXPECT_NE(Port(url), std::to_string(taken));
  ASSERT_TRUE(srv.Start({}).has_value());
  EXPECT_EQ(srv.URL(), url);  // started once

  Answer before = Get(url, "/health");
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.body, "validation dashboard has no scenario yet\n");
  // The caller check comes before the check for a scenario: a foreign host gets 403 here, where a
  // proper one just got 503.
  Answer forged = Get(url, "/health", "evil.example");
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body,
            "{\"error\":\"request refused: host \\\"evil.example\\\" is not this dashboard's "
            "address\"}\n");

  std::shared_ptr<Dashboard> first = Run();
  ASSERT_NE(first, nullptr);
  // Copied now because first is reset before the path is looked at again.
  const std::string firstRoot = first->root;
  // A request in flight holds the route table it started with.
  srv.Swap(first);
  auto held = Handler(first);
  // From here the server and the held route table keep the first dashboard alive, not this test.
  first.reset();
  Answer ok = Get(url, "/experiments/x/entities");
  EXPECT_EQ(ok.status, 200);
  EXPECT_THAT(ok.head, HasSubstr("Content-Security-Policy: default-src 'self'"));
  EXPECT_THAT(ok.head, HasSubstr("X-Content-Type-Options: nosniff"));
  EXPECT_THAT(Get(url, "/").head, HasSubstr("Content-Security-Policy: default-src 'self'"));

  std::shared_ptr<Dashboard> second = Run();
  ASSERT_NE(second, nullptr);
  const std::string secondRoot = second->root;
  srv.Swap(second);
  // The directory goes at the swap itself and does not wait for the last reference, since held
  // still has the first dashboard.
  EXPECT_FALSE(fs::exists(firstRoot));
  EXPECT_TRUE(fs::exists(secondRoot));
  EXPECT_EQ(Dirs().size(), 1u);
  // The old route table still answers from its own experiment even though its directory is gone.
  EXPECT_EQ(Route(*held, "GET", "/experiments/x/entities").Status, 200);
  EXPECT_EQ(Get(url, "/experiments/x/order_item?_limit=1").status, 200);

  srv.Close();
  EXPECT_TRUE(Dirs().empty());
  EXPECT_EQ(srv.URL(), "");
  // Nothing listens any more, so the connection fails and the status stays 0.
  EXPECT_EQ(Get(url, "/health").status, 0);
  ::close(fd);
}

// Readers on many connections while dashboards are swapped under them.
TEST_F(DashboardTest, ConcurrentReadersAcrossSwaps) {
  Server srv({0});
  ASSERT_TRUE(srv.Start({}).has_value());
  // A dashboard must be in place before the readers start, or their first answers would be 503 and
  // count as bad.
  srv.Swap(Run());
  const std::string url = srv.URL();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, served{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const Answer a = Get(url, "/experiments/x/order_item?_limit=50");
        // A 200 with an empty list counts as bad too, so a reader must see a filled dashboard at
        // each moment of a swap.
        if (a.status != 200 || a.body.find("\"instances\":[{") == std::string::npos) bad++;
        served++;
      }
    });
  }
  // The swaps run on this thread while the readers keep requesting; the wait below makes sure at
  // least 20 answers were counted before they are stopped.
  for (int i = 0; i < 3; ++i) srv.Swap(Run());
  while (served.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.store(true);
  // Joining comes before Close, since a request to a closed server would give status 0 and count
  // as bad. It also ends the threads' use of the locals they captured by reference.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  srv.Close();
  EXPECT_TRUE(Dirs().empty());
}

}  // namespace
}  // namespace fen::dashboard
