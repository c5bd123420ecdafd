#include "station/on_done.h"

namespace station {

std::optional<std::vector<std::string>> CommandWords(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (char c : command) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      // Set by the quote itself, so '' gives an empty word, and a"b c"d gives the one word ab cd.
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote != 0) return std::nullopt;
  if (inWord) words.push_back(std::move(word));
  if (words.empty()) return std::nullopt;
  return words;
}

std::string WindowsCommandLine(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += word;
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : word) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes count only before a quote: doubled there, and the
      // quote itself escaped.
      line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      line += c;
      backslashes = 0;
    }
    // Before the closing quote, doubled as well.
    line.append(2 * backslashes, '\\');
    line += '"';
  }
  return line;
}

DoneHook::DoneHook(const std::vector<std::string>& words, const std::string& record,
                   std::chrono::seconds bound)
    : child_(std::make_unique<ChildProcess>(words, record + "\n")),
      deadline_(std::chrono::steady_clock::now() + bound),
      bound_(bound) {
  if (!child_->Problem().empty()) {
    result_ = "cannot start " + words.front() + ": " + child_->Problem();
    // With no child left, the first Ended() is true at once and Result() tells why.
    child_.reset();
  }
}

void DoneHook::Reap(const ChildEnd& end) {
  child_.reset();
  // Ended at its bound: that is its result, whatever code the kill left.
  if (!result_.empty()) return;
  succeeded_ = end.exitCode == 0;
  result_ = end.exitCode ? "exit " + std::to_string(*end.exitCode) : end.otherwise;
}

bool DoneHook::Ended() {
  if (!child_) return true;
  // Polled before the clock is read, so a command that ended in time but is looked at late does
  // not count as timed out.
  std::optional<ChildEnd> end = child_->Poll(false);
  if (!end && std::chrono::steady_clock::now() >= deadline_) {
    child_->Kill();
    result_ = "timed out after " + std::to_string(bound_.count()) + " s";
    end = child_->Poll(true);
  }
  if (!end) return false;
  Reap(*end);
  return true;
}

}  // namespace station
