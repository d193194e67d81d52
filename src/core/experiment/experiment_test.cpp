/*
 * Drives the facade through real compiled scenarios in a temporary directory and checks what a
 * caller sees: refusals, status, files on disk, pages, filters and decoded events. Most tests go
 * from scenario text to a config, then to options and a seeded facade, run a turn or a few so that
 * the pending entities become active, and then query it; the action tests activate the entities
 * directly, and the event-query tests write the log file by hand instead of running. Error texts
 * are compared exactly where callers depend on them, sentinels by identity or through wrapping.
 * The row-by-row walk over 10000 entities is the reference that the block-wise scan must agree
 * with.
 */
#include "core/experiment/experiment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "core/experiment/testutil_test.h"
#include "platform/testing/peer.h"

namespace fen::experiment {
namespace {

namespace fs = std::filesystem;
using testutil::Compile;
using testutil::Make;
using testutil::Options;
using testutil::RunTo;
using testutil::TempDir;

// Seeded entities without events: exact tables.
const char kCatalogue[] = R"(taxonomy:
  colour:
    distribution: {red: 0.5, blue: 0.5}
state_machines:
  Order Item:
    init_state: idle
    fields:
      counters: [{name: n, init: 4}]
      measures: [{name: w, init: 2.5}]
      taxonomy: [{name: colour}]
    states:
      idle: {terminal: true}
      done: {terminal: true}
)";

// A case starts from valid options and spoils one field, so its exact message shows which check
// refused it. A single dot is refused like "../x", although it holds no separator.
TEST(FacadeTest, NewRefusals) {
  TempDir dir;
  auto cfg = Compile(testutil::kTwoStates);
  struct Case {
    std::string name;
    std::function<void(ExperimentOptions&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"nil config", [](ExperimentOptions& o) { o.Config = nullptr; },
       "new experiment: config is nil"},
      {"unsafe scenario", [](ExperimentOptions& o) { o.ScenarioID = "../x"; },
       "new experiment: scenario ID \"../x\" is not a safe path segment"},
      {"empty experiment", [](ExperimentOptions& o) { o.ExperimentID = ""; },
       "new experiment: experiment ID \"\" is not a safe path segment"},
      {"dot experiment", [](ExperimentOptions& o) { o.ExperimentID = "."; },
       "new experiment: experiment ID \".\" is not a safe path segment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExperimentOptions o = Options(cfg, dir.path());
    c.edit(o);
    auto e = Experiment::New(o);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), c.message);
  }
  // The clock text is judged at construction as well, not at the first run. The test fixes only
  // the prefix, which leaves the rest of the message free to change.
  ExperimentOptions o = Options(Compile(testutil::kTwoStates), dir.path());
  o.Clock = "sometimes";
  auto e = Experiment::New(o);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Message().starts_with("new experiment: ")) << e.error().Message();
}

// Follows one facade from never run, through a refused start and a good run, to browse-only. The
// steps share that object, so their order matters: a refusal that left state behind would break
// the run after it.
TEST(FacadeTest, LifecycleAndRefusals) {
  TempDir dir;
  auto e = Make(Options(Compile(testutil::kTwoStates), dir.path()));
  ASSERT_TRUE(e);
  // Never ran: Wait returns at once, no error, "ready".
  EXPECT_TRUE(e->Wait({}));
  // Before a first run the done signal already counts as fired. Without that, waiting on a facade
  // that had never run would block for good.
  EXPECT_FALSE(e->Err());
  EXPECT_EQ(e->Status(), "ready");
  EXPECT_TRUE(e->Done()->Fired());
  // An ended context changes nothing.
  std::stop_source stop;
  stop.request_stop();
  // A token that is already stopped refuses the start, and the turn stays at 0. The successful run
  // just below also shows that this refusal did not keep the run semaphore.
  fen::Status st = e->Run(stop.get_token(), 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_EQ(e->Turn(), 0);
  RunTo(*e, 3);
  EXPECT_EQ(e->RunResult().first, 3);
  // A run of plain turns, made without a request, reports its turn count but no step result, so
  // callers must expect a null pointer here.
  EXPECT_EQ(e->RunResult().second, nullptr);
  // The pair is event log first, decision log second. It describes files on disk, so it still says
  // true after the run has closed its logs.
  EXPECT_EQ(e->LogsOnDisk(), std::make_pair(true, false));
  // Browse-only refuses even when ready.
  e->MarkBrowseOnly();
  st = e->Run({}, 1);
  ASSERT_FALSE(st);
  // Identity is tested, not a match through wrapping: the sentinel itself comes back, although the
  // status is still "ready" at this point.
  EXPECT_TRUE(st.error().SameAs(ErrBrowseOnly()));
}

// The catalogue has no events, so a turn activates the entities without moving them, and the
// counts below are exact.
TEST(FacadeTest, ExportFormats) {
  TempDir dir;
  auto e = Make(Options(Compile(kCatalogue), dir.path()));
  ASSERT_TRUE(e);
  RunTo(*e, 1);
  // The empty format means "csv" for Export, while ParseExportFormat refuses the empty text.
  // Callers that parse first therefore have to supply a default themselves.
  auto csv = e->Export("", false);
  ASSERT_TRUE(csv) << csv.error().Message();
  EXPECT_EQ(csv->Format, "csv");
  ASSERT_EQ(csv->Paths.size(), 1u);
  // File names use an underscore, giving "order_item", whereas the web slug of the same type is
  // "order-item". The two forms are not interchangeable.
  EXPECT_EQ(fs::path(csv->Paths[0]).filename(), "order_item.csv");
  // Format names are case-sensitive, and the refusal quotes the text as it was given.
  auto bad = e->Export("CSV", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "export: unsupported format \"CSV\": want csv, parquet, or duckdb");
  auto pq = e->Export("parquet", true);
  ASSERT_TRUE(pq) << pq.error().Message();
  EXPECT_EQ(fs::path(pq->Paths[0]).filename(), "order_item.parquet");
  EXPECT_EQ(e->EntityCount(), 3);
  EXPECT_EQ(e->EntityCountsByMachine(), (std::map<std::string, int64_t>{{"Order Item", 3}}));
  // The three seeded entities are all in the initial state. "done" has no entities and is missing
  // from the map rather than present with a count of 0.
  EXPECT_EQ(e->EntityCountsByState(), (std::map<std::string, int64_t>{{"idle", 3}}));
  EXPECT_TRUE(e->ActiveInstance("Order Item").second);
  EXPECT_FALSE(e->ActiveInstance("Nope").second);
}

// The read-only mark suppresses both logs even though the options ask for the decision log.
// Running is still allowed; what is refused is the export, with the bare sentinel.
TEST(FacadeTest, ReadOnlyRunsWithoutLogsAndRefusesExport) {
  TempDir dir;
  ExperimentOptions o = Options(Compile(testutil::kTwoStates), dir.path());
  o.DecisionLog = true;
  auto e = Make(o);
  ASSERT_TRUE(e);
  e->MarkReadOnly();
  RunTo(*e, 2);
  EXPECT_EQ(e->LogsOnDisk(), std::make_pair(false, false));
  auto r = e->Export("csv", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrReadOnly()));
}

