#include "app/models_state.h"

namespace orvek {

// The model manifest has not landed: no model is listed, so none is installed.
std::vector<ModelState> list_models_state(const std::filesystem::path&) { return {}; }

}  // namespace orvek
