/*
 * Lists, downloads, deletes and imports the models named in a manifest that is parsed afresh for
 * each operation. Downloads and imports share a mutex-guarded map of busy models, and a Claim
 * erases its entry there when destroyed. download_model registers the model on the caller's thread
 * and hands the work to a detached thread that reports through events, while an import runs on the
 * calling thread and returns its result. Both go through the same partial file name and rename it
 * into place once the digest matches.
 */
#include "app/models/models.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "app/models/models_test_hooks.h"
#include "app/window/event_names.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/thread.h"

namespace orvek {
namespace detail {
extern const std::string_view kModelsManifestText;
}  // namespace detail

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

// Guards both test values below; neither may be read or replaced without it.
std::mutex manifest_mutex;
std::optional<std::string> test_manifest_text;
std::function<void()> test_import_step;

std::string current_manifest_text() {
  std::lock_guard lock(manifest_mutex);
  // Returns a copy, so the text stays valid after the lock is released even if a test replaces it.
  return test_manifest_text ? *test_manifest_text : std::string(detail::kModelsManifestText);
}

// The result points into the given manifest, which must outlive it; null means an unknown id.
const ModelEntry* find_entry(const ModelManifest& manifest, std::string_view id) {
  for (const ModelEntry& entry : manifest.models) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

std::string not_known_text(const std::string& digest) {
  return "this file is not a known Orvek Quorel model (checksum " + digest + ")";
}

// One writer per partial file: the models with a download or an import
// running in this process.
enum class Work : std::uint8_t { Download, Import };
std::mutex busy_mutex;
// A model is busy while its id is a key here. std::less<> lets find() take a string_view without
// building a string.
std::map<std::string, Work, std::less<>> busy;

class Claim {
 public:
  // Inserts nothing: the caller has already put the id into busy. The destructor locks busy_mutex,
  // so a Claim must not be destroyed by a thread that holds that mutex.
  explicit Claim(std::string id) : id_(std::move(id)) {}
  ~Claim() {
    std::lock_guard lock(busy_mutex);
    busy.erase(id_);
  }
  // A copy would erase the id a second time, possibly after another job had taken it.
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  std::string id_;
};

// Claims `id` for an import, or says who holds it.
Result<std::unique_ptr<Claim>, std::string> claim_for_import(const std::string& id) {
  std::lock_guard lock(busy_mutex);
  const auto it = busy.find(id);
  if (it != busy.end()) {
    return fail(std::string(it->second == Work::Download ? kAlreadyDownloadingText : kBeingImportedText));
  }
  // Done under the same lock as the lookup, so two callers cannot both find the model free.
  busy.emplace(id, Work::Import);
  return std::make_unique<Claim>(id);
}

// Copies `source` to `part` (replaced) and returns the digest of what was
// copied: the file may have changed since it was hashed.
Result<std::string, std::string> copy_hashing(const fs::path& source, const fs::path& part) {
  auto in_opened = open_regular_file(source, O_RDONLY);
  if (!in_opened) return fail(in_opened.error());
  UniqueFd in(*in_opened);
  auto out_opened = open_regular_file(part, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!out_opened) return fail(out_opened.error());
  UniqueFd out(*out_opened);
  std::vector<char> buffer(kCopyChunk, '\0');
  Sha256 digest;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
    if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return fail(os_error_text(errno));
    }
  }
  // Flushed and closed before the digest is returned, because the caller renames the file next.
  if (::fsync(out.get()) != 0) return fail(os_error_text(errno));
  if (auto closed = out.close(); !closed) return fail(closed.error());
  return digest.finish_hex();
}

}  // namespace

std::string_view built_in_models_manifest_text() { return detail::kModelsManifestText; }

void set_models_manifest_text_for_tests(std::optional<std::string> text) {
  std::lock_guard lock(manifest_mutex);
  test_manifest_text = std::move(text);
}

void set_import_step_for_tests(std::function<void()> step) {
  std::lock_guard lock(manifest_mutex);
  test_import_step = std::move(step);
}

Result<ModelManifest, std::string> parse_models_manifest(std::string_view text) {
  auto read = json::read_text<ModelManifest>(text);
  if (!read) return fail(read.error().text());
  return std::move(*read);
}

ModelManifest models_manifest() {
  auto parsed = parse_models_manifest(current_manifest_text());
  if (parsed) return std::move(*parsed);
  // The built-in text is checked by the build and the tests; never here.
  std::cerr << "the models manifest cannot be read: " << parsed.error() << "\n";
  // An unreadable text acts as an empty manifest: the list is empty and each id is unknown.
  return {};
}

std::vector<ModelState> list_models_state(const fs::path& models_dir) {
  std::vector<ModelState> states;
  // The range binds to a member of the temporary manifest, which keeps the whole manifest alive
  // for the loop, so its entries can be moved from.
  for (ModelEntry& entry : models_manifest().models) {
    struct stat st {};
    const fs::path file = models_dir / entry.file;
    // lstat looks at the name itself and does not follow a link. The content is not hashed here,
    // so listing stays cheap even for large models.
    const bool installed = ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // Must be worked out before the next statement moves url and sha256 out of the entry.
    const bool available = is_downloadable(entry);
    states.push_back(ModelState{std::move(entry.id), std::move(entry.label), std::move(entry.file),
                                std::move(entry.url), std::move(entry.sha256), entry.bytes, installed, available});
  }
  return states;
}