// A start that fails halfway must undo what it has already opened. The event log comes first, so a
// failing decision log leaves an open file and a taken semaphore to give back.
TEST(FacadeTest, DecisionLogOpenFailureClosesTheEventLog) {
  TempDir dir;
  ExperimentOptions o = Options(Compile(testutil::kTwoStates), dir.path());
  o.DecisionLog = true;
  auto e = Make(o);
  ASSERT_TRUE(e);
  // This call also makes the experiment directory itself, since constructing the facade creates
  // none.
  fs::create_directories(fs::path(e->Dir()) / "decision.log");  // cannot be opened as a file
  fen::Status st = e->Run({}, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("run: opening decision log: opening decision log: "))
      << st.error().Message();
  // A refused start is not a failed run: the status stays "ready", whereas an engine failure
  // during a run turns it to "error".
  EXPECT_EQ(e->Status(), "ready");
  // The run lock was given back and the event log closed: a run without the decision log works.
  fs::remove(fs::path(e->Dir()) / "decision.log");
  // Were the semaphore still held after the refusal, this run could not start.
  RunTo(*e, 1);
}

// Separates a run that fails after starting from one that is refused, then shows that "error" is
// not a final state.
TEST(FacadeTest, FailedRunThenRecovery) {
  TempDir dir;
  ExperimentOptions o = Options(Compile(testutil::kTwoStates), dir.path());
  o.Flush = true;
  auto e = Make(o);
  ASSERT_TRUE(e);
  // A flushing facade writes its Parquet files into its own directory.
  e->ConfigureFlushOutput("/dev/null/nowhere", "");
  ASSERT_TRUE(e->Run({}, 2));
  // Wait succeeds although the run failed, because its error reports only a cancelled wait.
  // Callers must ask Err or Status afterwards to learn how the run went.
  ASSERT_TRUE(e->Wait({}));
  EXPECT_EQ(e->Status(), "error");
  EXPECT_TRUE(e->Err());
  // A failed run reports 0 turns, not the 2 that were requested.
  EXPECT_EQ(e->RunResult().first, 0);
  auto r = e->Export("csv", false);
  ASSERT_FALSE(r);
  // The readiness test comes before the one for flushing experiments: this facade flushes, yet
  // here the answer is the not-ready sentinel.
  EXPECT_TRUE(r.error().SameAs(ErrNotReady()));
  e->ConfigureFlushOutput(e->Dir(), "");
  // Run accepts a facade whose status is "error"; once the output directory is usable again, a
  // good run clears both the status and the stored error.
  RunTo(*e, 2);
  EXPECT_EQ(e->Status(), "ready");
  EXPECT_FALSE(e->Err());
  // Any format on a flushing experiment is refused.
  for (const char* f : {"csv", "parquet", "duckdb", "bogus"}) {
    // Even "bogus" gets the flushing message, which shows that this check precedes the one on the
    // format name.
    auto x = e->Export(f, false);
    ASSERT_FALSE(x);
    EXPECT_EQ(
        x.error().Message(),
        "export: experiment streams Parquet during the run; there is no separate export step");
  }
}

// With the event log off, opening that log cannot be what creates the experiment directory, so the
// flushing path has to manage without it.
TEST(FacadeTest, FlushWithoutEventLogWritesIntoTheExperimentDirectory) {
  TempDir dir;
  ExperimentOptions o = Options(Compile(testutil::kTwoStates), dir.path());
  o.Flush = true;
  o.EventLog = false;
  auto e = Make(o);
  ASSERT_TRUE(e);
  RunTo(*e, 2);
  bool parquet = false;
  std::error_code ec;
  // The error-code form of the iterator yields an empty range for a missing directory instead of
  // throwing, so that failure appears as the plain expectation below.
  for (const auto& f : fs::directory_iterator(e->Dir(), ec)) {
    parquet = parquet || f.path().extension() == ".parquet";
  }
  EXPECT_TRUE(parquet);
  // A relative path, resolved against the working directory. It catches an engine left without an
  // output directory, which would write beside the test binary's caller.
  EXPECT_FALSE(fs::exists("order.parquet"));  // nothing in the working directory
}

