// The route table of one dashboard: the JSON API over its scenario and finished experiment,
// and the page's files.
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "core/engine/model/runtime.h"
#include "core/lsp/dashboard/dashboard.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace fen::dashboard {

namespace {

using DashboardPtr = std::shared_ptr<const Dashboard>;

// The first value of key: 0 when empty or absent, else a signed decimal integer.
Result<int64_t> queryInt(const http::Request& req, std::string_view key) {
  const std::string_view v = req.QueryValue(key);
  if (v.empty()) return int64_t{0};
  // Text that is not a number, or does not fit 64 bits, comes back as an error, which
  // handleInstances turns into a 400.
  return ParseInt(v, 10, 64);
}

void writeRow(json::Writer& w, const experiment::RowMap& row) {
  w.BeginObject();
  for (const auto& [k, v] : row) {
    w.Key(k);
    model::WriteScalarJSON(w, v);
  }
  w.EndObject();
}

// Shared by the list route and the single-experiment route, so both show the same object. Both
// turn fields carry e.Turn(), and "error" is present only when the run has one.
void writeInfo(json::Writer& w, const experiment::Experiment& e) {
  w.BeginObject();
  w.Key("id").String(e.ExperimentID());
  w.Key("status").String(e.Status());
  w.Key("seed_count").Int(e.SeedCount());
  w.Key("turns").Int(e.Turn());
  w.Key("current_turn").Int(e.Turn());
  if (Error err = e.Err()) w.Key("error").String(err.Message());
  w.EndObject();
}

// Uses no dashboard, but is reached through the route table, so before the first Swap this path
// answers 503 like the others.
void handleHealth(const http::Request&, http::Response& res) {
  writeJSON(res, 200, [](json::Writer& w) {
    w.BeginObject();
    w.Key("status").String("ok");
    w.EndObject();
  });
}

void handleScenario(const Dashboard& d, http::Response& res) {
  std::string name = d.cfg->Name;
  if (name.empty()) name = d.exp->ScenarioName();
  writeJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject();
    w.Key("name").String(name);
    w.Key("machines").Int(static_cast<int64_t>(d.cfg->StateMachines.size()));
    w.EndObject();
  });
}

// Reports the issues kept from the compile, without compiling again. Any severity other than
// kWarning counts as an error, and an empty list is left out: two warnings and no error give
// "valid": true and a "warnings" array alone. The lists hold pointers into d.issues, which stays
// put for the length of the call.
void handleValidate(const Dashboard& d, http::Response& res) {
  std::vector<const issue::ValidationIssue*> errors, warnings;
  for (const issue::ValidationIssue& i : d.issues) {
    (i.Rule.Severity == issue::Severity::kWarning ? warnings : errors).push_back(&i);
  }
  writeJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject();
    w.Key("valid").Bool(errors.empty());
    for (auto [key, list] : {std::pair{"errors", &errors}, std::pair{"warnings", &warnings}}) {
      if (list->empty()) continue;
      w.Key(key).BeginArray();
      for (const issue::ValidationIssue* i : *list) issue::WriteIssueJSON(w, *i);
      w.EndArray();
    }
    w.EndObject();
  });
}

void handleEntityTypes(const Dashboard& d, http::Response& res) {
  Result<experiment::EntityTypesResult> r = d.exp->EntityTypes();
  if (!r) return writeError(res, 500, r.error().Message());
  writeJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject();
    w.Key("turn").Int(r->Turn);
    w.Key("entities").BeginArray();
    for (const experiment::EntityTypeCount& t : r->Types) {
      w.BeginObject();
      w.Key("name").String(t.Name);
      w.Key("count").Int(t.Count);
      w.EndObject();
    }
    w.EndArray();
    w.Key("total").Int(r->Total);
    w.EndObject();
  });
}

// The query numbers are checked before the type, so an unknown type with _from=abc answers 400,
// not 404. The page is fetched before encoding starts, so its failure can still choose the status.
void handleInstances(const Dashboard& d, const http::Request& req, http::Response& res) {
  Result<int64_t> from = queryInt(req, "_from");
  if (!from)
    return writeError(res, 400, Sprintf("invalid %q: %s", "_from", from.error().Message()));
  Result<int64_t> limit = queryInt(req, "_limit");
  if (!limit)
    return writeError(res, 400, Sprintf("invalid %q: %s", "_limit", limit.error().Message()));
  const std::string_view seg = req.PathValue("type");
  auto [name, ok] = d.exp->ResolveMachine(seg);
  if (!ok) return writeError(res, 404, "unknown entity type: " + std::string(seg));
  Result<experiment::InstanceRows> page = d.exp->PageInstances(name, *from, *limit, {});
  if (!page) return writeError(res, 500, page.error().Message());
  writeJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject();
    w.Key("type").String(name);
    w.Key("total").Int(page->Total);
    // From and limit are reported as the page holds them, not as the request gave them.
    w.Key("from").Int(page->From);
    w.Key("limit").Int(page->Limit);
    w.Key("instances");
    d.exp->WriteInstances(*page, true, w);
    w.EndObject();
  });
}

void handleEntityDetail(const Dashboard& d, const http::Request& req, http::Response& res) {
  const std::string_view seg = req.PathValue("type");
  auto [name, ok] = d.exp->ResolveMachine(seg);
  if (!ok) return writeError(res, 404, "unknown entity type: " + std::string(seg));
  Result<experiment::RowMap> row = d.exp->EntityDetail(name, req.PathValue("entityId"));
  if (!row) {
    // Only an entity that does not exist is the caller's mistake; any other failure is a 500.
    const int status = Is(row.error(), experiment::ErrEntityNotFound()) ? 404 : 500;
    return writeError(res, status, row.error().Message());
  }
  writeJSON(res, 200, [&](json::Writer& w) { writeRow(w, *row); });
}

