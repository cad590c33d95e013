// The audio preview on media made here by sox, ffmpeg and espeak-ng: the WAV
// as ffprobe reads it, the cache name against sha256sum, the one-preview
// cache, failures and what they leave in the folder, and the length limit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "app/jobs/preview.h"
#include "app/jobs/preview_test_hooks.h"
#include "base/fs.h"
#include "engine/audio.h"
#include "tests/app/app_support.h"
#include "tests/fakes/recording_jobs_host.h"

namespace orvek {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Builds audio previews from media made on the spot by command line tools and checks the WAV file,
// its name and what else is left in the preview folder. Most tests go through the fixture's build
// and then compare the folder's full listing, because a new preview replaces the old one and a
// stray temporary file would show there. Modification times are set by hand, since the cache name
// depends on them to the nanosecond. Paths enter shell commands inside single quotes, so they must
// not contain one.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Standard output of a shell command; a failing command fails the test.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // The status is known only at pclose, after the output has been read to its end. A missing tool
  // is reported here too, as the shell then exits with an error.
  if (::pclose(pipe) != 0) ADD_FAILURE() << "failed: " << command;
  return out;
}

// Drops the output but still fails the test on a bad exit status.
void run(const std::string& command) { (void)output_of(command + " >/dev/null 2>&1"); }

fs::path stereo_tone(const fs::path& file, double seconds) {
  // 44.1 kHz stereo with a different tone in each channel, so a preview needs both resampling and
  // mixing down.
  run("sox -n -r 44100 -c 2 -b 16 " + quoted(file) + " synth " + std::to_string(seconds) + " sine 440 sine 660");
  return file;
}

fs::path speech(const fs::path& file) {
  run("espeak-ng -w " + quoted(file) + " 'one preview at a time'");
  return file;
}

fs::path silent_video(const fs::path& file) {
  // One second of black picture and no audio stream, for the case where the file opens but has
  // nothing to play.
  run("ffmpeg -nostdin -loglevel error -f lavfi -i color=c=black:s=64x64:d=1 -c:v mpeg4 -y " + quoted(file));
  return file;
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  // With an error code a missing folder lists as empty instead of throwing, so an empty result
  // means either no folder or no files.
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  // Lowest byte first, as WAV stores it: 00 7D 00 00 reads as 32000. The cast to unsigned char
  // keeps bytes from 0x80 up from being sign-extended into the higher bits.
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// Moves the file's modification time without waiting for the clock.
void set_mtime(const fs::path& file, std::time_t seconds, long nanos) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::vector<float> decoded(const fs::path& file) {
  // The cancel flag decode_media asks for, never set here.
  const std::atomic<bool> never{false};
  auto r = decode_media(file, SourceRange{}, never);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(r).value() : std::vector<float>{};
}

class Preview : public ::testing::Test {
 protected:
  fs::path build(const fs::path& media) {
    auto built = build_preview_wav(media.string(), folder);
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    // An empty path after a failure lets the test go on to its own checks without reading a
    // missing value.
    return built.ok() ? *built : fs::path();
  }

  TempDir dir;
  // Not created here: neither "data" nor "preview" exists at the first build, which has to make
  // both.
  fs::path folder = dir / "data" / "preview";
};

TEST_F(Preview, OneSecondIsA16kMonoPcmWavOfTheDecodedSamples) {
  const fs::path media = stereo_tone(dir / "tone.wav", 1.0);
  const fs::path wav = build(media);
  const std::string bytes = testing::read_bytes(wav);
  // 16000 samples of 2 bytes are 32000 bytes of data; the 44-byte header brings the file to 32044,
  // and the size field at offset 4 leaves out the first 8 bytes, giving 32036.
  EXPECT_EQ(bytes.size(), 32044u);
  EXPECT_EQ(u32_at(bytes, 4), 32036u);
  EXPECT_EQ(u32_at(bytes, 40), 32000u);
  const std::vector<float> samples = decoded(media);
  const std::vector<std::uint8_t> expected = wav_bytes(samples);
  EXPECT_EQ(bytes, std::string(expected.begin(), expected.end()));
  // A second opinion from a reader that shares no code with the writer. The lines come in
  // ffprobe's own order, not in the order asked for.
  EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate,duration_ts -of "
                      "default=nw=1 " + quoted(wav)),
            "codec_name=pcm_s16le\nsample_rate=16000\nchannels=1\nduration_ts=" + std::to_string(samples.size()) +
                "\n");
  EXPECT_EQ(entries(folder), std::set<std::string>{wav.filename().string()});
}

TEST(PreviewLength, TheHeaderMustStateTheLength) {
  // 36 + 2n is the largest size field below 2^32 at this count.
  EXPECT_TRUE(check_preview_length(2147483629).ok());
  EXPECT_TRUE(check_preview_length(0).ok());
  // One sample more makes 36 + 2n exactly 4294967296, which no longer fits the 32-bit field.
  auto refused = check_preview_length(2147483630);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "This file is too long to preview.");
  EXPECT_EQ(36 + 2 * kMaxPreviewSamples, 4294967294u);
}