// --- vocabulary and enumerations ---

TEST(VocabularyTest, SmallForms) {
  EXPECT_TRUE(ParseExportFormat("csv"));
  EXPECT_TRUE(ParseExportFormat("duckdb"));
  // "arrow" belongs to the stream exports and is refused here, as are the empty text and a wrong
  // case.
  for (const char* bad : {"CSV", "", "arrow"}) {
    auto r = ParseExportFormat(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              Sprintf("invalid export format %q: want csv, parquet, or duckdb", std::string(bad)));
  }
  EXPECT_EQ(String(FilterOp::kGte), "gte");
  EXPECT_EQ(String(FilterOp::kLte), "lte");
  EXPECT_EQ(String(FilterOp::kEq), "");
  // Operators arrive as plain integers, so a value outside the enumeration must give the empty
  // text, just like equality.
  EXPECT_EQ(String(static_cast<FilterOp>(7)), "");
  EXPECT_EQ(String(OutcomeKind::kFired), "fired");
  EXPECT_EQ(String(OutcomeKind::kStayed), "stayed");
  EXPECT_EQ(String(static_cast<OutcomeKind>(0)), "invalid");
  EXPECT_EQ(ContentType("json"), "application/json");
  // Anything but the exact text "json" falls back to the plain-text type and the "txt" extension.
  // These two helpers do not validate; GetVocabulary does, and it refuses "JSON".
  EXPECT_EQ(ContentType("JSON"), "text/plain; charset=utf-8");
  EXPECT_EQ(Ext("JSON"), "txt");
  EXPECT_EQ(Ext("json"), "json");
  EXPECT_EQ(SlugifyMachineType("Order Item"), "order-item");
  // Letters are lower-cased, but only a space turns into a dash: the underscore and the tab
  // survive.
  EXPECT_EQ(SlugifyMachineType("A_b\tC"), "a_b\tc");
}

TEST(VocabularyTest, PhrasesSortedOnceAndForms) {
  TempDir dir;
  auto e = Make(Options(Compile(kCatalogue), dir.path()));
  ASSERT_TRUE(e);
  auto text = e->GetVocabulary("");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->Format, "text");
  EXPECT_TRUE(std::is_sorted(text->Phrases.begin(), text->Phrases.end()));
  // Comparing neighbours is enough to find duplicates because the list has just been shown to be
  // sorted.
  EXPECT_EQ(std::adjacent_find(text->Phrases.begin(), text->Phrases.end()), text->Phrases.end());
  // "t" is expected although the catalogue does not declare a field of that name. The check is for
  // presence only, so further phrases do not fail it.
  for (const char* p : {"Order Item", "blue", "colour", "done", "idle", "n", "red", "t", "w"}) {
    EXPECT_NE(std::find(text->Phrases.begin(), text->Phrases.end(), p), text->Phrases.end()) << p;
  }
  auto json = e->GetVocabulary("json");
  ASSERT_TRUE(json);
  // Phrases are ordered by bytes, which puts upper-case letters before lower-case ones and "Order
  // Item" ahead of "blue".
  EXPECT_TRUE(json->Data.starts_with("{\"phrases\":[\"Order Item\",")) << json->Data;
  auto bad = e->GetVocabulary("JSON");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "vocabulary: unsupported format \"JSON\": want text or json");
}

// The three type names collide on purpose. "order_item" becomes "Order Item" by title-casing;
// "orderitem" title-cases to "Orderitem", which is no type, so the slug comparison finds
// "OrderItem". "abc-corp" likewise gives "Abc Corp", which misses, and then matches the slug of
// "ABC Corp".
TEST(ViewsTest, ResolveMachineName) {
  auto cfg = Compile(R"(state_machines:
  Order Item: {init_state: s, states: {s: {terminal: true}}}
  OrderItem: {init_state: s, states: {s: {terminal: true}}}
  ABC Corp: {init_state: s, states: {s: {terminal: true}}}
)");
  const std::pair<std::string, std::string> cases[] = {
      {"order_item", "Order Item"},
      {"order-item", "Order Item"},
      {"ORDER ITEM", "Order Item"},
      {"orderitem", "OrderItem"},
      {"abc-corp", "ABC Corp"},
      {"OrderItem", "OrderItem"},
      {"nothing", ""},
  };
  for (const auto& [in, want] : cases) {
    auto [name, ok] = ResolveMachineName(*cfg, in);
    EXPECT_EQ(name, want) << in;
    // The name and the flag must agree: an empty name comes with false, a found one with true.
    EXPECT_EQ(ok, !want.empty()) << in;
  }
}

// --- paging ---

TEST(PagingTest, ClampAndSaturate) {
  struct Case {
    int64_t from, limit, wantFrom, wantLimit, wantEnd;
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {-5, 0, 0, 100, 100},
      {0, 5000, 0, 1000, 1000},
      {10, 20, 10, 20, 30},
      {max - 3, 100, max - 3, 100, max},  // the dashboard's _from near 2^63: no overflow
  };
  for (const Case& c : cases) {
    // For the last case a plain sum, max - 3 + 100, would overflow a signed integer. The end
    // saturates at max instead, so the window covers the three indices max - 3 to max - 1.
    pageWindow w = clampPage(c.from, c.limit);
    EXPECT_EQ(w.from, c.wantFrom);
    EXPECT_EQ(w.limit, c.wantLimit);
    EXPECT_EQ(w.end, c.wantEnd);
  }
}

