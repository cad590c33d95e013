/*
 * Collects the folders that font lookup starts from, leaving the resource folder at its default
 * when it can't be resolved.
 */
#include "app/fonts/fonts.h"

#include "platform/folders.h"

namespace orvek {

FontSources font_sources() {
  FontSources sources;
  if (auto dir = platform::resource_dir()) sources.resource_dir = std::move(*dir);
  sources.windir = platform::env_folder("WINDIR");
  sources.local_app_data = platform::env_folder("LOCALAPPDATA");
  return sources;
}

}  // namespace orvek
