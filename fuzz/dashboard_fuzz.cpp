// HTTP requests as a browser or any other local program may send them, read and routed by
// the dashboard: the request target (path segments, escapes, the query), the Host and Origin
// checks that run before routing, and every API handler over one finished run. No input
// crashes, a refused caller never reaches a handler, and every answer is a status with a body.
//
// Input: lines "METHOD", "TARGET", "HOST", "ORIGIN" (a line "-" means no such header), then
// the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core/lsp/dashboard/dashboard.h"

namespace {

std::shared_ptr<const fen::http::Router> g_router;

constexpr const char* kScenario = R"(type: fenwold_scenario
name: fuzz
catalog:
  products:
    - {name: tea, price: 4.5}
state_machines:
  Order Item:
    init_state: open
    spawn: {seed: 5}
    fields:
      catalog:
        - {name: product, func: random, source: products}
      counters: [{name: n, init: 4}]
    states:
      open: {events: [{name: close, actions: [{type: transition, state: closed}]}], probabilities: [[0.5, 0.5]]}
      closed: {terminal: true}
)";

std::string_view Line(std::string_view& in) {
  const size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto d = fen::dashboard::RunBuffer({}, kScenario, "");
  if (!d) std::abort();
  // The run stays in memory; its directory is not needed.
  std::error_code ec;
  std::filesystem::remove_all((*d)->root, ec);
  g_router = fen::dashboard::Handler(*d);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  fen::http::Request req;
  req.Method = std::string(Line(in));
  req.RawTarget = std::string(Line(in));
  const std::string_view host = Line(in);
  const std::string_view origin = Line(in);
  if (host != "-") req.Headers.push_back({"Host", std::string(host)});
  if (origin != "-") req.Headers.push_back({"Origin", std::string(origin)});
  req.Body = std::string(in);
  req.Prepare();
  fen::http::Response res;
  if (std::optional<std::string> why = fen::dashboard::refuseCaller(req)) {
    fen::dashboard::writeError(res, 403, *why);
  } else {
    g_router->Serve(req, res);
  }
  if (res.Status < 200 || res.Status > 599 || res.Body.empty()) std::abort();
  return 0;
}