// Five entities are seeded and a turn is run, since they stay pending until then. With no events
// in the scenario, states and field values remain as declared.
TEST(ViewsTest, InstancesTypesAndDetail) {
  TempDir dir;
  ExperimentOptions o = Options(Compile(kCatalogue), dir.path(), 5);
  auto e = Make(o);
  ASSERT_TRUE(e);
  RunTo(*e, 1);
  auto types = e->EntityTypes();
  ASSERT_TRUE(types);
  EXPECT_EQ(types->Turn, 1);
  ASSERT_EQ(types->Types.size(), 1u);
  EXPECT_EQ(types->Types[0].Name, "Order Item");
  EXPECT_EQ(types->Total, 5);

  auto page = e->ReadInstances("Order Item", -5, 0, {}, false);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->From, 0);
  EXPECT_EQ(page->Limit, 100);
  EXPECT_EQ(page->Total, 5);
  ASSERT_EQ(page->Instances.size(), 5u);
  // A display identifier is the type name without its blank, then a number of eight digits that
  // starts at 1.
  EXPECT_EQ(std::get<std::string>(page->Instances[0].at("ID")), "OrderItem-00000001");
  EXPECT_EQ(std::get<std::string>(page->Instances[0].at("current_state")), "idle");
  // A start past the last row is no error: the page is empty, and the total still counts every
  // match so that a pager can recover.
  auto beyond = e->ReadInstances("Order Item", 9, 2, {}, false);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->Instances.empty());
  EXPECT_EQ(beyond->Total, 5);
  auto far = e->ReadInstances("Order Item", std::numeric_limits<int64_t>::max(), 10, {}, false);
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->Instances.empty());
  auto window = e->ReadInstances("Order Item", 1, 2, {}, false);
  ASSERT_TRUE(window);
  ASSERT_EQ(window->Instances.size(), 2u);
  // The start counts rows from 0 and identifiers count from 1, so a page starting at 1 opens with
  // number 2.
  EXPECT_EQ(std::get<std::string>(window->Instances[0].at("ID")), "OrderItem-00000002");

  auto undeclared = e->ReadInstances("Nope", 0, 10, {}, false);
  ASSERT_FALSE(undeclared);
  // An undeclared type is reported as a filter error, wrapped with detail, and not as a missing
  // entity.
  EXPECT_TRUE(Is(undeclared.error(), ErrInvalidFilter()));
  EXPECT_EQ(undeclared.error().Message(), "invalid instance filter: unknown machine type \"Nope\"");

  auto detail = e->EntityDetail("Order Item", "OrderItem-00000003");
  ASSERT_TRUE(detail) << detail.error().Message();
  // Counters arrive as 64-bit integers in the row map; reading this one as another type would
  // throw.
  EXPECT_EQ(std::get<int64_t>(detail->at("n")), 4);
  // Three ways to miss, namely a foreign prefix, a number that does not parse and one beyond the
  // last entity. Callers see the same bare sentinel for each.
  for (const char* id : {"EmptyKind-00000001", "OrderItem-abc", "OrderItem-00000099"}) {
    auto miss = e->EntityDetail("Order Item", id);
    ASSERT_FALSE(miss) << id;
    EXPECT_TRUE(miss.error().SameAs(ErrEntityNotFound()));
  }
  // The slug is accepted, and the declared name comes back, so later calls can use the exact type
  // name.
  auto r = e->ResolveInstance("order-item", "OrderItem-00000002");
  EXPECT_TRUE(r.Found);
  EXPECT_EQ(r.TypeName, "Order Item");
  EXPECT_FALSE(e->ResolveInstance("zzz", "x").Found);
}

// --- filters ---

TEST(FiltersTest, CompileErrors) {
  // The filters are compiled without a run or a dimension registry, which these field kinds do not
  // need. Operator 9 acts as equality elsewhere, yet on a taxonomy it is refused, and its empty
  // name explains the odd ". suffix" text.
  auto cfg = Compile(kCatalogue);
  struct Case {
    InstanceFilters f;
    std::string message;
  };
  const Case cases[] = {
      {{{"gone"}, {}}, "invalid instance filter: machine \"Order Item\" has no state \"gone\""},
      {{{}, {{"zz", FilterOp::kEq, "1"}}},
       "invalid instance filter: machine \"Order Item\" has no field \"zz\""},
      {{{}, {{"colour", FilterOp::kGte, "red"}}},
       "invalid instance filter: field \"colour\" is a taxonomy, which supports equality only "
       "(drop the .gte suffix)"},
      {{{}, {{"colour", static_cast<FilterOp>(9), "red"}}},
       "invalid instance filter: field \"colour\" is a taxonomy, which supports equality only "
       "(drop the . suffix)"},
      {{{}, {{"colour", FilterOp::kEq, "green"}}},
       "invalid instance filter: field \"colour\" has no taxonomy value \"green\""},
      {{{}, {{"n", FilterOp::kEq, "10.5"}}},
       "invalid instance filter: field \"n\" value \"10.5\" is not an integer"},
      {{{}, {{"n", FilterOp::kEq, "1_000"}}},
       "invalid instance filter: field \"n\" value \"1_000\" is not an integer"},
      {{{}, {{"w", FilterOp::kEq, "heavy"}}},
       "invalid instance filter: field \"w\" value \"heavy\" is not a number"},
  };
  for (const Case& c : cases) {
    auto r = compileFilters(*cfg, "Order Item", c.f, nullptr);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(Is(r.error(), ErrInvalidFilter()));
  }
  // The counterpart of the refused "10.5" above: a counter takes integers only, while a measure
  // accepts the same text.
  EXPECT_TRUE(compileFilters(*cfg, "Order Item", {{}, {{"w", FilterOp::kEq, "10.5"}}}, nullptr));
}

