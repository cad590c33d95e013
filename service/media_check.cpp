#include "service/media_check.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <fstream>
#include <list>
#include <sstream>
#include <sys/stat.h>
#include <utility>

#include "base/thread.h"

namespace orvek {

bool is_readable_media_path(const std::string& path) {
  // A NUL byte would make the OS see a shorter path than the one checked
  // and shown, so such a path is refused.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// The mount table writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount_field(const std::string& field) {
  const auto digit = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && digit(field[i + 1]) && digit(field[i + 2]) &&
        digit(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

bool lies_under(const std::string& path, const std::string& mount) {
  if (mount == "/") return true;
  if (path.compare(0, mount.size(), mount) != 0) return false;
  return path.size() == mount.size() || path[mount.size()] == '/';
}

}  // namespace

std::string mount_point_of(const std::string& path) {
  std::string best = "/";
  // procfs: reading it never waits on the listed file systems.
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (!fields) continue;
    const std::string mount = unescape_mount_field(field);
    if (mount.size() > best.size() && lies_under(path, mount)) best = mount;
  }
  return best;
}

struct MediaChecker::Core : std::enable_shared_from_this<MediaChecker::Core> {
  struct Task {
    std::uint64_t order = 0;
    std::vector<std::string> paths;
    std::size_t next = 0;
    Done done;
  };
  struct Group {
    std::deque<Task> queue;
    std::size_t running = 0;
  };
  struct Worker {
    Thread thread;
    bool in_call = false;
  };

  explicit Core(Options o) : options(std::move(o)) {
    if (options.threads_per_group == 0) options.threads_per_group = 1;
    if (options.max_threads == 0) options.max_threads = 1;
  }

  std::string group_of(const std::string& path) const {
    try {
      return options.group_of ? options.group_of(path) : std::string("/");
    } catch (const std::exception&) {
      return "/";
    }
  }

  // Lock held. The group whose next check came first, among those with a
  // thread to spare; none when every waiting check waits for its group.
  std::map<std::string, Group>::iterator pick() {
    auto best = groups.end();
    for (auto it = groups.begin(); it != groups.end(); ++it) {
      const Group& g = it->second;
      if (g.queue.empty() || g.running >= options.threads_per_group) continue;
      if (best == groups.end() || g.queue.front().order < best->second.queue.front().order) best = it;
    }
    return best;
  }

  // Lock held. Checks that a thread could take now.
  std::size_t runnable() const {
    std::size_t n = 0;
    for (const auto& [name, g] : groups) {
      if (g.running < options.threads_per_group) n += std::min(g.queue.size(), options.threads_per_group - g.running);
    }
    return n;
  }

  // Lock held. A thread for each check that could run but has none; a start
  // the OS refuses is tried again at the next check or the next one taken.
  void add_threads() {
    while (!stopped && runnable() > idle + starting && workers.size() < options.max_threads) {
      workers.emplace_back();
      Worker* self = &workers.back();
      ThreadOptions thread_options;
      thread_options.name = "media-check";
      thread_options.stack_size = 512 * 1024;
      auto started = start_thread([core = shared_from_this(), self] { core->work(self); }, thread_options);
      if (!started) {
        workers.pop_back();
        return;
      }
      ++starting;
      self->thread = std::move(started).value();
    }
  }

  void enqueue(const std::string& group, Task task) {
    Group& g = groups[group];
    g.queue.push_back(std::move(task));
    add_threads();
    wake.notify_all();
  }

  void work(Worker* self) {
    std::unique_lock lock(mutex);
    --starting;
    for (;;) {
      if (stopped) return;
      auto it = pick();
      if (it == groups.end()) {
        ++idle;
        wake.wait(lock);
        --idle;
        continue;
      }
      const std::string group = it->first;
      Group& g = it->second;
      Task task = std::move(g.queue.front());
      g.queue.pop_front();
      ++g.running;
      const std::string path = task.paths[task.next];
      const std::uint64_t key = task.order;
      // Held by the core, not by this thread: a stop while the call waits
      // must be able to drop it.
      in_flight.emplace(key, std::move(task));
      self->in_call = true;
      add_threads();
      lock.unlock();

      bool readable = false;
      try {
        readable = options.probe(path);
      } catch (const std::exception&) {
        readable = false;
      }

      lock.lock();
      if (stopped) return;  // `self` and the task belong to stop() now
      self->in_call = false;
      if (auto left = groups.find(group); left != groups.end()) {
        --left->second.running;
        if (left->second.running == 0 && left->second.queue.empty()) groups.erase(left);
      }
      auto flight = in_flight.find(key);
      if (readable && flight->second.next + 1 < flight->second.paths.size()) {
        ++flight->second.next;
        const std::string next_path = flight->second.paths[flight->second.next];
        lock.unlock();
        const std::string next_group = group_of(next_path);
        lock.lock();
        if (stopped) return;
        flight = in_flight.find(key);
        Task again = std::move(flight->second);
        in_flight.erase(flight);
        enqueue(next_group, std::move(again));
        continue;
      }
      std::optional<std::size_t> failed;
      if (!readable) failed = flight->second.next;
      Done done = std::move(flight->second.done);
      in_flight.erase(flight);
      ++calling;
      lock.unlock();
      try {
        if (done) done(failed);
      } catch (const std::exception&) {
      }
      done = nullptr;  // what it holds goes before stop() may go on
      lock.lock();
      --calling;
      if (calling == 0) calls_done.notify_all();
    }
  }

  Options options;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable calls_done;
  std::map<std::string, Group> groups;
  std::map<std::uint64_t, Task> in_flight;
  std::list<Worker> workers;  // stable addresses for the threads
  std::size_t idle = 0;
  std::size_t starting = 0;
  std::size_t calling = 0;
  std::uint64_t next_order = 0;
  bool stopped = false;
};

MediaChecker::MediaChecker(Options options) : core_(std::make_shared<Core>(std::move(options))) {}

MediaChecker::~MediaChecker() { stop(); }

void MediaChecker::check(std::vector<std::string> paths, Done done) {
  if (paths.empty()) {
    if (done) done(std::nullopt);
    return;
  }
  const std::string group = core_->group_of(paths.front());
  std::lock_guard lock(core_->mutex);
  if (core_->stopped) return;
  Core::Task task;
  task.order = core_->next_order++;
  task.paths = std::move(paths);
  task.done = std::move(done);
  core_->enqueue(group, std::move(task));
}

void MediaChecker::stop() {
  std::map<std::string, Core::Group> groups;
  std::map<std::uint64_t, Core::Task> in_flight;
  std::list<Core::Worker> workers;
  std::vector<bool> waiting;
  {
    std::unique_lock lock(core_->mutex);
    core_->stopped = true;
    core_->wake.notify_all();
    core_->calls_done.wait(lock, [this] { return core_->calling == 0; });
    groups.swap(core_->groups);
    in_flight.swap(core_->in_flight);
    workers.swap(core_->workers);
    for (const Core::Worker& w : workers) waiting.push_back(w.in_call);
  }
  std::size_t i = 0;
  for (Core::Worker& w : workers) {
    if (waiting[i++]) {
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
}

std::size_t MediaChecker::thread_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->workers.size();
}

}  // namespace orvek
