#pragma once
// The offline models as the models folder holds them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvek {

struct ModelState {
  std::string id;
  std::string label;
  std::string file;
  std::string url;
  std::string sha256;
  std::uint64_t bytes = 0;
  bool installed = false;
  bool available = false;
};

// The manifest's models in manifest order; never fails.
std::vector<ModelState> list_models_state(const std::filesystem::path& models_dir);

}  // namespace orvek