// Bounds in time become bounds on turn numbers. The start is midnight on 1 January and a turn
// lasts a day, so noon on 4 January lies 3.5 turns in: "at least" rounds up to 4, "at most" and
// equality round down to 3.
TEST(FiltersTest, TimestampBounds) {
  model::TimingConfig timing;
  // Starting the product with a 64-bit value keeps it from overflowing a 32-bit integer; the
  // result is 86400000000000 nanoseconds.
  timing.TurnDuration = int64_t{24} * 3600 * 1000000000;
  timing.StartTime = timeutil::FromCivil(2024, 1, 1, 0, 0, 0, 0, 2 * 3600);  // +02:00
  struct Case {
    FilterOp op;
    std::string value;
    int64_t bound;
  };
  const Case cases[] = {
      {FilterOp::kGte, "2024-01-04T12:00:00+02:00", 4},
      {FilterOp::kLte, "2024-01-04T12:00:00+02:00", 3},
      {FilterOp::kEq, "2024-01-04 12:00:00", 3},
      {FilterOp::kGte, "2024-01-04", 3},  // midnight in the start time's zone: exact
      {FilterOp::kLte, "2024-01-04T00:00:00+02:00", 3},
  };
  for (const Case& c : cases) {
    // Texts without an offset are read in the start time's zone, here two hours ahead of UTC.
    // Midnight on 4 January is therefore exactly turn 3, with nothing to round.
    auto t = timestampTurnComparator(&timing, c.op, c.value, "timestamp");
    ASSERT_TRUE(t) << c.value;
    EXPECT_EQ(t->bound, c.bound) << c.value;
  }
  auto bad = timestampTurnComparator(&timing, FilterOp::kEq, "yesterday", "timestamp");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Message(),
      "invalid instance filter: timestamp value \"yesterday\" is not a timestamp (want RFC3339, "
      "\"YYYY-MM-DD hh:mm:ss\", or \"YYYY-MM-DD\")");
  // Without timing there is no way to turn a date into a turn, so the bound is refused rather than
  // ignored.
  auto none = timestampTurnComparator(nullptr, FilterOp::kEq, "2024-01-01", "timestamp");
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().Message(),
      "invalid instance filter: timestamp is a timestamp but the scenario has no timing block "
      "to interpret \"2024-01-01\"");
}

// Pages and totals over many rows in mixed states (crossing the scan's blocks) agree with a
// row-by-row walk of the store through the same compiled filters.
TEST(FiltersTest, PagesAgreeWithARowByRowWalk) {
  TempDir dir;
  // 10000 rows fill two scan blocks of 4096 and leave a last block of 1808, which exercises both
  // full and short blocks.
  auto e = Make(Options(Compile(testutil::kTwoStates), dir.path(), 10000));
  ASSERT_TRUE(e);
  RunTo(*e, 1);
  const InstanceFilters filters[] = {
      {},
      {{"open"}, {}},
      {{"closed"}, {{"n", FilterOp::kGte, "4"}}},
      {{}, {{"n", FilterOp::kLte, "3"}}},
  };
  for (const InstanceFilters& f : filters) {
    auto cf = compileFilters(e->Config(), "Order", f, nullptr);
    ASSERT_TRUE(cf);
    std::vector<std::string> want;
    // The reference answer tests one row at a time with the same compiled filter, in the store's
    // row order. Pages must keep that order, not merely hold the same entities.
    e->Store().ForEach("Order", [&](model::EntityHandle h, store::ArchetypeView v) {
      if (cf->matchesState(e->Store().StateName(h)) && cf->matchesFields(v)) {
        want.push_back(e->Store().DisplayID(h));
      }
    });
    if (!f.States.empty()) {  // both states are met after a turn
      // Guards the test itself: a filter that matched nothing or everything would agree with the
      // walk without proving much.
      EXPECT_GT(want.size(), 0u);
      EXPECT_LT(want.size(), 10000u);
    }
    auto rows = e->matchingRows("Order", f);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), want.size());
    // Without a filter, the page from 4090 spans rows 4090 to 4109 and so crosses the block edge
    // at 4096. The one from 9990 has just 10 rows left for a page of 20.
    for (int64_t from : {int64_t{0}, int64_t{4090}, int64_t{4000}, int64_t{9990}}) {
      auto page = e->ReadInstances("Order", from, 20, f, false);
      ASSERT_TRUE(page) << page.error().Message();
      EXPECT_EQ(page->Total, static_cast<int64_t>(want.size()));
      std::vector<std::string> got;
      for (const RowMap& m : page->Instances) got.push_back(std::get<std::string>(m.at("ID")));
      // Both ends are cut to the number of matches. When a filter leaves fewer matches than the
      // start, a and b are equal and the expected page is empty.
      const size_t a = std::min(want.size(), static_cast<size_t>(from));
      const size_t b = std::min(want.size(), a + 20);
      EXPECT_EQ(got, std::vector<std::string>(want.begin() + a, want.begin() + b)) << from;
    }
  }
}

