// How much of a Config its build filled. A build that one of its early (fatal) steps stops
// returns the Config as filled so far; what later steps make is simply absent from it, and a
// reader that judges the Config must not take that absence for an authoring error.
#pragma once

#include <cstdint>

namespace fen::model {

// In build order: each value holds every part of the ones before it.
enum class BuildExtent : uint8_t {
  kRoot,          // the name, the metadata and the cascade depth and default turns
  kTaxonomies,    // the taxonomies, finalised and ordered
  kCatalogs,      // the catalogs and their fingerprints
  kAssets,        // the asset albums
  kPolicyTables,  // the policy tables, not yet bound to entity types
  kEntityTypes,   // the entity types converted: fields, states, events, actions (unlinked)
  kAll,           // every step ran (some may have failed and left their part unresolved)
};

}  // namespace fen::model
