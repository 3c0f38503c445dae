// Files built into the executable (the statement set, the migrations and the
// dashboard's assets), keyed by their path below src/, such as
// "db/queries.sql".
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace drovane {

struct EmbeddedFile {
  std::string_view name;
  std::string_view content;
};

const std::vector<EmbeddedFile>& EmbeddedFiles();

inline std::optional<std::string_view> FindEmbeddedFile(std::string_view name) {
  for (const auto& f : EmbeddedFiles()) {
    if (f.name == name) return f.content;
  }
  return std::nullopt;
}

}  // namespace drovane