TEST(FiltersTest, MatchingRowsAndStreams) {
  TempDir dir;
  auto e = Make(Options(Compile(kCatalogue), dir.path(), 4));
  ASSERT_TRUE(e);
  RunTo(*e, 1);
  struct Case {
    InstanceFilters f;
    size_t rows;
  };
  // Every entity has n = 4, w = 2.5 and state "idle", so a filter takes all four or none. Several
  // states act as alternatives. "nan" parses as a number, but comparisons with it fail, hence 0
  // rows instead of an error.
  const Case cases[] = {
      {{}, 4},
      {{{"idle", "done"}, {}}, 4},
      {{{"done"}, {}}, 0},
      {{{}, {{"n", FilterOp::kGte, "4"}}}, 4},
      {{{}, {{"n", FilterOp::kLte, "3"}}}, 0},
      {{{}, {{"w", FilterOp::kEq, "2.5"}}}, 4},
      {{{}, {{"w", FilterOp::kGte, "nan"}}}, 0},
  };
  for (const Case& c : cases) {
    auto rows = e->matchingRows("Order Item", c.f);
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(rows->size(), c.rows);
  }
  std::string csv;
  io::Writer w = io::Writer::ToString(&csv);
  ASSERT_TRUE(e->StreamEntityTable("Order Item", "csv", {{"done"}, {}}, &w, false));
  (void)w.Flush();
  // A table without matching rows still carries its header, so a reader learns the columns. With
  // system fields left out, the current state remains as the last one.
  EXPECT_EQ(csv, "colour,n,w,current_state\n");
  std::string all;
  io::Writer w2 = io::Writer::ToString(&all);
  ASSERT_TRUE(e->StreamEntityTable("Order Item", "csv", {}, &w2, false));
  (void)w2.Flush();
  // Four rows and the header make five line feeds.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 5);
  std::string sink;
  io::Writer w3 = io::Writer::ToString(&sink);
  // "duckdb" works for Export, which writes files of its own, but cannot be streamed to a writer.
  fen::Status st = e->StreamEntityTable("Order Item", "duckdb", {}, &w3, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported export format for this artifact: \"duckdb\"");
  EXPECT_TRUE(Is(st.error(), ErrUnsupportedArtifactFormat()));
  st = e->StreamEntityTable("Nope", "csv", {}, &w3, false);
  ASSERT_FALSE(st);
  // Here an unknown type counts as not found, whereas ReadInstances calls the same mistake an
  // invalid filter.
  EXPECT_TRUE(Is(st.error(), ErrEntityNotFound()));
}

// --- event queries ---

class EventQueryTest : public ::testing::Test {
 protected:
  // No run takes place, so the directory has to be made by hand before a log can be written into
  // it. The facade is "ready" from construction, which is enough for the queries.
  void SetUp() override {
    e = Make(Options(Compile(kCatalogue), dir.path()));
    ASSERT_TRUE(e);
    fs::create_directories(e->Dir());
  }
  void WriteLog(const std::string& text) {
    // The temporary stream truncates the old log and is closed at the end of the statement, so a
    // query that follows sees the full new text. Binary mode keeps line feeds as single bytes,
    // which the length test depends on.
    std::ofstream(e->EventLogPath(), std::ios::binary) << text;
  }
  // Builds one log line, ending in a line feed. Event and message names are left out when empty,
  // rather than written as empty texts. Values are inserted without escaping, so pass text that
  // needs none.
  static std::string Line(int turn, const std::string& type, const std::string& action,
                          const std::string& event, const std::string& message = "") {
    std::string s = Sprintf(
        R"({"partition":0,"turn":%d,"seq":1,"entity_type":"%s","instance_id":"x","action_type":"%s")",
        turn, type, action);
    if (!event.empty()) s += Sprintf(R"(,"event_name":"%s")", event);
    if (!message.empty()) s += Sprintf(R"(,"message_name":"%s")", message);
    return s + "}\n";
  }
  TempDir dir;
  std::unique_ptr<Experiment> e;
};

// A log that does not exist yet reads as an empty page, with the page size still clamped from 0 to
// 100.
TEST_F(EventQueryTest, MissingLogIsEmpty) {
  auto p = e->ReadEvents(0, 0, {});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Total, 0);
  EXPECT_TRUE(p->Events.empty());
  EXPECT_EQ(p->Limit, 100);
}