Result<ModelEntry, std::string> import_model_file(const fs::path& source, const fs::path& models_dir) {
  const std::atomic<bool> never{false};  // an import cannot be cancelled
  // The digest, not the file's name, decides which model this is, so the hashing comes before the
  // manifest lookup and the claim.
  auto digest = file_sha256_hex(source, never);
  if (!digest) return fail(digest.error());
  const ModelManifest manifest = models_manifest();
  const ModelEntry* entry = nullptr;
  for (const ModelEntry& candidate : manifest.models) {
    if (candidate.sha256.size() == 64 && candidate.sha256 == *digest) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) return fail(not_known_text(*digest));
  // Held until the function returns, which keeps downloads and other imports off the same partial
  // file during the copy and the rename.
  auto claim = claim_for_import(entry->id);
  if (!claim) return fail(claim.error());
  std::function<void()> step;
  {
    std::lock_guard lock(manifest_mutex);
    // Copied so that the step runs without the lock; it could otherwise deadlock by calling one of
    // the setters above.
    step = test_import_step;
  }
  if (step) step();

  if (auto made = create_folders(models_dir); !made) return fail(made.error());
  const fs::path part = models_dir / (entry->file + ".part");
  const fs::path target = models_dir / entry->file;
  // The partial file itself: copying it onto itself would empty it first.
  if (!same_existing_file(source, part)) {
    auto copied = copy_hashing(source, part);
    if (!copied) return fail(copied.error());
    if (*copied != *digest) {
      std::error_code ignored;
      // The source changed between the two reads. Leaving the copy would let a later download
      // resume from the wrong bytes.
      fs::remove(part, ignored);
      return fail(not_known_text(*copied));
    }
  }
  // If the source was the partial file itself, nothing was copied and this moves it, so its old
  // name disappears.
  if (::rename(part.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  return *entry;
}

namespace {

// The claim ends before the end event: a page that reacts to it finds the
// model free.
void download_and_report(const EmitEvent& emit, const ModelEntry& entry, const fs::path& models_dir,
                         const std::atomic<bool>& cancel, std::shared_ptr<Claim> claim) {
  // A throw is this download's failure: the page waits for its last event.
  Result<fs::path, std::string> done = fail(std::string());
  try {
    done = download_with_checksum(
        entry, models_dir,
        [&](std::uint64_t written, std::uint64_t total) {
          emit_download_progress(emit, events::kModelProgress, ProgressPayload{entry.id, written, total});
        },
        cancel);
  } catch (const std::exception& e) {
    // Only a thrown failure gets the prefix; a returned one keeps its own text.
    done = fail(std::string(kDownloadFailedPrefix) + e.what());
  } catch (...) {
    done = fail(std::string(kDownloadFailedPrefix) + "unknown error");
  }
  claim.reset();
  if (!emit) return;
  if (done) {
    emit(events::kModelDone, json::to_compact(entry.id));
  } else {
    emit(events::kModelError, json::to_compact(done.error()));
  }
}

}  // namespace

void run_model_download(const EmitEvent& emit, const ModelEntry& entry, const fs::path& models_dir,
                        const std::atomic<bool>& cancel) {
  // Without a claim this run is not entered in busy, so the caller must keep other writers off the
  // partial file.
  download_and_report(emit, entry, models_dir, cancel, nullptr);
}

std::string list_models(const fs::path& models_dir) { return json::to_compact(list_models_state(models_dir)); }

Status<std::string> download_model(EmitEvent emit, const fs::path& models_dir, const CancelFlag& cancel,
                                   std::string_view id) {
  const ModelManifest manifest = models_manifest();
  const ModelEntry* found = find_entry(manifest, id);
  if (found == nullptr) return fail(std::string(kUnknownModelText));
  std::shared_ptr<Claim> claim;
  {
    std::lock_guard lock(busy_mutex);
    const auto it = busy.find(id);
    if (it != busy.end() && it->second == Work::Import) return fail(std::string(kBeingImportedText));
    // Comes after the import test, so a refused request leaves the flag alone. It also runs when
    // the download is already going: asking again withdraws a cancel that the worker has not yet
    // seen.
    cancel->store(false);
    // The running download goes on; a second writer would share its file.
    if (it != busy.end()) return Ok{};
    busy.emplace(std::string(id), Work::Download);
    claim = std::make_shared<Claim>(std::string(id));
  }
  ThreadOptions detached;
  detached.detached = true;
  auto started = start_thread(
      [emit = std::move(emit), entry = *found, models_dir, cancel, claim]() mutable {
        // download_and_report already turns a throw from the transfer into an event; this catches
        // one from sending the final event, which lies outside its try block.
        try {
          download_and_report(emit, entry, models_dir, *cancel, std::move(claim));
        } catch (const std::exception& e) {
          std::cerr << "model download: " << e.what() << "\n";
        }
      },
      detached);
  // No worker means no event will follow, so the caller has to learn of the failure from the
  // return value.
  if (!started) return fail(started.error());
  return Ok{};
}

// Returns without waiting for the worker. A cancel noticed by the sink or the hashing reaches the
// page as an error event with the text "cancelled".
void cancel_download(const CancelFlag& cancel) { cancel->store(true); }

Status<std::string> delete_model(const fs::path& models_dir, std::string_view id) {
  const ModelManifest manifest = models_manifest();
  const ModelEntry* entry = find_entry(manifest, id);
  if (entry == nullptr) return fail(std::string(kUnknownModelText));
  // The partial file goes too, so a later download starts from byte zero.
  for (const fs::path& path : {models_dir / entry->file, models_dir / (entry->file + ".part")}) {
    struct stat st {};
    // A name that lstat cannot find is skipped, so deleting a model that is not installed
    // succeeds.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (std::remove(path.c_str()) != 0) return fail(os_error_text(errno));
  }
  return Ok{};
}

Result<std::string, std::string> import_model(const fs::path& path, const fs::path& models_dir) {
  auto entry = import_model_file(path, models_dir);
  if (!entry) return fail(entry.error());
  return std::move(entry->id);
}

}  // namespace orvek
