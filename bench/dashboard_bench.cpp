// The dashboard's row listing against the encoding beneath it.
//
// dashboard-rows/json-encode: GET /experiments/x/{type}?_limit=1000 on a type of 1000 rows,
// timed from the request to the last byte over loopback, against encoding the same 1000 rows
// with platform/json in this process.
//
// Each side runs 200 times, alternating; the best wall time of each counts, the medians are
// shown beside (the request spans the client's and the server's threads, so thread CPU time
// would miss half of it). The answer must hold the very rows the baseline encodes.
//
// The ratio is measured with the whole process (the client, the server's threads and the
// baseline) held to the one CPU it starts on. A request crosses threads twice (the client's
// bytes wake a server thread, the answer wakes the client), and on a virtual machine whose idle
// CPUs halt, waking a thread on another CPU can cost a tenth of a millisecond or more of the
// hypervisor's: a fixed toll that is not the server's work and does not shrink with it. On one
// CPU the same request (a fresh loopback connection, its bytes through the kernel's TCP both
// ways, the server's reading, routing, encoding and writing, every thread switch) is timed
// without it. The same measure with the threads wherever the system puts them runs first, in
// the same run, and is shown beside ("across CPUs") with the other figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/runtime.h"
#include "core/lsp/dashboard/dashboard.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace {

using namespace fen;

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char kScenario[] = R"(type: fenwold_scenario
name: bench
catalog:
  products:
    - {name: tea, price: 4.5}
    - {name: coffee, price: 12}
    - {name: bread, price: 3.8}
taxonomy:
  region:
    distribution: {north: 0.5, south: 0.3, west: 0.2}
state_machines:
  Order Item:
    init_state: open
    spawn: {seed: 1000}
    fields:
      taxonomy:
        - name: region
      catalog:
        - {name: product, func: random, source: products}
      counters: [{name: quantity, init: 1}, {name: visits, init: 3}]
      measures: [{name: amount, init: 25.5}]
      dimensions:
        - {name: code, func: faker, template: "TRK-########"}
    states:
      open: {events: [{name: close, actions: [{type: transition, state: closed}]}], probabilities: [[0.9, 0.1]]}
      closed: {terminal: true}
)";

// One request on a fresh loopback connection: the bytes of the whole answer (0 when the
// connection fails), the answer itself into keep when given.
size_t Fetch(int port, const std::string& request, std::string* keep) {
  if (keep != nullptr) keep->clear();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return 0;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  static char buf[1 << 16];
  size_t total = 0;
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (keep != nullptr) keep->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return total;
}

// Requests on one kept-alive loopback connection, as a page's fetches go: the seconds of each
// answer, from the request to its last byte. Empty when the connection fails.
std::vector<double> FetchKept(int port, const std::string& request, int count) {
  std::vector<double> out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return out;
  }
  static char buf[1 << 16];
  std::string got;
  for (int i = 0; i < count; ++i) {
    const double t0 = Seconds();
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    got.clear();
    size_t want = std::string::npos;
    while (want == std::string::npos || got.size() < want) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      const size_t end = got.find("\r\n\r\n");
      const size_t len = got.find("Content-Length: ");
      if (want == std::string::npos && end != std::string::npos && len != std::string::npos) {
        want = end + 4 + std::stoul(got.substr(len + 16));
      }
    }
    if (want == std::string::npos || got.size() < want) break;
    out.push_back(Seconds() - t0);
  }
  ::close(fd);
  return out;
}

}  // namespace

