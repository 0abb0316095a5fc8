#include "app/state_owner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "app/file.hpp"
#include "app/machine_id.hpp"
#include "app/state.hpp"

namespace tovik::agent {
namespace {

constexpr const char* NODE_FILE = "node.json";
constexpr const char* HEALTH = "health";

// The files the agent keeps in a per-host state directory.
bool is_agent_file(std::string_view name) {
  for (const char* base : {NODE_FILE, KEPT_MACHINE_ID_FILE}) {
    if (name == base || detail::is_temporary_of(name, base)) return true;
  }
  return name == HOST_LOCK_FILE;
}

class Walk {
 public:
  Walk(StateOwner owner, HandOver& out) : owner_(owner), out_(out) {}

  // The names in an opened directory (its descriptor stays the caller's).
  static std::vector<std::string> names_in(const Fd& dir, const std::string& path) {
    Fd listing(::dup(dir.get()));
    if (!listing) throw errno_error(path);
    Dir stream(::fdopendir(listing.get()));
    if (!stream) throw errno_error(path);
    listing.release();
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(stream.get())) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
  }

  // Opens `name` in `dir` as what `want` says (a directory or a regular file) without following a
  // link, and says why not when it is not one to change.
  Fd open(const Fd& dir, const std::string& name, const std::string& path, bool want_dir) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) leave(path, std::strerror(errno));
      return Fd();
    }
    if (S_ISLNK(st.st_mode)) return leave(path, "a symbolic link; not followed"), Fd();
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
      return leave(path, want_dir ? "not a directory" : "not a regular file"), Fd();
    }
    // A device or a FIFO swapped in since is opened without effect, and then refused.
    const int flags =
        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (want_dir ? O_DIRECTORY : 0);
    Fd fd(::openat(dir.get(), name.c_str(), flags));
    if (!fd) {
      // The user's already, and closed to a root without CAP_DAC_READ_SEARCH (the DaemonSet's
      // init container): the agent has run as the user since, and what is in it is its own.
      if (errno == EACCES && st.st_uid == owner_.uid) return Fd();
      return leave(path, std::strerror(errno)), Fd();
    }
    return fd;
  }

  // Gives the opened entry to the owner when root has it.
  void hand(const Fd& fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return leave(path, std::strerror(errno));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return leave(path, "not a regular file");
    if (st.st_uid == owner_.uid && st.st_gid == owner_.gid) return;
    if (st.st_uid != 0 && st.st_uid != owner_.uid) {
      return leave(path, "owned by uid " + std::to_string(st.st_uid) + ", not root");
    }
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return leave(path, "has other hard links");
    if (::fchown(fd.get(), owner_.uid, owner_.gid) != 0) return leave(path, std::strerror(errno));
    out_.changed.push_back(path);
  }

  void leave(const std::string& path, const std::string& reason) {
    out_.left.push_back(path + ": " + reason);
  }

  // A directory: what `inside` does with each name in it first, then the directory itself.
  void directory(
      const Fd& dir, const std::string& path,
      const std::function<void(const Fd&, const std::string&, const std::string&)>& inside) {
    for (const std::string& name : names_in(dir, path)) inside(dir, name, path + "/" + name);
    hand(dir, path);
  }

  void state_directory(const Fd& parent, const std::string& name, const std::string& path) {
    const Fd dir = open(parent, name, path, true);
    if (!dir) return;
    directory(dir, path, [this](const Fd& d, const std::string& entry, const std::string& p) {
      if (!is_agent_file(entry)) return leave(p, "not the agent's file");
      if (const Fd file = open(d, entry, p, false)) hand(file, p);
    });
  }

  void health_root(const Fd& parent, const std::string& path) {
    const Fd dir = open(parent, HEALTH, path, true);
    if (!dir) return;
    directory(dir, path, [this](const Fd& d, const std::string& host, const std::string& p) {
      // A per-host health directory, never what the checkers put in it.
      if (const Fd health = open(d, host, p, true)) hand(health, p);
    });
  }

 private:
  StateOwner owner_;
  HandOver& out_;
};

}  // namespace

HandOver hand_state_to(const std::string& root, StateOwner owner) {
  HandOver out;
  Walk walk(owner, out);
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return out;
    if (errno == ELOOP || errno == ENOTDIR) {
      walk.leave(root, "not a directory, or a symbolic link; not followed");
      return out;
    }
    throw errno_error(root);
  }
  walk.directory(dir, root, [&walk](const Fd& d, const std::string& name, const std::string& p) {
    if (name == HEALTH) return walk.health_root(d, p);
    struct stat st {};
    if (::fstatat(d.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return walk.state_directory(d, name, p);
    }
    walk.leave(p, S_ISLNK(st.st_mode) ? "a symbolic link; not followed" : "not the agent's file");
  });
  return out;
}

}  // namespace tovik::agent