TEST_F(EventQueryTest, PagesFiltersAndBlankLines) {
  // Blank lines are scattered on purpose. They are neither counted nor numbered, so the four
  // remaining lines have the indices 0 to 3 and the malformed one is index 3.
  WriteLog(Line(1, "Order Item", "transition", "ship") + "\n" +
           Line(2, "Order Item", "message_received", "other", "ship") + "\n\n" +
           Line(3, "Order Item", "transition", "cancel") + "not json\n");
  // Unfiltered: the malformed line outside the page is counted, not decoded.
  auto first = e->ReadEvents(0, 2, {});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Total, 4);
  ASSERT_EQ(first->Events.size(), 2u);
  // Index 1 is the message of turn 2, although a blank line stands before it in the file.
  EXPECT_EQ(first->Events[1].Turn, 2);
  auto beyond = e->ReadEvents(10, 2, {});
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->Events.empty());
  EXPECT_EQ(beyond->Total, 4);
  // Inside the page it fails, with its index among the non-empty lines.
  auto broken = e->ReadEvents(3, 1, {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("decoding event log line 3: "))
      << broken.error().Message();
  // Any filter decodes every line.
  EventFilters byName;
  byName.EventName = "ship";
  auto filtered = e->ReadEvents(0, 10, byName);
  // A filter has to decode a line to test it, so the malformed line now fails the query although
  // it matches nothing. The log is rewritten without it before the filters are tried.
  ASSERT_FALSE(filtered);
  WriteLog(Line(1, "Order Item", "transition", "ship") + "\n" +
           Line(2, "Order Item", "message_received", "other", "ship") +
           Line(3, "Order Item", "transition", "cancel"));
  filtered = e->ReadEvents(0, 10, byName);
  ASSERT_TRUE(filtered) << filtered.error().Message();
  EXPECT_EQ(filtered->Total, 2);  // by event name and by message name
  EventFilters byAction;
  byAction.ActionType = "none_such";
  // An action type the log does not contain simply matches nothing. Unlike an entity type, it is
  // not checked against the scenario.
  EXPECT_EQ(e->ReadEvents(0, 10, byAction)->Total, 0);
  EventFilters opOnly;
  opOnly.TimestampOp = FilterOp::kGte;
  // An operator without a value sets no time bound, so it does not count as a filter and the three
  // lines remain.
  EXPECT_EQ(e->ReadEvents(0, 10, opOnly)->Total, 3);
  EventFilters unknown;
  unknown.EntityType = "Nope";
  auto u = e->ReadEvents(0, 10, unknown);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "invalid instance filter: unknown entity type \"Nope\"");
  EventFilters noTiming;
  noTiming.TimestampValue = "2024-01-01";
  // The catalogue has no timing block, so a time bound is an error even though the date is well
  // formed.
  EXPECT_FALSE(e->ReadEvents(0, 10, noTiming));
  // The event-log stream applies the same matcher.
  std::string out;
  io::Writer w = io::Writer::ToString(&out);
  ASSERT_TRUE(e->StreamEventLog("jsonl", byName, &w));
  (void)w.Flush();
  // The stream writes one line per match: turn 1 by its event name and turn 2 by its message name.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  fen::Status st = e->StreamEventLog("duckdb", {}, &w);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrUnsupportedArtifactFormat()));
}

// Pins the longest line the reader accepts, 4194304 bytes with the line feed, and shows that one
// byte more fails the query instead of being cut or skipped.
TEST_F(EventQueryTest, LongLines) {
  const std::string one = Line(1, "Order Item", "transition", "ship");
  // A line of exactly 4 MiB with its line feed is read.
  std::string padded = one.substr(0, one.size() - 2) + ",\"pad\":\"";
  // The closing brace and line feed were cut off above. The filler leaves room for the three bytes
  // that end the line, a quote, a brace and a line feed, so the sum is exact.
  padded += std::string((4 << 20) - padded.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(padded.size(), size_t{4} << 20);
  WriteLog(padded + one);
  auto ok = e->ReadEvents(0, 10, {});
  ASSERT_TRUE(ok) << ok.error().Message();
  // The short line after the long one is read too, so a full buffer does not swallow what follows.
  EXPECT_EQ(ok->Total, 2);
  std::string longer = padded;
  // The last three bytes close the object, so this position lies within the padding. The line
  // stays valid JSON and its length is the one thing wrong with it.
  longer.insert(longer.size() - 4, "x");  // one byte more than the reader takes
  WriteLog(longer + one);
  auto bad = e->ReadEvents(0, 10, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("scanning event log: ")) << bad.error().Message();
}

TEST(DatasetTest, ListingAndGates) {
  TempDir dir;
  ExperimentOptions o = Options(Compile(kCatalogue), dir.path());
  o.EventLog = false;
  auto e = Make(o);
  ASSERT_TRUE(e);
  // Constructing the facade makes no directory, so before the first run there is nothing to list
  // and the call fails.
  auto missing = e->ReadDataset();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("listing dataset files: "));
  RunTo(*e, 1);
  ASSERT_TRUE(e->Export("csv", false));
  fs::create_directories(fs::path(e->Dir()) / "checkpoints");
  auto info = e->ReadDataset();
  ASSERT_TRUE(info) << info.error().Message();
  // The "checkpoints" directory is not listed: the dataset consists of files, here the single
  // exported table.
  ASSERT_EQ(info->Files.size(), 1u);
  EXPECT_EQ(info->Files[0].Name, "order_item.csv");
  EXPECT_GT(info->Files[0].Size, 0);
  EXPECT_EQ(info->Status, "ready");
  // Without an event log an existing database is never stale; without creation nothing is made.
  e->EnsureDuckDBExport(false);
  EXPECT_FALSE(fs::exists(e->DuckDBPath()));
  EXPECT_FALSE(e->duckDBExportStale());
}

}  // namespace
}  // namespace fen::experiment

