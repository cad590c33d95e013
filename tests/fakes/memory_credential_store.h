#pragma once
// An in-memory credential store with call counters and faults: any
// operation can fail with any kind (on every entry or on one), be held on a
// latch until released, or throw. Header-only, so the fakes library does not pull in the platform.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credential_store.h"

namespace orvek::testing {

class MemoryCredentialStore final : public platform::CredentialStore {
 public:
  enum class Op { Read, Write, Remove };

  struct Counts {
    std::size_t reads = 0;
    std::size_t writes = 0;
    std::size_t removes = 0;
    std::size_t prompting_reads = 0;  // reads with Unlock::MayPrompt
  };

  // ---- contents ----
  void put(std::string_view service, std::string_view entry, std::string secret) {
    std::lock_guard lock(mutex_);
    items_[key(service, entry)] = std::move(secret);
  }
  std::optional<std::string> get(std::string_view service, std::string_view entry) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(key(service, entry));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // ---- faults ----
  // Every later call of `op` fails with `error` until cleared.
  void fail_on(Op op, platform::CredentialError error) {
    std::lock_guard lock(mutex_);
    faults_[op] = std::move(error);
  }
  // Every later call of `op` on `entry` fails with `error` until cleared; the
  // entry stays as it is (a locked keyring refusing one delete).
  void fail_entry_on(Op op, std::string_view entry, platform::CredentialError error) {
    std::lock_guard lock(mutex_);
    entry_faults_[{op, std::string(entry)}] = std::move(error);
  }
  void throw_on(Op op) {
    std::lock_guard lock(mutex_);
    throws_[op] = true;
  }
  void clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
    entry_faults_.clear();
    throws_.clear();
  }
  // The next calls of `op` wait inside the store until release(); held()
  // counts the callers waiting there.
  void hold(Op op) {
    std::lock_guard lock(mutex_);
    held_op_ = op;
    released_ = false;
  }
  bool wait_held(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Bounded, so a broken test ends instead of hanging.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_count_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_op_.reset();
    released_ = true;
    changed_.notify_all();
  }

  Counts counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

  // ---- CredentialStore ----
  Result<std::string, platform::CredentialError> read(std::string_view service, std::string_view entry,
                                                      platform::Unlock unlock) override {
    std::unique_lock lock(mutex_);
    ++counts_.reads;
    if (unlock == platform::Unlock::MayPrompt) ++counts_.prompting_reads;
    if (auto e = enter(Op::Read, entry, lock)) return fail(std::move(*e));
    auto it = items_.find(key(service, entry));
    if (it == items_.end()) return fail(platform::CredentialError{platform::CredentialErrorKind::NoEntry, {}, {}, 0});
    return it->second;
  }
  Status<platform::CredentialError> write(std::string_view service, std::string_view entry,
                                          std::string_view secret) override {
    std::unique_lock lock(mutex_);
    ++counts_.writes;
    if (auto e = enter(Op::Write, entry, lock)) return fail(std::move(*e));
    items_[key(service, entry)] = std::string(secret);
    return Ok{};
  }
  Status<platform::CredentialError> remove(std::string_view service, std::string_view entry) override {
    std::unique_lock lock(mutex_);
    ++counts_.removes;
    if (auto e = enter(Op::Remove, entry, lock)) return fail(std::move(*e));
    items_.erase(key(service, entry));
    return Ok{};
  }

 private:
  static std::string key(std::string_view service, std::string_view entry) {
    return std::string(service) + '\n' + std::string(entry);
  }

  std::optional<platform::CredentialError> enter(Op op, std::string_view entry, std::unique_lock<std::mutex>& lock) {
    if (held_op_ == op) {
      ++held_count_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      --held_count_;
    }
    if (throws_.count(op) != 0) throw std::runtime_error("credential store fault");
    auto f = faults_.find(op);
    if (f != faults_.end()) return f->second;
    auto e = entry_faults_.find({op, std::string(entry)});
    if (e != entry_faults_.end()) return e->second;
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> items_;
  std::map<Op, platform::CredentialError> faults_;
  std::map<std::pair<Op, std::string>, platform::CredentialError> entry_faults_;
  std::map<Op, bool> throws_;
  std::optional<Op> held_op_;
  bool released_ = true;
  std::size_t held_count_ = 0;
  Counts counts_;
};

}  // namespace orvek::testing
