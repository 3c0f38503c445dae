// Build-time generator: reads db/queries.sql and writes a C++ header holding
// one StatementId per named statement and a constexpr table of their names,
// result kinds and texts. A malformed file stops the build with a message
// naming the line.
//
//   gen_statements <queries.sql> <output.hpp>
//
// A statement starts at a line "-- name: <Name> <:one|:many|:exec>" and runs
// up to the next such line; its text keeps that first line, loses the blank
// lines (and trailing blanks) at its end and ends with one newline.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kMarker = "-- name: ";
constexpr std::string_view kDelimiter = "drovane_sql";

struct Parsed {
  std::string name;
  std::string kind;  // enumerator of ResultKind
  std::string text;
  int line = 0;
};

bool IsIdentifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0])) != 0) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return false;
  }
  return true;
}

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

int Fail(const std::string& where, int line, const std::string& what) {
  std::cerr << where << ":" << line << ": error: " << what << "\n";
  return 1;
}

void Finish(Parsed* p) {
  std::string& t = p->text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\r')) t.pop_back();
  t.push_back('\n');
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gen_statements <queries.sql> <output.hpp>\n";
    return 2;
  }
  const std::string input = argv[1];
  std::ifstream in(input, std::ios::binary);
  if (!in) return Fail(input, 0, "cannot open");
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string file = buffer.str();

  std::vector<Parsed> out;
  std::set<std::string, std::less<>> names;
  std::size_t pos = 0;
  int line_no = 0;
  while (pos < file.size()) {
    std::size_t end = file.find('\n', pos);
    if (end == std::string::npos) end = file.size();
    std::string_view line(file.data() + pos, end - pos);
    ++line_no;
    pos = end + 1;
    if (line.starts_with(kMarker)) {
      if (!out.empty()) Finish(&out.back());
      std::string_view rest = line.substr(kMarker.size());
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
      std::size_t blank = rest.find(' ');
      if (blank == std::string_view::npos) return Fail(input, line_no, "statement has no result kind");
      std::string_view name = rest.substr(0, blank);
      std::string_view kind = rest.substr(blank + 1);
      if (!IsIdentifier(name)) return Fail(input, line_no, "bad statement name \"" + std::string(name) + "\"");
      if (!names.insert(std::string(name)).second)
        return Fail(input, line_no, "statement " + std::string(name) + " is named twice");
      Parsed p;
      p.name = name;
      p.line = line_no;
      if (kind == ":one") {
        p.kind = "kOne";
      } else if (kind == ":many") {
        p.kind = "kMany";
      } else if (kind == ":exec") {
        p.kind = "kExec";
      } else {
        return Fail(input, line_no, "unknown result kind \"" + std::string(kind) + "\" (:one, :many or :exec)");
      }
      out.push_back(std::move(p));
    } else if (out.empty()) {
      if (!IsBlank(line) && !line.starts_with("--"))
        return Fail(input, line_no, "text before the first \"-- name:\" line");
      continue;
    }
    out.back().text.append(line);
    out.back().text.push_back('\n');
  }
  if (out.empty()) return Fail(input, line_no, "no statements");
  Finish(&out.back());

  std::ostringstream h;
  h << "// Generated from db/queries.sql by tools/gen_statements.cpp; do not edit.\n"
       "#pragma once\n\n"
       "#include <array>\n"
       "#include <cstddef>\n"
       "#include <cstdint>\n\n"
       "#include \"db/statement.hpp\"\n\n"
       "namespace drovane::db {\n\n"
       "enum class StatementId : std::uint16_t {\n";
  for (std::size_t i = 0; i < out.size(); ++i) h << "  " << out[i].name << " = " << i << ",\n";
  h << "};\n\n"
       "inline constexpr std::size_t kStatementCount = "
    << out.size()
    << ";\n\n"
       "inline constexpr std::array<Statement, kStatementCount> kStatements = {{\n";
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Parsed& p = out[i];
    std::string close = ")" + std::string(kDelimiter) + "\"";
    if (p.text.find(close) != std::string::npos)
      return Fail(input, p.line, "statement text holds the sequence " + close);
    h << "    {" << i << ", \"" << p.name << "\", ResultKind::" << p.kind << ",\n     R\"" << kDelimiter << "("
      << p.text << ")" << kDelimiter << "\"},\n";
  }
  h << "}};\n\n"
       "// The statement of an id.\n"
       "constexpr const Statement& StatementOf(StatementId id) { return kStatements[static_cast<std::size_t>(id)]; }\n\n"
       "}  // namespace drovane::db\n";

  // Written only when it changes, so that an unchanged table rebuilds nothing.
  const std::string output = argv[2];
  const std::string text = h.str();
  {
    std::ifstream old(output, std::ios::binary);
    if (old) {
      std::stringstream prev;
      prev << old.rdbuf();
      if (prev.str() == text) return 0;
    }
  }
  const std::string tmp = output + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << text;
    if (!o) return Fail(output, 0, "cannot write");
  }
  if (std::rename(tmp.c_str(), output.c_str()) != 0) return Fail(output, 0, "cannot rename");
  return 0;
}
