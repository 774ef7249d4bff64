// A PowerShell stand-in for the script tests, the same on every system (see
// README.md): it reads its command text with PowerShell's quoting, starts
// the inner `powershell.exe` of an init script in itself, and runs scripts
// in a small language of its own.
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/environ.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

using Statement = std::vector<std::string>;

fs::path pathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// A '$' inside single quotes, kept from expansion until the words are used.
constexpr char literalDollar = '\x01';

// Statements of words, as PowerShell reads arguments: blanks separate words,
// ';' and line ends separate statements, '...' is literal with '' for a
// quote, "..." is literal with `" for a double quote. $NAME outside single
// quotes is expanded when the statement runs.
std::vector<Statement> parse(const std::string& text) {
  std::vector<Statement> out(1);
  std::string word;
  bool inWord = false;
  auto endWord = [&] {
    if (inWord) out.back().push_back(word);
    word.clear();
    inWord = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      inWord = true;
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
          word += '\'';
          ++i;
        } else if (text[i] == '\'') {
          break;
        } else {
          word += text[i] == '$' ? literalDollar : text[i];
        }
      }
    } else if (c == '"') {
      inWord = true;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '`' && i + 1 < text.size()) ++i;
        word += text[i];
      }
    } else if (c == ';' || c == '\n' || c == '\r') {
      endWord();
      if (!out.back().empty()) out.emplace_back();
    } else if (c == ' ' || c == '\t') {
      endWord();
    } else {
      word += c;
      inWord = true;
    }
  }
  endWord();
  if (out.back().empty()) out.pop_back();
  return out;
}

std::optional<std::string> envValue(const std::string& name) {
  for (const auto& e : kryvane::platform::environment()) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// With POWERSHELL_STANDIN_LOG set: the program and its arguments, one per
// line, then an empty line.
void logCall(const std::string& program, const std::vector<std::string>& args) {
  auto path = envValue("POWERSHELL_STANDIN_LOG");
  if (!path) return;
  std::ofstream out(pathOf(*path), std::ios::app | std::ios::binary);
  out << program << "\n";
  for (const auto& a : args) out << a << "\n";
  out << "\n";
}

void say(const std::shared_ptr<kryvane::Writer>& to, const std::vector<std::string>& words, size_t from) {
  std::string line;
  for (size_t i = from; i < words.size(); ++i) line += (i > from ? " " : "") + words[i];
  (void)to->write(line + "\n");
}

int notRecognized(const std::string& name) {
  say(kryvane::platform::standardError(),
      {"The term '" + name +
       "' is not recognized as the name of a cmdlet, function, script file, or operable program."},
      0);
  return 1;
}

int runFile(const fs::path& file);

std::map<std::string, std::string> variables;

// $NAME replaced by the variable's value (empty when unset).
std::string expand(const std::string& word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == literalDollar) {
      out += '$';
    } else if (word[i] == '$') {
      size_t end = i + 1;
      while (end < word.size() && (std::isalnum(static_cast<unsigned char>(word[end])) != 0 || word[end] == '_')) ++end;
      out += variables[word.substr(i + 1, end - i - 1)];
      i = end - 1;
    } else {
      out += word[i];
    }
  }
  return out;
}

// \n, \r, \t and \\ as the characters they name.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char c = text[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Runs the words as a command of a child of this program that nobody waits
// for; it shares this program's outputs.
void startChild(const Statement& st) {
  auto self = kryvane::platform::executablePath();
  if (!self.ok()) return;
  std::string text;
  for (size_t i = 1; i < st.size(); ++i) text += (i > 1 ? " " : "") + st[i];
  kryvane::platform::ProcessSpec spec;
  spec.program = *self;
  spec.args = {"-c", text};
  spec.stdoutTo = kryvane::platform::standardOutput();
  spec.stderrTo = kryvane::platform::standardError();
  // Never destroyed: the object would end the child with it.
  auto* child = new kryvane::platform::Process(spec);  // NOLINT(cppcoreguidelines-owning-memory)
  (void)child->start();
}