// A pattern the router refuses ends the program with its reason, so a table with a route missing
// is never served.
void must(Status st) {
  if (!st) {
    std::fprintf(stderr, "dashboard: route table: %s\n", st.error().Message().c_str());
    std::abort();
  }
}

void mountUI(http::Router& r) {
  Result<http::FileTree> sub = EmbeddedFiles().Sub("ui");
  if (!sub) {
    std::fprintf(stderr, "dashboard: embedded ui subtree: %s\n", sub.error().Message().c_str());
    std::exit(2);
  }
  // Both file servers share ownership of this one tree, which therefore lives as long as the
  // routes that use it.
  auto tree = std::make_shared<const http::FileTree>(std::move(*sub));
  must(r.Handle("GET /", http::FileServer(tree, "", writeError)));
  must(r.Handle("GET /ui/", http::FileServer(tree, "/ui/", writeError)));
}

// The host part of "name[:port]" when the port, if any, is decimal digits; nullopt otherwise.
std::optional<std::string_view> HostName(std::string_view hostport) {
  std::string_view name = hostport;
  // The last colon starts the port: "localhost:8080" gives "localhost", "localhost:80a" gives
  // nullopt, and text without a colon is all name. A bracketed IPv6 address such as "[::1]" gives
  // nullopt too, because "1]" is not all digits.
  if (const size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    name = hostport.substr(0, colon);
    for (char c : hostport.substr(colon + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return name;
}

// The whole name has to match, so "localhost.example" is refused. Letter case is ignored for the
// host name.
bool OwnName(std::string_view name) {
  return name == "127.0.0.1" || http::EqualFoldASCII(name, "localhost");
}

}  // namespace

// Encodes first, then answers: a value the encoder refuses answers 500 with the encoder's
// text instead of a status without a body.
void writeJSON(http::Response& res, int status, const std::function<void(json::Writer&)>& fill) {
  std::string body;
  json::Writer w(&body);
  fill(w);
  // Nothing has been set on res yet, so the partly written body is simply dropped and the 500 is
  // the only answer.
  if (w.error()) {
    writeError(res, 500, w.error().Message());
    return;
  }
  body += '\n';
  res.SetBody(status, "application/json", std::move(body));
}

// Encodes on its own instead of through writeJSON, which calls this function when encoding fails.
// The router, the file servers and the HTTP server are handed it as well, so their errors take the
// same form.
void writeError(http::Response& res, int status, std::string_view text) {
  std::string body;
  json::Writer w(&body);
  w.BeginObject();
  w.Key("error").String(text);
  w.EndObject();
  body += '\n';
  res.SetBody(status, "application/json", std::move(body));
}

std::optional<std::string> refuseCaller(const http::Request& req) {
  // A request without a Host header is treated as one with an empty name, which OwnName refuses.
  const std::string_view host = req.HeaderValue("Host").value_or("");
  const std::optional<std::string_view> name = HostName(host);
  if (!name || !OwnName(*name)) {
    return Sprintf("request refused: host %q is not this dashboard's address", std::string(host));
  }
  // Origin is checked only when it is sent; a request without one is judged by its Host alone.
  if (const std::optional<std::string_view> origin = req.HeaderValue("Origin")) {
    constexpr std::string_view kScheme = "http://";
    bool ok = origin->size() > kScheme.size() &&
              http::EqualFoldASCII(origin->substr(0, kScheme.size()), kScheme);
    if (ok) {
      const std::optional<std::string_view> n = HostName(origin->substr(kScheme.size()));
      ok = n && OwnName(*n);
    }
    if (!ok) {
      return Sprintf("request refused: origin %q is not this dashboard's origin",
                     std::string(*origin));
    }
  }
  return std::nullopt;
}

// Each route that needs the dashboard captures its own copy of d, so the router keeps the
// dashboard alive. That is what lets a request holding the router finish after a Swap.
std::shared_ptr<const http::Router> Handler(std::shared_ptr<const Dashboard> d) {
  auto r = std::make_shared<http::Router>(writeError);
  must(r->Handle("GET /health", handleHealth));
  must(r->Handle("GET /scenario",
                 [d](const http::Request&, http::Response& res) { handleScenario(*d, res); }));
  must(r->Handle("GET /yaml", [d](const http::Request&, http::Response& res) {
    res.SetBody(200, "text/yaml; charset=utf-8", d->yaml);
  }));
  must(r->Handle("POST /validate",
                 [d](const http::Request&, http::Response& res) { handleValidate(*d, res); }));
  must(r->Handle("GET /experiments", [d](const http::Request&, http::Response& res) {
    writeJSON(res, 200, [&](json::Writer& w) {
      w.BeginArray();
      writeInfo(w, *d->exp);
      w.EndArray();
    });
  }));
  // The id in the path is not looked up: a dashboard holds one experiment, and any id leads to it.
  must(r->Handle("GET /experiments/{eid}", [d](const http::Request&, http::Response& res) {
    writeJSON(res, 200, [&](json::Writer& w) { writeInfo(w, *d->exp); });
  }));
  must(r->Handle("GET /experiments/{eid}/entities",
                 [d](const http::Request&, http::Response& res) { handleEntityTypes(*d, res); }));
  must(r->Handle(
      "GET /experiments/{eid}/{type}",
      [d](const http::Request& req, http::Response& res) { handleInstances(*d, req, res); }));
  must(r->Handle(
      "GET /experiments/{eid}/{type}/{entityId}",
      [d](const http::Request& req, http::Response& res) { handleEntityDetail(*d, req, res); }));
  mountUI(*r);
  return r;
}

}  // namespace fen::dashboard
