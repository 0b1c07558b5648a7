// Splitting captured log output back into lines and messages; shared by
// the unit tests of every folder.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <vector>

// The lines of a text, each without its newline (a last line without one
// is kept as it is).
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// The message of one line "[<digits>]<padded level>[<func>:<4+ digits>] <message>",
// or "UNEXPECTED LINE: ..." when the line has another shape.
inline std::string message_of(const std::string& line, const std::string& padded_level,
                              const std::string& func) {
  const std::string bad = "UNEXPECTED LINE: " + line;
  size_t p = 0;
  if (line.size() < 2 || line[p++] != '[') return bad;
  const size_t digits = p;
  while (p < line.size() && isdigit(static_cast<unsigned char>(line[p]))) ++p;
  if (p == digits || p >= line.size() || line[p++] != ']') return bad;
  const std::string head = padded_level + "[" + func + ":";
  if (line.compare(p, head.size(), head) != 0) return bad;
  p += head.size();
  const size_t num = p;
  while (p < line.size() && isdigit(static_cast<unsigned char>(line[p]))) ++p;
  if (p - num < 4 || line.compare(p, 2, "] ") != 0) return bad;
  return line.substr(p + 2);
}

// The messages of every line of text (see message_of).
inline std::vector<std::string> messages_of(const std::string& text,
                                            const std::string& padded_level,
                                            const std::string& func) {
  std::vector<std::string> msgs;
  for (const auto& l : split_lines(text)) msgs.push_back(message_of(l, padded_level, func));
  return msgs;
}

// The text of a log line "[tag][LEVEL]  [func:line] text" of any level and
// function, or nullopt for anything else (the continuation of a text with a
// line break).
inline std::optional<std::string> any_message_of(const std::string& line) {
  size_t at = 0;
  for (int bracket = 0; bracket < 2; ++bracket) {  // tag, then level
    if (at >= line.size() || line[at] != '[') return std::nullopt;
    at = line.find(']', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  while (at < line.size() && line[at] == ' ') ++at;
  if (at >= line.size() || line[at] != '[') return std::nullopt;
  const size_t close = line.find("] ", at);
  if (close == std::string::npos) return std::nullopt;
  return line.substr(close + 2);
}

// The texts of every log line of a captured output (see any_message_of).
inline std::vector<std::string> any_messages(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& l : split_lines(log))
    if (auto m = any_message_of(l)) out.push_back(*m);
  return out;
}
