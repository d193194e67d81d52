// Field sampling at creation. The drawing of taxonomy, catalog, asset and fake-data fields
// lands here; until it does, a created row keeps its fields' initial values.
#include "core/engine/store/store.h"

namespace fen::store {

Status ArchetypeEntityStore::SampleTaxonomies(const model::Config& /*cfg*/, ArchetypeView /*v*/) {
  return Ok();
}

Status ArchetypeEntityStore::sampleFakerFields(const model::Config& /*cfg*/, ArchetypeView /*v*/) {
  return Ok();
}

}  // namespace fen::store
