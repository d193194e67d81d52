// `fen FILE` on scenarios whose faults only show across elements: how entity types message,
// schedule, spawn and wire one another, how fields draw on taxonomies, templates and albums.
// Findings come after the structural ones, in the order of the checks; a scenario whose
// findings are all warnings still compiles.
#include <gtest/gtest.h>

#include <string>

#include "run_fen.h"

namespace fen::acceptance {
namespace {

// Runs fen on one fixture and hands back status, stdout and stderr together, so that each test can
// compare all three. Raising the log level does not hide findings: warnings_only.yaml still prints
// its three warnings under this setting. The fixture path is relative, so it depends on the
// working directory the program is started in.
FenRun Check(const std::string& fixture) {
  // The message cycle of the contracts fixture is logged at warning level; only the findings
  // are under test here.
  return RunFen({"-logLevel", "error", "testdata/validate2/" + fixture});
}

// Reachability, messaging contracts, scheduling under work: turn, a self-reference and a
// for_each message, after a reserved field name (pass 3) and a passivation fault (pass 4).
TEST(CrossChecksTest, MessagingSchedulingAndReachability) {
  // One scenario collects many faults, so this also tests that a finding does not stop the later
  // checks: the reserved field name and the passivation fault are reported, and the reachability,
  // messaging and scheduling checks still run after them.
  FenRun r = Check("contracts.yaml");
  EXPECT_EQ(r.status, 1);
  // The success line goes to stdout, so a failed compile must leave it empty; findings and the
  // closing error both belong to stderr.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "  - [S13] line 68: machine \"Buyer\": field name \"_state\" is reserved as a query control "
      "key ([_from _limit _state]) and may not name a field\n"
      "  - [S12a] line 89: machine \"Buyer\", state \"nap\": passive_on_entry is only allowed on a "
      "terminal state (one with no transition to another state)\n"
      "  - [B1] line 53: machine \"Shop\" state \"lost\" is unreachable: no transition or "
      "spawn-into-state edge leads to it from the init state or any spawn root\n"
      "  - [B1] line 58: machine \"Shop\" state \"never\" is unreachable: no transition or "
      "spawn-into-state edge leads to it from the init state or any spawn root\n"
      "  - [B3] line 29: machine \"Shop\" state \"open\" is a structural sink: it has transition "
      "actions but every transition loops back to itself, so an entity can never leave\n"
      "  - [F1b] line 8: machine \"Shop\" emits message \"invoice\" to reference \"buyer\" (type "
      "\"Buyer\"), but \"Buyer\" has no handler for it (the message will always be dropped)\n"
      "  - [F1a] line 8: machine \"Shop\" emits message \"receipt\" to sender \"Buyer\", but "
      "\"Buyer\" has no handler for it (the message will always be dropped)\n"
      "  - [F2] line 60: machine \"Buyer\" has a handler for message \"ghost\", but no machine "
      "emits it (dead handler \u2014 it can never fire)\n"
      "  - [F4] line 8: machine \"Shop\" uses reference \"buyer\" as emit target for message "
      "\"invoice\", but no set_reference, new_entity references block, or seed ever writes it (the "
      "action operates through an unset reference and silently no-ops)\n"
      "  - [F4] line 8: machine \"Shop\" uses reference \"self_link\" as path "
      "\"self.self_link.n\", but no set_reference, new_entity references block, or seed ever "
      "writes it (the action operates through an unset reference and silently no-ops)\n"
      "  - [I6] set_next_wake is a no-op under work: turn (every entity is processed each turn "
      "regardless of NextWake)\n"
      "  - [W2] dwell: is ignored under work: turn (every entity is processed each turn regardless "
      "of NextWake)\n"
      "  - [W4] line 33: machine \"Shop\" state \"open\" event \"bill\": state declares both "
      "dwell: and a self-targeted set_next_wake action; the explicit action wins for steps that "
      "fire it\n"
      "  - [W5] line 53: machine \"Shop\" state \"lost\": dwell: forever on a state that declares "
      "events \u2014 they can never self-fire (the entity sleeps until a message handler "
      "transitions it out)\n"
      "  - [G6] line 8: self-reference slot is dereferenced in a path but never wired by any "
      "set_reference or new_entity binding \u2014 the path always hits an unset handle (machine "
      "\"Shop\", slot \"self_link\")\n"
      "  - [F8] line 40: machine \"Shop\", state \"open\", event \"rally\": for_each message "
      "\"wave\" is not accepted by child type \"Buyer\" (collection \"crew\")\n"
      "Error: compile failed: 16 issue(s)\n");
}

// Spawn and reference wiring, inherited and looked-up taxonomy values, fake-data templates
// and asset albums: one fault per rule.
TEST(CrossChecksTest, WiringTaxonomiesTemplatesAndAlbums) {
  // Twenty findings come from nineteen rule codes. K4 appears twice because Van has two reference
  // slots, "depot" and "fav", that both lead to the catalog-backed "sku" on Depot, and the check
  // reports each slot separately.
  FenRun r = Check("wiring.yaml");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "  - [G5] line 20: new_entity reference source type does not match the spawned slot's "
      "declared target type (machine \"Depot\" spawns \"Van\", slot \"home\" targets \"Hub\", "
      "source self is \"Depot\"; state \"on\" event \"make\")\n"
      "  - [G4b] line 20: new_entity reference scan reads a different entity type than the spawned "
      "slot it populates (machine \"Depot\" spawns \"Van\", slot \"depot\" targets \"Depot\", "
      "scanned \"Van\"; state \"on\" event \"make\")\n"
      "  - [G3] line 43: match_field has incompatible types across source and target machines "
      "\u2014 the population scan can never match (field \"zone\": \"Van\" is int, \"Hub\" is "
      "dimension; state \"parked\" event \"pick\")\n"
      "  - [G4a] line 43: set_reference population scan reads a different entity type than the "
      "slot it populates (machine \"Van\", slot \"fav\" targets \"Depot\", scanned \"Hub\"; state "
      "\"parked\" event \"pick\")\n"
      "  - [G9] line 43: machine \"Van\" declares a spawn policy but is spawned by other machines "
      "(new_entity); spawn policies are allowed only on root (seed) machines\n"
      "  - [L3] line 86: machine \"Hub\": spawn seed (2) is shadowed by load_file \"hubs.csv\" "
      "(the file takes precedence at seeding)\n"
      "  - [G10] line 86: machine \"Hub\": spawn min_active can never be satisfied \u2014 init "
      "state \"done\" is passive_on_entry, so every spawned instance is born passive and the full "
      "deficit respawns every turn\n"
      "  - [K1] line 53: machine \"Van\": taxonomy field \"tier\" declares func: inherit but no "
      "reference slot's target declares taxonomy \"tier\" to inherit from; the value would stay at "
      "its default on every spawn\n"
      "  - [K4] line 63: machine \"Van\" field \"sku\" declares func: inherit, but reference "
      "\"depot\" resolves to catalog-backed field \"sku\" on machine \"Depot\" (catalog "
      "\"goods\"); catalog-backed fields cannot be inherited\n"
      "  - [K4] line 63: machine \"Van\" field \"sku\" declares func: inherit, but reference "
      "\"fav\" resolves to catalog-backed field \"sku\" on machine \"Depot\" (catalog \"goods\"); "
      "catalog-backed fields cannot be inherited\n"
      "  - [K3b] line 57: machine \"Van\", field \"size\": a categorical field consumes lookups "
      "taxonomy \"size\", so every lookup value must be a string; \"small\" -> 1 (int) is a "
      "number\n"
      "  - [K3a] line 98: machine \"Hub\", field \"size\": a float measure consumes lookups "
      "taxonomy \"size\", so every lookup value must be a number; \"large\" -> big (string) is "
      "not\n"
      "  - [A7a] line 65: machine \"Van\" field \"label\": template is only valid with func: "
      "faker\n"
      "  - [A7b] line 67: machine \"Van\" field \"blank\": func: faker requires a non-empty "
      "template\n"
      "  - [A7c] line 59: machine \"Van\" field \"speed\": a numeric faker field must be a single "
      "generator token with no surrounding text, got \" {number}\"\n"
      "  - [A7d] line 94: machine \"Hub\" field \"count\": func: faker is only valid on a "
      "dimension or a measure\n"
      "  - [A8b] line 69: machine \"Van\" field \"pic\": func: asset requires a non-empty album\n"
      "  - [A8c] line 71: machine \"Van\" field \"pic2\": unknown asset album \"nowhere\"\n"
      "  - [A8a] line 74: machine \"Van\" field \"tag\": album is only valid with func: asset\n"
      "  - [A8d] line 99: machine \"Hub\" field \"weight\": func: asset is only valid on a "
      "dimension\n"
      "Error: compile failed: 20 issue(s)\n");
}

