// A strict reader of the Value Change Dumps the host writes, for tests: header sections,
// declared variables, and value changes that refer to declared codes in time order.
// Used on the test thread only.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace host::testing {

// Turns a dump's text into maps and a flat change list that tests can compare. readVcd reads
// whitespace-separated words in two phases, declarations up to $enddefinitions and then time
// stamps and values, resolving each code through the names gathered in the first phase. Problems
// do not stop the reading; the first one is kept in error, so check that before trusting the rest.
struct VcdDump {
  std::map<std::string, std::string> sections;          // $date, $version, $comment, $timescale
  std::map<std::string, std::string> codeToName;         // "!" -> "SUPPLY_OUT_1" (scoped names "A.B")
  std::map<std::string, std::string> codeToType;         // wire / integer / real
  std::vector<std::pair<long long, std::pair<std::string, std::string>>> changes;  // time, (name, value)
  std::string error;                                     // empty when the dump is valid
};

inline VcdDump readVcd(const std::string& text) {
  VcdDump d;
  std::istringstream in(text);
  std::vector<std::string> scope;
  std::string word;
  bool definitions = true;
  // -1 means no time stamp has been read yet.
  long long now = -1;
  // Later problems are often consequences of the first, so only that one is kept.
  auto fail = [&](const std::string& e) {
    if (d.error.empty()) d.error = e;
  };
  while (in >> word) {
    if (definitions) {
      if (word == "$date" || word == "$version" || word == "$comment" || word == "$timescale") {
        std::string body, w;
        while (in >> w && w != "$end") body += (body.empty() ? "" : " ") + w;
        d.sections[word] = body;
      } else if (word == "$scope") {
        std::string kind, name, end;
        in >> kind >> name >> end;
        if (end != "$end") fail("bad $scope");
        scope.push_back(name);
      } else if (word == "$upscope") {
        in >> word;
        if (scope.empty()) fail("$upscope without $scope");
        else scope.pop_back();
      } else if (word == "$var") {
        std::string type, width, code, ref, end;
        in >> type >> width >> code >> ref >> end;
        if (end != "$end") fail("bad $var " + ref);
        if (d.codeToName.count(code)) fail("code declared twice: " + code);
        std::string path;
        // Starts at 1 to leave out the outermost scope: PT inside ORVANTE and RUN_TIMER becomes
        // RUN_TIMER.PT.
        for (std::size_t i = 1; i < scope.size(); ++i) path += scope[i] + ".";
        d.codeToName[code] = path + ref;
        d.codeToType[code] = type;
      } else if (word == "$enddefinitions") {
        in >> word;
        if (!scope.empty()) fail("unclosed $scope");
        definitions = false;
      } else {
        fail("unexpected in header: " + word);
      }
      continue;
    }
    if (word[0] == '#') {
      long long t = std::stoll(word.substr(1));
      // An equal stamp is accepted; only a smaller one is an error.
      if (t < now) fail("time goes backwards at " + word);
      now = t;
    } else if (word == "$dumpvars" || word == "$end") {
    } else if (word[0] == '0' || word[0] == '1' || word[0] == 'x' || word[0] == 'z') {
      // A scalar has its value and code in one word: "1!" sets code "!" to 1.
      std::string code = word.substr(1);
      if (!d.codeToName.count(code)) fail("undeclared code " + code);
      if (now < 0) fail("value before the first time stamp");
      d.changes.push_back({now, {d.codeToName[code], word.substr(0, 1)}});
    } else if (word[0] == 'b' || word[0] == 'r') {
      // A vector or real has its code in the next word, as in "b101 !", and the stored value keeps
      // its b or r prefix.
      std::string code;
      in >> code;
      if (!d.codeToName.count(code)) fail("undeclared code " + code);
      // The search starts at 1 to pass over the b itself.
      if (word[0] == 'b' && word.find_first_not_of("01xz", 1) != std::string::npos) fail("bad vector " + word);
      d.changes.push_back({now, {d.codeToName[code], word}});
    } else {
      fail("unexpected: " + word);
    }
  }
  // Catches empty text and a dump cut off within its header.
  if (definitions) fail("no $enddefinitions");
  return d;
}

}  // namespace host::testing
