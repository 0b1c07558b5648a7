// Splitting captured log output back into lines and messages.
#pragma once

#include <cctype>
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
