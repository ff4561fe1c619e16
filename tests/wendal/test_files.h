#pragma once

// Reading, writing and dating files, for the tests that look at the transaction cache on disk, and
// directories that refuse writes: an immutable one and a small file system that can be filled.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace wendal_test {

// The file's bytes; empty when it cannot be read.
inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets the access and modification times of `path` to `time`.
inline void setModified(const std::filesystem::path& path,
                        std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds.count());
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline std::chrono::system_clock::time_point modified(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(status.st_mtim.tv_sec) +
          std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// Makes a directory immutable for its lifetime: nothing in it can be created, renamed or removed,
// even by root, while its files can still be read. ok() is false where the file system or the
// process cannot do that; the test then skips.
class ImmutableDirectory {
 public:
  explicit ImmutableDirectory(std::filesystem::path directory) : directory_(std::move(directory)) {
    ok_ = setImmutable(true);
  }
  ~ImmutableDirectory() {
    if (ok_) (void)setImmutable(false);
  }
  ImmutableDirectory(const ImmutableDirectory&) = delete;
  ImmutableDirectory& operator=(const ImmutableDirectory&) = delete;

  bool ok() const { return ok_; }

 private:
  bool setImmutable(bool on) const {
    const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::filesystem::path directory_;
  bool ok_ = false;
};

// A small tmpfs mounted on an existing directory for its lifetime (detached at the end, so a
// program still working in it does not keep it). ok() is false where mounting is not allowed;
// the test then skips.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::filesystem::path directory) : directory_(std::move(directory)) {
    ok_ = ::mount("tmpfs", directory_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") == 0;
  }
  ~SmallFileSystem() {
    if (ok_) (void)::umount2(directory_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool ok() const { return ok_; }

  // Writes the file `name` directly in the file system until no byte more fits; true when the
  // file system ended up full.
  bool fill(const std::string& name) const {
    const std::filesystem::path path = directory_ / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    bool full = false;
    // The file system holds 256 KiB, so a bounded number of blocks fills it; with its last page
    // taken, no other file can get a byte.
    for (int written = 0; written < 1024 && !full; ++written) {
      if (::write(fd, block.data(), block.size()) < 0) full = errno == ENOSPC;
    }
    ::close(fd);
    return full;
  }
  // Removes what fill() wrote.
  void free(const std::string& name) const { std::filesystem::remove(directory_ / name); }

 private:
  std::filesystem::path directory_;
  bool ok_ = false;
};

}  // namespace wendal_test
