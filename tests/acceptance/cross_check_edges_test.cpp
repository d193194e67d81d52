// `fen FILE` on the cross-element checks at their edges: what a scenario written with anchors,
// merge keys, escaped names and odd values gets, and what it does not. Each fixture's findings
// are compared whole; a fixture with warnings only compiles.
#include <gtest/gtest.h>

#include <string>

#include "run_fen.h"

namespace fen::acceptance {
namespace {

struct Case {
  const char* fixture;
  bool compiles;
  const char* err;  // every printed issue, and the closing error line when it fails
};

TEST(CrossCheckEdgesTest, Fixtures) {
  const Case cases[] = {
      // An answer to the sender that its only sender does not handle, an emit to a type that
      // accepts the message in one state only (nothing), one dead handler in two states, and a
      // sender field a sender lacks.
      {"messages.yaml", true,
       "  - [F1a] line 36: machine \"Ponger\" emits message \"pong_reply\" to sender \"Pinger\", "
       "but \"Pinger\" has no handler for it (the message will always be dropped)\n"
       "  - [F2] line 6: machine \"Pinger\" has a handler for message \"nobody\", but no machine "
       "emits it (dead handler \u2014 it can never fire)\n"
       "  - [F7] line 36: machine \"Ponger\" handler \"answer\" (message \"ping\") reads "
       "sender.region, but sender machine \"Pinger\" has no field \"region\"\n"},
      // A message that only for_each sends still feeds the handlers of the collection's child type;
      // a handler of it elsewhere is dead.
      {"for_each_feeds.yaml", true,
       "  - [F2] line 5: machine \"Boss\" has a handler for message \"hello\", but no machine "
       "emits it (dead handler \u2014 it can never fire)\n"},
      // States reached only through a spawn into a state or a machine-level transition; a self-loop
      // sink.
      {"reach.yaml", true,
       "  - [B1] line 22: machine \"Mom\" state \"c\" is unreachable: no transition or "
       "spawn-into-state edge leads to it from the init state or any spawn root\n"
       "  - [B3] line 16: machine \"Mom\" state \"b\" is a structural sink: it has transition "
       "actions but every transition loops back to itself, so an entity can never leave\n"
       "  - [B1] line 52: machine \"Kid\" state \"island\" is unreachable: no transition or "
       "spawn-into-state edge leads to it from the init state or any spawn root\n"
       "  - [B3] line 51: machine \"Kid\" state \"dead\" is a structural sink: it has transition "
       "actions but every transition loops back to itself, so an entity can never leave\n"
       "  - [F2] line 28: machine \"Kid\" has a handler for message \"die\", but no machine emits "
       "it (dead handler \u2014 it can never fire)\n"},
      // Dwell and set_next_wake under work: turn; a wake set on another entity through a path is no
      // self-targeted one.
      {"dwell.yaml", true,
       "  - [I6] set_next_wake is a no-op under work: turn (every entity is processed each turn "
       "regardless of NextWake)\n"
       "  - [W2] dwell: is ignored under work: turn (every entity is processed each turn "
       "regardless of NextWake)\n"
       "  - [W5] line 25: machine \"A\" state \"t\": dwell: forever on a state that declares "
       "events \u2014 they can never self-fire (the entity sleeps until a message handler "
       "transitions it out)\n"
       "  - [W4] line 29: machine \"A\" state \"t\" event \"f\": state declares both dwell: and a "
       "self-targeted set_next_wake action; the explicit action wins for steps that fire it\n"
       "  - [W4] line 29: machine \"A\" state \"t\" event \"f\": state declares both dwell: and a "
       "self-targeted set_next_wake action; the explicit action wins for steps that fire it\n"
       "  - [W3] line 40: machine \"B\" state \"p\": dwell: declared on a passive machine's state; "
       "passive entities never step, so the dwell never arms\n"},
      // A set_next_wake through a path is a wake source for work: event.
      {"wake_through_path.yaml", true, ""},
      // new_entity wiring in slot order, whatever order the references block was written in.
      {"spawn_wiring.yaml", true,
       "  - [B3] line 43: machine \"Other\" state \"o\" is a structural sink: it has transition "
       "actions but every transition loops back to itself, so an entity can never leave\n"
       "  - [F4] line 35: machine \"Other\" uses reference \"me\" as path \"self.me.z\", but no "
       "set_reference, new_entity references block, or seed ever writes it (the action operates "
       "through an unset reference and silently no-ops)\n"
       "  - [G5] line 5: new_entity reference source type does not match the spawned slot's "
       "declared target type (machine \"Boss\" spawns \"Kid\", slot \"r0\" targets \"Other\", "
       "source self is \"Boss\"; state \"s\" event \"make\")\n"
       "  - [G4b] line 5: new_entity reference scan reads a different entity type than the spawned "
       "slot it populates (machine \"Boss\" spawns \"Kid\", slot \"r1\" targets \"Other\", scanned "
       "\"Boss\"; state \"s\" event \"make\")\n"
       "  - [G5] line 5: new_entity reference source type does not match the spawned slot's "
       "declared target type (machine \"Boss\" spawns \"Kid\", slot \"r2\" targets \"Boss\", "
       "source reference \"pal\" is \"Other\"; state \"s\" event \"make\")\n"
       "  - [G5] line 5: new_entity reference source type does not match the spawned slot's "
       "declared target type (machine \"Boss\" spawns \"Kid\", slot \"r3\" targets \"Other\", "
       "source self is \"Boss\"; state \"s\" event \"make\")\n"
       "  - [G6] line 35: self-reference slot is dereferenced in a path but never wired by any "
       "set_reference or new_entity binding \u2014 the path always hits an unset handle (machine "
       "\"Other\", slot \"me\")\n"},
      // A slot used as an emit target and in a condition is described as the emit target; a
      // type whose seed file fills its slots gets neither F4 nor G6.
      {"slots_unwritten.yaml", true,
       "  - [F4] line 5: machine \"A\" uses reference \"peer\" as emit target for message \"m\", "
       "but "
       "no set_reference, new_entity references block, or seed ever writes it (the action "
       "operates through an unset reference and silently no-ops)\n"
       "  - [F4] line 5: machine \"A\" uses reference \"me\" as path \"self.me.n\", but no "
       "set_reference, new_entity references block, or seed ever writes it (the action operates "
       "through an unset reference and silently no-ops)\n"
       "  - [G6] line 5: self-reference slot is dereferenced in a path but never wired by any "
       "set_reference or new_entity binding \u2014 the path always hits an unset handle (machine "
       "\"A\", slot \"me\")\n"},
      // A spawn policy on spawned types, the seed of one shadowed by its seed file (after its
      // G9), and min_active, not probability, on a passive start.
      {"spawn_policies.yaml", false,
       "  - [G9] line 16: machine \"Kid\" declares a spawn policy but is spawned by other machines "
       "(new_entity); spawn policies are allowed only on root (seed) machines\n"
       "  - [L3] line 16: machine \"Kid\": spawn seed (5) is shadowed by load_file \"kids.csv\" "
       "(the file takes precedence at seeding)\n"
       "  - [G9] line 24: machine \"Pup\" declares a spawn policy but is spawned by other machines "
       "(new_entity); spawn policies are allowed only on root (seed) machines\n"
       "  - [G10] line 29: machine \"Solo\": spawn min_active can never be satisfied \u2014 init "
       "state \"k\" is passive_on_entry, so every spawned instance is born passive and the full "
       "deficit respawns every turn\n"
       "Error: compile failed: 4 issue(s)\n"},
      // Lookup values of every decoded kind, in the order written.
      {"lookups.yaml", false,
       "  - [K3b] line 25: machine \"A\", field \"k\": a categorical field consumes lookups "
       "taxonomy \"k\", so every lookup value must be a string; \"z\" -> 1 (int) is a number\n"
       "  - [K3b] line 25: machine \"A\", field \"k\": a categorical field consumes lookups "
       "taxonomy \"k\", so every lookup value must be a string; \"v\" -> 1e+20 (float64) is a "
       "number\n"
       "  - [K3a] line 24: machine \"A\", field \"m\": a float measure consumes lookups taxonomy "
       "\"m\", so every lookup value must be a number; \"c\" -> 3 (string) is not\n"
       "  - [K3a] line 24: machine \"A\", field \"m\": a float measure consumes lookups taxonomy "
       "\"m\", so every lookup value must be a number; \"d\" -> true (bool) is not\n"
       "  - [K3a] line 24: machine \"A\", field \"big\": a float measure consumes lookups taxonomy "
       "\"big\", so every lookup value must be a number; \"p\" -> 18446744073709551615 (uint64) is "
       "not\n"
       "  - [K3a] line 24: machine \"A\", field \"big\": a float measure consumes lookups taxonomy "
       "\"big\", so every lookup value must be a number; \"q\" -> 1e400 (string) is not\n"
       "Error: compile failed: 6 issue(s)\n"},
      // Lookups written through a merge key; a unicode field name.
      {"merged_lookups.yaml", false,
       "  - [K3a] line 29: machine \"Kid\", field \"gr\u00f6\u00dfe\": a float measure consumes "
       "lookups taxonomy \"gr\u00f6\u00dfe\", so every lookup value must be a number; \"a\" -> x "
       "(string) is not\n"
       "Error: compile failed: 1 issue(s)\n"},
      // Template errors on dimensions and measures; an album name of blanks is a name.
      {"templates.yaml", false,
       "  - [A7c] line 18: machine \"A\" field \"d2\": unterminated '{' in template \"{name\"\n"
       "  - [A7c] line 22: machine \"A\" field \"d6\": faker generator \"wordlist\" renders a "
       "[]string, not a single scalar value (template \"{wordlist}\")\n"
       "  - [A7c] line 11: machine \"A\" field \"m1\": faker generator \"city\" renders a string, "
       "not a number (template \"{city}\")\n"
       "  - [A7c] line 12: machine \"A\" field \"m2\": numeric faker template \"{number:3,3} }\" "
       "renders \"3 }\", not a number: strconv.ParseFloat: parsing \"3 }\": invalid syntax\n"
       "  - [A7c] line 14: machine \"A\" field \"m4\": no faker generator named \"nosuch\" "
       "(template \"{nosuch}\")\n"
       "  - [A7c] line 15: machine \"A\" field \"m5\": a numeric faker field must be a single "
       "generator token with no surrounding text, got \"7\"\n"
       "  - [A8c] line 20: machine \"A\" field \"d4\": unknown asset album \"  \"\n"
       "Error: compile failed: 7 issue(s)\n"},
      // Names with quotes, tabs, control and format characters print escaped.
      {"escaped_names.yaml", true,
       "  - [B1] line 18: machine \"Q\\\"u\u00e9\\t\" state \"t\\x01\" is unreachable: no "
       "transition or spawn-into-state edge leads to it from the init state or any spawn root\n"
       "  - [B3] line 9: machine \"Q\\\"u\u00e9\\t\" state \"s\" is a structural sink: it has "
       "transition actions but every transition loops back to itself, so an entity can never "
       "leave\n"
       "  - [F2] line 4: machine \"Q\\\"u\u00e9\\t\" has a handler for message \"m\u00e9\\u200b\", "
       "but no machine emits it (dead handler \u2014 it can never fire)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    FenRun r = RunFen({"-logLevel", "error", std::string("testdata/validate3/") + c.fixture});
    EXPECT_EQ(r.status, c.compiles ? 0 : 1);
    EXPECT_EQ(r.out, c.compiles ? "Config loaded and validated successfully.\n" : "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace fen::acceptance
