// A directory of the test's own under the system's temporary directory,
// removed with everything in it when the object goes away; and whole-file
// reads and writes.
#pragma once

#include <filesystem>
#include <string>

namespace drovane::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute, with symbolic links resolved.
  const std::filesystem::path& Path() const { return path_; }
  // The path of name inside the directory.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // Writes the file name (creating the folders on its way); returns its path.
  std::string Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& data);

}  // namespace drovane::test