// The limit lowered to the sample count of one second: one sample over it is
// refused through the build itself, and nothing is written.
TEST_F(Preview, AFileOverTheLengthLimitWritesNothing) {
  const fs::path media = stereo_tone(dir / "tone.wav", 1.0);  // 16000 samples once decoded
  struct Limit {
    explicit Limit(std::uint64_t samples) { set_preview_sample_limit(samples); }
    // The limit is global to the program, so it is put back even when a fatal assertion leaves the
    // test early.
    ~Limit() { set_preview_sample_limit(std::nullopt); }
  };
  {
    Limit limit(15999);
    auto built = build_preview_wav(media.string(), folder);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), kPreviewTooLong);
    EXPECT_EQ(entries(folder), std::set<std::string>{});
  }
  // The limit is inclusive: exactly 16000 samples still pass.
  Limit limit(16000);
  const fs::path wav = build(media);
  EXPECT_EQ(entries(folder), std::set<std::string>{wav.filename().string()});
}

TEST_F(Preview, TheNameIsTheDigestOfPathSizeAndNanosecondTime) {
  const fs::path media = stereo_tone(dir / "tone ሰላም.wav", 0.2);
  set_mtime(media, 1765000000, 123456789);
  // Rebuilds the key in the shell: path, size and time on three lines without a final newline.
  // stat prints the time with nine decimals, and removing the dot leaves whole nanoseconds.
  const std::string key_cmd = "printf '%s\\n%s\\n%s' " + quoted(media) + " \"$(stat -c %s " + quoted(media) +
                              ")\" \"$(stat -c %.9Y " + quoted(media) + " | tr -d .)\" | sha256sum | cut -c1-24";
  const std::string digest = output_of(key_cmd);
  // 24 hex digits and the newline that cut adds.
  ASSERT_EQ(digest.size(), 25u) << digest;
  EXPECT_EQ(build(media).filename().string(), digest.substr(0, 24) + ".wav");

  struct Row {
    std::time_t seconds;
    long nanos;
    const char* text;
  };
  // Seconds times 10^9 plus nanoseconds, without padding: 1 and 5 give 1000000005. A time before
  // 1970 becomes 0.
  const Row rows[] = {{1765000000, 123456789, "1765000000123456789"}, {1, 5, "1000000005"}, {0, 42, "42"},
                      {-20, 0, "0"}};
  for (const Row& r : rows) {
    EXPECT_EQ(preview_key_text("a/b.mp4", 7, std::timespec{r.seconds, r.nanos}), std::string("a/b.mp4\n7\n") + r.text);
  }
}

TEST_F(Preview, AnUnchangedFileIsAnsweredFromTheCache) {
  const fs::path media = stereo_tone(dir / "tone.wav", 0.5);
  set_mtime(media, 1765000000, 0);
  const fs::path wav = build(media);
  // A rebuild clears the folder, so the marker surviving shows that the cached file was used.
  testing::write_bytes(folder / "marker", "kept");
  // Same size and time, but no longer audio: a decode would now fail.
  testing::write_bytes(media, std::string(fs::file_size(media), '\0'));
  // Writing the file moved its time, so it is set back to keep the name the same.
  set_mtime(media, 1765000000, 0);
  EXPECT_EQ(build(media), wav);
  EXPECT_EQ(entries(folder), (std::set<std::string>{"marker", wav.filename().string()}));
}

TEST_F(Preview, ANewTimeOrAnotherFileReplacesThePreview) {
  const fs::path media = stereo_tone(dir / "tone.wav", 0.5);
  set_mtime(media, 1765000000, 0);
  const fs::path first = build(media);
  // A single nanosecond is enough to make a new name.
  set_mtime(media, 1765000000, 1);
  const fs::path touched = build(media);
  EXPECT_NE(touched, first);
  EXPECT_EQ(entries(folder), std::set<std::string>{touched.filename().string()});

  const fs::path other = build(speech(dir / "speech.wav"));
  EXPECT_NE(other, touched);
  EXPECT_EQ(entries(folder), std::set<std::string>{other.filename().string()});
  EXPECT_EQ(fs::file_size(other), kWavHeaderBytes + 2 * decoded(dir / "speech.wav").size());
}