// The event clock and event work with nothing that sets a wake: the regime findings have no
// line, as they concern the whole scenario.
TEST(CrossChecksTest, EventRegimeWithoutWakeSources) {
  // One missing thing triggers two separate checks, one for the work setting and one for the clock
  // setting. By their own texts they accept different remedies: a dwell or a set_next_wake counts
  // as a wake source for both, while a delayed emit_message is listed only for the clock. Adding
  // such an emit to the fixture would therefore be expected to affect I5 and not I2.
  FenRun r = Check("no_wake.yaml");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The work finding precedes the clock finding, and both are included in the closing count even
  // though neither carries a line.
  EXPECT_EQ(r.err,
            "  - [I2] scheduling: work: event requires at least one wake source (a set_next_wake "
            "action or a state dwell:) \u2014 without one NextWake stays 0 for every entity, the "
            "wake filter never gates anything, and every entity runs every turn (silently "
            "degrading to work: turn, almost certainly not intended)\n"
            "  - [I5] clock: event has no wake sources (no dwell, no set_next_wake, no delayed "
            "emit_message); it will silently behave like clock: tick\n"
            "Error: compile failed: 2 issue(s)\n");
}

TEST(CrossChecksTest, WarningsOnlyCompile) {
  FenRun r = Check("warnings_only.yaml");
  // Status 0 together with a nonempty stderr is the point of this test: a caller that looks only
  // at the status does not learn of the warnings.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Config loaded and validated successfully.\n");
  // No "Error: compile failed" line may follow the findings, and the whole comparison would catch
  // one. The fixture lines run 17, 10, 5, which shows the order of the checks once more:
  // unreachable states, then sinks, then dead handlers.
  EXPECT_EQ(
      r.err,
      "  - [B1] line 17: machine \"Lamp\" state \"broken\" is unreachable: no transition or "
      "spawn-into-state edge leads to it from the init state or any spawn root\n"
      "  - [B3] line 10: machine \"Lamp\" state \"off\" is a structural sink: it has transition "
      "actions but every transition loops back to itself, so an entity can never leave\n"
      "  - [F2] line 5: machine \"Lamp\" has a handler for message \"unplug\", but no machine "
      "emits it (dead handler \u2014 it can never fire)\n");
}

}  // namespace
}  // namespace fen::acceptance
