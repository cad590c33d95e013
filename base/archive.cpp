/*
 * Walks an archive with libarchive and decodes one entry at a time, and writes small ZIP files
 * with the same library. A Reader owns one State, the libarchive handle plus the descriptor it
 * reads from, and its methods move that shared position forward. So the order is open, then next()
 * for a header, then at most one read_data() or skip_data() for that entry. write_entry_file()
 * joins the two sides by running read_data() with a sink that writes to a descriptor.
 */
#include "base/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "base/archive_test_hooks.h"
#include "base/fs.h"

namespace orvek::archive {

struct Reader::State {
  ::archive* a = nullptr;
  int fd = -1;
  // The handle goes first because it reads through `fd`; libarchive does not close a descriptor
  // passed to archive_read_open_fd, so that is done here. Both tests allow for a half-built State,
  // which lets open() return early at any step without its own cleanup.
  ~State() {
    if (a != nullptr) archive_read_free(a);
    if (fd >= 0) ::close(fd);
  }
  std::string error_text() const {
    const char* text = a != nullptr ? archive_error_string(a) : nullptr;
    // A missing handle, a null text and an empty text all end in the fallback, so a failure is
    // never reported with a blank message.
    if (text == nullptr || *text == '\0') return std::string(kUnreadableArchive);
    return text;
  }
};

Reader::Reader(std::unique_ptr<State> state) : s_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader, std::string> Reader::open(const std::filesystem::path& path, Format format) {
  auto state = std::make_unique<State>();
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  state->fd = *fd;
  // The descriptor was opened non-blocking for the type check; reads block.
  int flags = ::fcntl(state->fd, F_GETFL);
  if (flags >= 0) ::fcntl(state->fd, F_SETFL, flags & ~O_NONBLOCK);
  state->a = archive_read_new();
  if (state->a == nullptr) return fail(std::string(kUnreadableArchive));
  int r = format == Format::zip ? archive_read_support_format_zip_seekable(state->a)
                                : archive_read_support_format_7zip(state->a);
  if (r != ARCHIVE_OK) return fail(state->error_text());
  if (archive_read_open_fd(state->a, state->fd, 64 * 1024) != ARCHIVE_OK) {
    return fail(state->error_text());
  }
  return Reader(std::move(state));
}

Result<std::optional<Entry>, std::string> Reader::next() {
  archive_entry* e = nullptr;
  int r = archive_read_next_header(s_->a, &e);
  if (r == ARCHIVE_EOF) return std::optional<Entry>();
  // A warning here is about the name's character set, not the data.
  if (r < ARCHIVE_WARN || e == nullptr) return fail(s_->error_text());
  Entry entry;
  const char* name = archive_entry_pathname(e);
  // The first call can give null when the name does not convert to the current locale; the UTF-8
  // form is then tried. If both are null the entry is still returned, with an empty name.
  if (name == nullptr) name = archive_entry_pathname_utf8(e);
  if (name != nullptr) entry.name = name;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: entry.type = EntryType::file; break;
    case AE_IFDIR: entry.type = EntryType::folder; break;
    case AE_IFLNK: entry.type = EntryType::link; break;
    default: entry.type = EntryType::other; break;
  }
  // An unset size stays none, which callers can tell apart from a real size of 0.
  if (archive_entry_size_is_set(e)) entry.size = archive_entry_size(e);
  return std::optional<Entry>(std::move(entry));
}

Status<std::string> Reader::read_data(const DataSink& sink) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    la_ssize_t n = archive_read_data(s_->a, buffer.data(), buffer.size());
    // Any negative value fails, ARCHIVE_WARN ("ZIP bad CRC") included.
    if (n < 0) return fail(s_->error_text());
    if (n == 0) return Ok{};
    if (sink) {
      auto st = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      // The sink's own error is returned and the rest of the entry stays undecoded, so its
      // checksum has not been confirmed.
      if (!st) return st;
    }
  }
}

// The null sink becomes an empty function, so the same loop decodes each piece and drops it.
Status<std::string> Reader::skip_data() { return read_data(nullptr); }

namespace {

// Freeing a writer also closes it if that has not happened yet, so the early returns below release
// the output file too.
struct WriterCloser {
  void operator()(::archive* a) const { archive_write_free(a); }
};
struct EntryCloser {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string write_error(::archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "the archive could not be written";
}

}  // namespace

Status<std::string> write_zip_for_tests(const std::filesystem::path& path,
                                        const std::vector<ZipEntrySpec>& entries, bool stored) {
  std::unique_ptr<::archive, WriterCloser> a(archive_write_new());
  if (!a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK) return fail(write_error(a.get()));
  if (archive_write_set_options(a.get(), stored ? "zip:compression=store"
                                                : "zip:compression=deflate") != ARCHIVE_OK) {
    return fail(write_error(a.get()));
  }
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) {
    return fail(write_error(a.get()));
  }
  for (const auto& item : entries) {
    std::unique_ptr<archive_entry, EntryCloser> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), item.name.c_str());
    std::string_view data;
    switch (item.type) {
      case EntryType::folder:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        archive_entry_set_perm(e.get(), 0755);
        break;
      case EntryType::link:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_perm(e.get(), 0777);
        archive_entry_set_symlink(e.get(), item.data.c_str());
        break;
      // EntryType::other is written as a regular file as well.
      default:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0755);
        // The size has to be set before the header is written, since libarchive takes no more data
        // for the entry than it announces.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(item.data.size()));
        data = item.data;
        break;
    }
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return fail(write_error(a.get()));
    // `data` is filled for regular files alone: a link's target already went into its header, and
    // folders and empty files have nothing to write.
    if (!data.empty() &&
        archive_write_data(a.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
      return fail(write_error(a.get()));
    }
  }
  // Closing writes the ZIP's central directory. It is done by hand because the deleter would
  // discard a failure here.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail(write_error(a.get()));
  return Ok{};
}

Status<std::string> write_entry_file(Reader& reader, const std::filesystem::path& target, unsigned mode,
                                     bool exact_mode) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                        static_cast<mode_t>(mode));
  if (fd < 0) return fail(os_error_text(errno));
  auto written = reader.read_data([fd](std::string_view piece) -> Status<std::string> {
    if (!write_all(fd, piece)) return fail(os_error_text(errno));
    return Ok{};
  });
  // The mode given to open() is cut by the umask and ignored for a file that already exists. With
  // mode 0755 and umask 077 a new file gets 0700, and this call makes it 0755.
  if (written && exact_mode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) written = fail(os_error_text(errno));
  // close() stands first in the condition so that it runs after a failure too; its error counts
  // only if nothing failed earlier.
  if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
  if (!written) ::unlink(target.c_str());
  return written;
}

}  // namespace orvek::archive