TEST_F(Preview, FailuresAndWhatTheyLeaveInTheFolder) {
  const fs::path fifo = dir / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path video = silent_video(dir / "silent.mp4");
  const std::atomic<bool> never{false};
  // Takes the expected text from the decoder itself, and shows first that opening a pipe fails
  // instead of waiting for a writer.
  auto fifo_error = decode_media(fifo, SourceRange{}, never);
  ASSERT_FALSE(fifo_error.ok());
  ASSERT_EQ(fifo_error.error().kind(), EngineError::Kind::CannotOpen);
  struct Row {
    const char* name;
    fs::path media;
    std::string error;
    bool emptied;
  };
  // The last field tells how far a build gets. A missing file fails before the folder is touched;
  // the other two fail once the old previews are already gone.
  const Row rows[] = {
      {"missing", dir / "gone.wav", "No such file or directory (os error 2)", false},
      {"a video without audio", video, EngineError::no_audio_track(video.string()).display(), true},
      {"a named pipe", fifo, fifo_error.error().display(), true},
  };
  const fs::path cached = build(stereo_tone(dir / "tone.wav", 0.2));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Written again for each row, as a row that empties the folder takes the marker with it.
    testing::write_bytes(folder / "marker", "kept");
    const std::set<std::string> before = entries(folder);
    auto built = build_preview_wav(r.media.string(), folder);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), r.error);
    EXPECT_EQ(entries(folder), r.emptied ? std::set<std::string>{} : before);
  }
  (void)cached;

  // A file where the folder would be: the system's text, the file left as it is.
  testing::write_bytes(dir / "data-file", "not a folder");
  auto blocked = build_preview_wav((dir / "tone.wav").string(), dir / "data-file" / "preview");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), os_error_text(ENOTDIR));
  EXPECT_EQ(testing::read_bytes(dir / "data-file"), "not a folder");
}

TEST_F(Preview, AFailedRenameLeavesNoTemporaryFile) {
  const fs::path media = stereo_tone(dir / "tone.wav", 0.2);
  const fs::path wav = build(media);
  fs::remove(wav);
  // A folder where the preview goes: the file is not reused, and the rename fails.
  fs::create_directory(wav);
  // A folder with something in it is not removed by a plain remove, so it is still in the way when
  // the rename runs.
  testing::write_bytes(wav / "inside", "x");
  auto built = build_preview_wav(media.string(), folder);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), os_error_text(EISDIR));
  // Only the blocking folder is left; the temporary file is gone.
  EXPECT_EQ(entries(folder), std::set<std::string>{wav.filename().string()});
}

TEST_F(Preview, ATruncatedCachedFileIsRebuilt) {
  const fs::path media = stereo_tone(dir / "tone.wav", 1.0);
  const fs::path wav = build(media);
  const std::string whole = testing::read_bytes(wav);
  // Cuts inside the 44-byte header, inside the samples, and one byte before the end. In the last
  // two the header is intact, so a check of the header alone would accept a short file.
  for (const std::size_t keep : {std::size_t{20}, std::size_t{1000}, whole.size() - 1}) {
    SCOPED_TRACE(keep);
    fs::resize_file(wav, keep);
    EXPECT_EQ(build(media), wav);
    EXPECT_EQ(testing::read_bytes(wav), whole);
  }
}

TEST_F(Preview, TwoSpellingsOfOnePathGetTwoNames) {
  stereo_tone(dir / "tone.wav", 0.2);
  const fs::path a = build(dir / "tone.wav");
  // The same file on disk, but the name is a digest of the path as text and the extra "." changes
  // it. The second build then replaces the first preview.
  const fs::path b = build(dir.path() / "." / "tone.wav");
  EXPECT_NE(a.filename(), b.filename());
  EXPECT_EQ(entries(folder), std::set<std::string>{b.filename().string()});
}

TEST_F(Preview, TwoCallsAtOnceBothAnswerAFileThatExists) {
  const fs::path media = stereo_tone(dir / "tone.wav", 2.0);
  // launch::async forces two real threads; the default policy could run the calls one after the
  // other inside get().
  auto one = std::async(std::launch::async, [&] { return build_preview_wav(media.string(), folder); });
  auto two = std::async(std::launch::async, [&] { return build_preview_wav(media.string(), folder); });
  auto a = one.get();
  auto b = two.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(fs::file_size(*a), kWavHeaderBytes + 2 * decoded(media).size());
}

TEST_F(Preview, TheCommandAllowsThePreviewAndAnswersItsPath) {
  // The state's data folder is the parent of the fixture's folder, so the command and build share
  // one cache.
  auto st = testing::make_state(dir / "data");
  const fs::path media = stereo_tone(dir / "tone.wav", 0.2);
  testing::RecordingJobsHost host;
  auto reply = preview_audio(host, *st, media.string());
  ASSERT_TRUE(reply.ok()) << reply.error();
  // Answered from the cache the command has just filled; only the name is taken from it.
  const fs::path wav = folder / build(media).filename();
  EXPECT_EQ(*reply, json::to_compact(wav.string()));
  EXPECT_EQ(host.allowed(), std::vector<fs::path>{wav});

  // A refusal is answered; the preview stays cached.
  host.refuse_assets("not allowed here");
  // The file is unchanged, so the refusal comes from the host and not from the build.
  auto refused = preview_audio(host, *st, media.string());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "not allowed here");
  EXPECT_TRUE(fs::is_regular_file(wav));
}

}  // namespace
}  // namespace orvek