// Copies standard input to `to` until its end.
void copyInput(std::ostream& to) {
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) to.write(buf, static_cast<std::streamsize>(n));
}

// Runs the statements; the exit code.
int run(const std::vector<Statement>& statements) {
  for (const auto& raw : statements) {
    Statement st;
    for (const auto& w : raw) st.push_back(expand(w));
    const std::string cmd = lower(st[0]);
    if (cmd == "echo") {
      say(kryvane::platform::standardOutput(), st, 1);
    } else if (cmd == "echoerr") {
      say(kryvane::platform::standardError(), st, 1);
    } else if (cmd == "printf" && st.size() == 2) {
      (void)kryvane::platform::standardOutput()->write(unescape(st[1]));
    } else if (cmd == "true") {
    } else if (cmd == "fill" && st.size() == 2) {
      const std::string chunk(4096, 'x');
      for (int64_t left = std::stoll(st[1]); left > 0; left -= static_cast<int64_t>(chunk.size())) {
        (void)kryvane::platform::standardOutput()->write(
            std::string_view(chunk).substr(0, static_cast<size_t>(std::min<int64_t>(left, 4096))));
      }
    } else if (cmd == "touch" && st.size() == 2) {
      std::ofstream(pathOf(st[1]), std::ios::app);
    } else if (cmd == "cat" && st.size() == 3 && st[1] == ">") {
      std::ofstream out(pathOf(st[2]), std::ios::binary);
      copyInput(out);
    } else if (cmd == "read" && st.size() == 2) {
      std::string line;
      std::getline(std::cin, line);
      variables[st[1]] = line;
    } else if (cmd == "start" && st.size() > 1) {
      startChild(st);
    } else if (cmd == "exit") {
      return st.size() > 1 ? std::stoi(st[1]) : 0;
    } else if (cmd == "sleep" && st.size() == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(std::stod(st[1]) * 1000)));
    } else if (std::error_code ec;
               lower(pathOf(st[0]).extension().string()) == ".ps1" && fs::is_regular_file(pathOf(st[0]), ec)) {
      if (int code = runFile(pathOf(st[0])); code != 0) return code;
    } else {
      return notRecognized(st[0]);
    }
  }
  return 0;
}

int runFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return notRecognized(file.string());
  }
  return run(parse(std::string(std::istreambuf_iterator<char>(in), {})));
}

// The inner PowerShell: its options, then -File PATH, or a command made of
// the remaining words.
int inner(const std::vector<std::string>& args) {
  logCall("powershell.exe", args);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string a = lower(args[i]);
    if (a == "-noprofile" || a == "-nologo" || a == "-noninteractive") continue;
    if (a == "-executionpolicy") {
      ++i;
      continue;
    }
    if (a == "-file") {
      if (i + 1 >= args.size()) return 64;
      std::error_code ec;
      if (!fs::is_regular_file(pathOf(args[i + 1]), ec)) {
        say(kryvane::platform::standardError(),
            {"The argument '" + args[i + 1] + "' to the -File parameter does not exist."}, 0);
        return 64;
      }
      return runFile(pathOf(args[i + 1]));
    }
    // A bare argument starts a command: the rest, joined, is read again.
    std::string text;
    for (size_t j = i; j < args.size(); ++j) text += (j > i ? " " : "") + args[j];
    return run(parse(text));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = kryvane::platform::commandLineArguments(argc, argv);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  logCall(args.empty() ? "powershell" : args[0], rest);
  if (rest.size() != 2 || (lower(rest[0]) != "-c" && lower(rest[0]) != "-command")) {
    say(kryvane::platform::standardError(), {"powershell stand-in: expected -c COMMAND"}, 0);
    return 64;
  }
  std::vector<Statement> statements = parse(rest[1]);
  if (statements.empty()) return 0;
  const std::string first = lower(pathOf(statements[0][0]).filename().string());
  if (statements.size() == 1 && (first == "powershell.exe" || first == "powershell")) {
    return inner({statements[0].begin() + 1, statements[0].end()});
  }
  return run(statements);
}
