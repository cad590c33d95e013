#pragma once
// Reading ZIP and 7z archives (libarchive), one entry at a time in archive
// order. The caller writes whatever it takes out of an entry itself: nothing
// here writes to the disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvek::archive {

enum class Format {
  zip,       // read through its central directory, in directory order
  seven_zip,
};

enum class EntryType { file, folder, link, other };

struct Entry {
  std::string name;  // a stored backslash may come as "/" or as itself
  EntryType type = EntryType::other;
  std::optional<std::int64_t> size;  // uncompressed, when the archive gives it
};

// Receives the data of an entry piece by piece; a failure stops the read and
// becomes its result.
using DataSink = std::function<Status<std::string>(std::string_view piece)>;

// The text for a failure that the reader gives no words for (a truncated 7z).
inline constexpr std::string_view kUnreadableArchive = "the archive could not be read";

class Reader {
 public:
  // Opens a regular file; anything else (a FIFO, a folder) fails at once.
  static Result<Reader, std::string> open(const std::filesystem::path& path, Format format);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The next entry, or none after the last one. The data of the entry before
  // it need not have been read.
  Result<std::optional<Entry>, std::string> next();

  // Decodes the data of the current entry into `sink`. A checksum mismatch
  // fails here (libarchive calls it a warning; a damaged program is no
  // warning to us).
  Status<std::string> read_data(const DataSink& sink);

  // Decodes the current entry's data and throws it away; decoding errors still fail.
  Status<std::string> skip_data();

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// The current entry's data into a new file at `target`, created or emptied
// with permission bits `mode` (narrowed by the umask unless `exact_mode`).
// O_NOFOLLOW: nothing unpacked is a link, so a link at the target can only be
// a stranger's, never written through; O_NONBLOCK: a FIFO there fails at
// once. A failed write or close is the error, and the partial file is removed.
Status<std::string> write_entry_file(Reader& reader, const std::filesystem::path& target, unsigned mode,
                                     bool exact_mode = false);

}  // namespace orvek::archive