int main() {
  log::HandlerOptions quiet;
  quiet.level = log::Level::kError;
  log::SetDefault(std::make_shared<log::Logger>(log::NewTextHandler(log::FdSink(2), quiet)));

  Result<std::shared_ptr<dashboard::Dashboard>> d = dashboard::RunBuffer({}, kScenario, "");
  if (!d) {
    std::fprintf(stderr, "dashboard_bench: %s\n", d.error().Message().c_str());
    return 1;
  }
  const std::shared_ptr<dashboard::Dashboard> held = *d;
  Result<experiment::InstancePage> page = held->exp->ReadInstances("Order Item", 0, 1000, {}, true);
  if (!page || page->Instances.size() != 1000) {
    std::fprintf(stderr, "dashboard_bench: want 1000 rows\n");
    return 1;
  }
  // The pinned server's threads take the mask of the thread that starts them.
  cpu_set_t all;
  if (::sched_getaffinity(0, sizeof(all), &all) != 0) return 1;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  if (::sched_setaffinity(0, sizeof(one), &one) != 0) return 1;
  dashboard::Server pinnedSrv({0});
  if (!pinnedSrv.Start({})) return 1;
  pinnedSrv.Swap(held);
  if (::sched_setaffinity(0, sizeof(all), &all) != 0) return 1;
  dashboard::Server srv({0});
  if (!srv.Start({})) return 1;
  srv.Swap(held);
  auto portOf = [](const dashboard::Server& s) {
    const std::string url = s.URL();
    return std::stoi(url.substr(url.rfind(':') + 1));
  };
  const int port = portOf(srv);
  const std::string request =
      "GET /experiments/x/order_item?_limit=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Connection: close\r\n\r\n";

  // The baseline: the page's row maps through the JSON writer, as the listing encoded them
  // before it read the columns directly.
  auto encodeRows = [&page](std::string& out) {
    out.clear();
    json::Writer w(&out);
    w.BeginObject();
    w.Key("instances").BeginArray();
    for (const experiment::RowMap& row : page->Instances) {
      w.BeginObject();
      for (const auto& [k, v] : row) {
        w.Key(k);
        model::WriteScalarJSON(w, v);
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  };

  // Alternating runs, each side's best and median: a loaded machine slows single runs, not
  // the best of many.
  constexpr int kRuns = 200;
  std::vector<double> rows, encode, reads, empty, direct, keptRows, keptSmallRows;
  const std::string kept =
      "GET /experiments/x/order_item?_limit=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string keptSmall =
      "GET /experiments/x/order_item?_limit=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string health =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string out, answer;
  // Run i of the listing request and of the baseline's encoding; the last run keeps the
  // answer. False when the request failed.
  auto timeRequest = [&](int at, int i, std::string* last, std::vector<double>& rowTimes,
                         std::vector<double>& encodeTimes) {
    double t0 = Seconds();
    if (Fetch(at, request, i + 1 == kRuns ? last : nullptr) == 0) {
      std::fprintf(stderr, "dashboard_bench: request failed\n");
      return false;
    }
    rowTimes.push_back(Seconds() - t0);
    t0 = Seconds();
    encodeRows(out);
    encodeTimes.push_back(Seconds() - t0);
    return true;
  };
  for (int i = 0; i < kRuns; ++i) {
    if (!timeRequest(port, i, &answer, rows, encode)) return 1;
    double t0 = 0;

    if (i % 10 == 0) {
      for (double t : FetchKept(port, kept, 4)) keptRows.push_back(t);
      for (double t : FetchKept(port, keptSmall, 4)) keptSmallRows.push_back(t);

      t0 = Seconds();
      auto p = held->exp->ReadInstances("Order Item", 0, 1000, {}, true);
      reads.push_back(Seconds() - t0);

      t0 = Seconds();
      (void)Fetch(port, health, nullptr);
      empty.push_back(Seconds() - t0);

    }
    // The listing's own writing, in this process, into a new text as the server's is.
    t0 = Seconds();
    {
      std::string listing;
      json::Writer w(&listing);
      auto rowsOnly = held->exp->PageInstances("Order Item", 0, 1000, {});
      held->exp->WriteInstances(*rowsOnly, true, w);
    }
    direct.push_back(Seconds() - t0);
  }
  srv.Close();

  // The same request against the same baseline, on one CPU.
  std::vector<double> pinnedRows, pinnedEncode;
  std::string pinnedAnswer;
  if (::sched_setaffinity(0, sizeof(one), &one) != 0) return 1;
  const int pinnedPort = portOf(pinnedSrv);
  for (int i = 0; i < kRuns; ++i) {
    if (!timeRequest(pinnedPort, i, &pinnedAnswer, pinnedRows, pinnedEncode)) return 1;
  }
  pinnedSrv.Close();
  if (::sched_setaffinity(0, sizeof(all), &all) != 0) return 1;

  // The answers hold the very rows the baseline encodes.
  const size_t head = std::string_view(R"({"instances":)").size();
  const std::string rowsText = out.substr(head, out.size() - head - 1);
  if (answer.find(rowsText) == std::string::npos ||
      pinnedAnswer.find(rowsText) == std::string::npos) {
    std::fprintf(stderr, "dashboard_bench: the answer's rows differ from the encoded rows\n");
    return 1;
  }
  auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  std::printf("dashboard-rows: on one CPU, request best %.6fs median %.6fs (%zu bytes), json "
              "encode best %.6fs median %.6fs (%zu bytes), %d runs each\n",
              best(pinnedRows), median(pinnedRows), pinnedAnswer.size(), best(pinnedEncode),
              median(pinnedEncode), out.size(), kRuns);
  std::printf("dashboard-rows: across CPUs, request best %.6fs median %.6fs, json encode best "
              "%.6fs median %.6fs, best over best %.2f\n",
              best(rows), median(rows), best(encode), median(encode), best(rows) / best(encode));
  std::printf("dashboard-rows: the facade's row maps alone (ReadInstances) best %.6fs\n",
              best(reads));
  std::printf("dashboard-rows: the listing's rows written in process best %.6fs, GET /health "
              "best %.6fs\n",
              best(direct), best(empty));
  if (keptRows.empty() || keptSmallRows.empty()) {
    std::fprintf(stderr, "dashboard_bench: requests on a kept connection failed\n");
    return 1;
  }
  // A small answer after the first on a kept connection is where a delayed ACK would show.
  std::printf("dashboard-rows: on a kept-alive connection, 1000 rows best %.6fs median %.6fs, "
              "3 rows best %.6fs median %.6fs\n",
              best(keptRows), median(keptRows), best(keptSmallRows), median(keptSmallRows));
  std::printf("ratio dashboard-rows/json-encode: %.2f (goal <= 1.5)\n",
              best(pinnedRows) / best(pinnedEncode));
  return 0;
}
