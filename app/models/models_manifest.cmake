# Fills app/models/models_manifest.json from the ORVEK_MODEL_* build settings and
# writes it into a source file: the manifest is never read from disk at run
# time. Values are checked here, so the text is valid JSON by construction.
set(hub_parts ORVEK_MODEL_HUB_HOST ORVEK_MODEL_HUB_ORG ORVEK_MODEL_HUB_REPO ORVEK_MODEL_HUB_REVISION)
set(hub_set 0)
foreach(part IN LISTS hub_parts)
  if(NOT "${${part}}" STREQUAL "")
    math(EXPR hub_set "${hub_set} + 1")
  endif()
endforeach()
if(hub_set GREATER 0 AND hub_set LESS 4)
  message(FATAL_ERROR "Set all of ${hub_parts} or none")
endif()
set(ORVEK_MODEL_URL_Q5_K "")
set(ORVEK_MODEL_URL_Q8_0 "")
if(hub_set EQUAL 4)
  if(NOT ORVEK_MODEL_HUB_HOST MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
    message(FATAL_ERROR "ORVEK_MODEL_HUB_HOST must be a lower-case host name")
  endif()
  foreach(part ORVEK_MODEL_HUB_ORG ORVEK_MODEL_HUB_REPO)
    if(NOT "${${part}}" MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$")
      message(FATAL_ERROR "${part} must be one path segment of letters, digits, '.', '_' or '-'")
    endif()
  endforeach()
  if(NOT ORVEK_MODEL_HUB_REVISION MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "ORVEK_MODEL_HUB_REVISION must be 40 lower-case hex digits")
  endif()
  string(LENGTH "${ORVEK_MODEL_HUB_REVISION}" revision_length)
  if(NOT revision_length EQUAL 40)
    message(FATAL_ERROR "ORVEK_MODEL_HUB_REVISION must be 40 lower-case hex digits")
  endif()
  set(hub_base "https://${ORVEK_MODEL_HUB_HOST}/${ORVEK_MODEL_HUB_ORG}/${ORVEK_MODEL_HUB_REPO}/resolve/${ORVEK_MODEL_HUB_REVISION}/mobile")
  set(ORVEK_MODEL_URL_Q5_K "${hub_base}/orvek-quorel-rnnt-q5_k.gguf")
  set(ORVEK_MODEL_URL_Q8_0 "${hub_base}/orvek-quorel-rnnt-q8_0.gguf")
endif()
foreach(digest ORVEK_MODEL_SHA256_Q5_K ORVEK_MODEL_SHA256_Q8_0)
  string(LENGTH "${${digest}}" digest_length)
  if(NOT "${${digest}}" STREQUAL "" AND (NOT "${${digest}}" MATCHES "^[0-9a-f]+$" OR NOT digest_length EQUAL 64))
    message(FATAL_ERROR "${digest} must be 64 lower-case hex digits")
  endif()
endforeach()

set(manifest_json ${CMAKE_CURRENT_BINARY_DIR}/models_manifest.json)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/models/models_manifest.json ${manifest_json} @ONLY)
file(READ ${manifest_json} ORVEK_MODELS_MANIFEST_TEXT)
set(ORVEK_MODELS_MANIFEST_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/models_manifest_text.cpp)
file(CONFIGURE OUTPUT ${ORVEK_MODELS_MANIFEST_SOURCE} @ONLY CONTENT
"// Made by CMake from app/models/models_manifest.json and the ORVEK_MODEL_* settings.
#include <string_view>

namespace orvek::detail {
extern const std::string_view kModelsManifestText;
const std::string_view kModelsManifestText = R\"manifest(@ORVEK_MODELS_MANIFEST_TEXT@)manifest\";
}  // namespace orvek::detail
")