namespace fen::experiment {
namespace {

// A fixed colour, so the condition on it has a known outcome.
const char kActions[] = R"(taxonomy:
  colour:
    distribution: {red: 1.0}
state_machines:
  Box:
    init_state: idle
    fields:
      counters: [{name: n, init: 4}]
      taxonomy: [{name: colour}]
    states:
      idle:
        events:
          - name: paint
            conditions: [{field: colour, operator: is, value: red}, {field: n, operator: atLeast, value: 9}]
            actions: [{type: transition, state: done}]
          - name: drop
            actions: [{type: transition, state: done}]
        probabilities: [[1.0, 0.0, 0.0]]
      done: {terminal: true}
)";

// The one box is red by a distribution with a single value, and its n is 4, so "paint" meets its
// first condition and misses the second, which asks for 9. "drop" has no conditions.
TEST(ViewsTest, EntityActionsAndValidateEvent) {
  testutil::TempDir dir;
  auto e = Make(testutil::Options(testutil::Compile(kActions), dir.path(), 1));
  ASSERT_TRUE(e);
  // Seeded entities are pending until a turn: activate them without stepping.
  e->Store().ActivatePending();
  auto acts = e->EntityActions("Box", "Box-00000001");
  ASSERT_TRUE(acts) << acts.error().Message();
  EXPECT_EQ(acts->State, "idle");
  ASSERT_EQ(acts->Actions.size(), 2u);
  const EntityAction& paint = acts->Actions[0];
  ASSERT_EQ(paint.Conditions.size(), 2u);
  EXPECT_EQ(std::get<std::string>(paint.Conditions[0].Required), "red");  // a text, not an index
  EXPECT_EQ(std::get<std::string>(paint.Conditions[0].Actual), "red");
  EXPECT_TRUE(paint.Conditions[0].Met);
  EXPECT_FALSE(paint.Conditions[1].Met);
  // One unmet condition is enough to clear the summary flag, although the colour matches.
  EXPECT_FALSE(paint.AllConditionsMet);
  ASSERT_EQ(paint.Actions.size(), 1u);
  EXPECT_EQ(paint.Actions[0].Type, "transition");
  EXPECT_EQ(paint.Actions[0].State, "done");
  // With no conditions to fail, the flag keeps its initial true.
  EXPECT_TRUE(acts->Actions[1].AllConditionsMet);
  EXPECT_TRUE(acts->Actions[1].Conditions.empty());
  auto miss = e->EntityActions("Box", "Box-00000009");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().SameAs(ErrEntityNotFound()));

  const model::EntityHandle h = e->ResolveInstance("box", "Box-00000001").Handle;
  EXPECT_TRUE(e->ValidateEvent(h, "paint"));  // blocked only by its conditions
  EXPECT_TRUE(e->ValidateEvent(h, "drop"));
  // An event unknown to the entity is refused, while unmet conditions are not, so a caller can
  // still attempt "paint".
  EXPECT_FALSE(e->ValidateEvent(h, "fly"));

  // A null result means that nothing fired. The outcome still carries the entity's present fields,
  // but no spawned list at all.
  StepOutcome stayed = e->DecodeStepResult(h, "idle", nullptr);
  EXPECT_EQ(stayed.Kind, OutcomeKind::kStayed);
  EXPECT_EQ(stayed.EventFired, "");
  EXPECT_FALSE(stayed.Spawned.has_value());
  ASSERT_TRUE(stayed.Fields.has_value());
  EXPECT_EQ(std::get<std::string>(stayed.Fields->at("current_state")), "idle");
  // A result made by hand, with no engine step behind it: decoding reports what the result says
  // and does not fire the event.
  model::StepResult fired;
  fired.Kind = model::OutcomeKind::kEventFired;
  fired.EventName = "drop";
  StepOutcome o = e->DecodeStepResult(h, "idle", &fired);
  EXPECT_EQ(o.Kind, OutcomeKind::kFired);
  EXPECT_EQ(o.EventFired, "drop");
  ASSERT_TRUE(o.Spawned.has_value());
  // After a fired event the list is present but empty, which callers can tell apart from the
  // absent list of a step that stayed.
  EXPECT_TRUE(o.Spawned->empty());
}

// A label read from a seed file is interned into the type's own registry during seeding; the
// scenario's registry holds only the values the scenario names ("blue").
TEST(ViewsTest, ConditionOperandsDecodeRunInternedDimensions) {
  testing::TempDir dir;
  // The header names the field and the two rows become the two boxes in file order, so "zebra"
  // belongs to number 1 and "blue" to number 2.
  testing::WriteFileOrDie(dir.File("boxes.csv"), "label\nzebra\nblue\n");
  ExperimentOptions o = Options(Compile(R"(state_machines:
  Box:
    init_state: idle
    load_file: boxes.csv
    fields:
      dimensions: [{name: label}]
    states:
      idle:
        events:
          - name: match
            conditions: [{field: label, operator: is, value: blue}]
            actions: [{type: transition, state: done}]
        probabilities: [[1.0, 0.0]]
      done: {terminal: true}
)"),
                                dir.path(), 2);
  // The scenario gives the seed file by a relative name, so the directory to look in has to be
  // supplied here.
  o.ConfigDir = dir.path();
  o.NoSeedFiles = false;
  auto e = Make(o);
  ASSERT_TRUE(e);
  e->Store().ActivatePending();
  // Makes sure the case is a real one: if the scenario's registry knew "zebra", decoding through
  // the wrong registry would pass unnoticed.
  ASSERT_FALSE(e->Config().Dimensions->Lookup("zebra").has_value());
  struct Case {
    std::string id, actual;
    bool met;
  };
  const Case cases[] = {{"Box-00000001", "zebra", false}, {"Box-00000002", "blue", true}};
  for (const Case& c : cases) {
    auto acts = e->EntityActions("Box", c.id);
    ASSERT_TRUE(acts) << acts.error().Message();
    ASSERT_EQ(acts->Actions.size(), 1u);
    ASSERT_EQ(acts->Actions[0].Conditions.size(), 1u);
    const EventCondition& cond = acts->Actions[0].Conditions[0];
    // The pointer form does not throw when the value holds another type, so a failure can name the
    // entity and say what went wrong.
    const std::string* actual = std::get_if<std::string>(&cond.Actual);
    ASSERT_NE(actual, nullptr) << c.id << ": the value's index, not its text";
    EXPECT_EQ(*actual, c.actual);
    EXPECT_EQ(std::get<std::string>(cond.Required), "blue");
    // Decoding to text must leave the comparison intact: "zebra" fails against "blue", and the
    // second box meets the condition.
    EXPECT_EQ(cond.Met, c.met) << c.id;
  }
}

}  // namespace
}  // namespace fen::experiment
