/*
 * Calls back once a watched file has changed and then stayed quiet for a set time. Start opens an
 * inotify watch on the file's folder and an eventfd, then runs State::Loop on a detached thread.
 * Close sets a flag and writes to the eventfd to wake that thread. Watcher and thread share State,
 * so the descriptors stay open until the last of them lets go.
 */
#include "core/component/resource/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/common/encoding/format.h"
#include "core/common/runtime/task.h"

namespace torvane::component::resource {

struct FileWatcher::State {
  std::string dir;
  std::string name;
  std::function<void()> callback;
  Duration quiet;
  // Negative until Start has succeeded, which is how Start and Close tell whether the watch
  // exists.
  int inotify_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> closed{false};

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Whether the events in buf name the watched file.
  bool Touches(const char* buf, ssize_t len) const {
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Events about the folder itself carry no name. The name is NUL-padded, so it compares as a
      // C string.
      if (ev->len > 0 && name == ev->name) return true;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return true;
      // Records vary in length: len counts the name with its padding.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    return false;
  }

  static void Loop(const std::shared_ptr<State>& s) {
    alignas(inotify_event) char buf[16 * 1024];
    bool pending = false;
    TimePoint due{};
    while (!s->closed.load()) {
      pollfd fds[2] = {{s->inotify_fd, POLLIN, 0}, {s->wake_fd, POLLIN, 0}};
      int timeout = -1;
      if (pending) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Now()).count();
        // The cast drops fractions of a millisecond, so one is added: with 0.4 ms left poll waits
        // 1 ms instead of spinning on 0.
        timeout = left < 0 ? 0 : static_cast<int>(left) + 1;
      }
      int n = ::poll(fds, 2, timeout);
      if (s->closed.load()) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) {
        ssize_t len = ::read(s->inotify_fd, buf, sizeof buf);
        if (len > 0 && s->Touches(buf, len)) {
          pending = true;
          // Each further event moves the deadline: with a quiet time of 100 ms, events at 0 and 60
          // ms give one callback at about 160 ms.
          due = Now() + s->quiet;
        }
      }
      if (pending && Now() >= due) {
        pending = false;
        // A weak reference, so a queued task does not keep State alive, and the task checks closed
        // again before calling. Close does not wait for a callback already running.
        std::weak_ptr<State> weak = s;
        StartTask("resource file watcher", [weak] {
          auto st = weak.lock();
          if (st && !st->closed.load()) st->callback();
        });
      }
    }
  }
};

FileWatcher::FileWatcher(std::string path, std::function<void()> callback, Duration quiet)
    : state_(std::make_shared<State>()) {
  const size_t slash = path.find_last_of('/');
  // The folder is watched rather than the file, because a rename over the file would leave a file
  // watch on the old inode.
  state_->dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  state_->name = slash == std::string::npos ? path : path.substr(slash + 1);
  state_->callback = std::move(callback);
  state_->quiet = quiet;
}

FileWatcher::~FileWatcher() { Close(); }

Error FileWatcher::Start() {
  if (state_->inotify_fd >= 0) return Error();
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Errorf("inotify: %w", ErrnoError(errno));
  constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                             IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
  if (::inotify_add_watch(fd, state_->dir.c_str(), kMask) < 0) {
    Error e = Errorf("watch %s: %w", state_->dir, ErrnoError(errno));
    ::close(fd);
    return e;
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    Error e = Errorf("eventfd: %w", ErrnoError(errno));
    ::close(fd);
    return e;
  }
  // Stored only once both descriptors exist, so a failed Start can be tried again, and before the
  // thread starts, which reads them.
  state_->inotify_fd = fd;
  state_->wake_fd = wake;
  std::thread([s = state_] { State::Loop(s); }).detach();
  return Error();
}

void FileWatcher::Close() {
  // Only the first call goes on to wake the loop, so the destructor may follow an explicit Close.
  if (state_->closed.exchange(true)) return;
  if (state_->wake_fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(state_->wake_fd, &one, sizeof one);
  }
}

}  // namespace torvane::component::resource
