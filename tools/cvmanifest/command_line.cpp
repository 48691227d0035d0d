/*
 * Runs a cvmanifest command line. The first argument picks the command, and ParseOptions reads the
 * remaining arguments against that command's sets of valued options and flags. The parsed values
 * then go to the routine that carries out the command, and its int result is returned. A parse
 * error goes to UsageError before any command work starts.
 */
#include "tools/cvmanifest/command_line.h"

#include <map>
#include <optional>
#include <set>

#include "tools/cvmanifest/make_manifests.h"
#include "tools/cvmanifest/signing.h"
#include "tools/cvmanifest/usage.h"
#include "tools/cvmanifest/verify_manifest.h"

namespace cv {

namespace {

// An `error` that is not empty means parsing stopped at the first bad argument. `values` and
// `flags` then hold only what came before it.
struct ParsedArgs {
  std::map<std::wstring, std::wstring> values;
  std::set<std::wstring> flags;
  std::wstring error;
};

ParsedArgs ParseOptions(const std::vector<std::wstring>& args, const std::set<std::wstring>& valued,
                        const std::set<std::wstring>& flagged) {
  ParsedArgs p;
  // Starts at 1 because args[0] is the command.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::wstring name = args[i];
    std::optional<std::wstring> value;
    // Only arguments starting with "--" are split at the first '='. "--out=a=b" gives the name
    // "--out" and the value "a=b".
    if (const auto eq = name.find(L'='); name.rfind(L"--", 0) == 0 && eq != std::wstring::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (valued.count(name) != 0) {
      if (!value) {
        if (i + 1 >= args.size()) {
          p.error = name + L" needs a value";
          return p;
        }
        // The next argument is taken as the value even when it starts with "--". "--out --root"
        // sets --out to "--root".
        value = args[++i];
      }
      // A repeated valued option is an error. A repeated flag simply goes into the set again.
      if (p.values.count(name) != 0) {
        p.error = name + L" is given twice";
        return p;
      }
      p.values[name] = *value;
    } else if (flagged.count(name) != 0 && !value) {
      p.flags.insert(name);
    } else {
      p.error = L"unknown argument " + Quoted(args[i]);
      return p;
    }
  }
  return p;
}

// The value given for `name`, if it is given.
std::optional<std::wstring> Given(const ParsedArgs& p, const wchar_t* name) {
  const auto it = p.values.find(name);
  return it == p.values.end() ? std::nullopt : std::optional<std::wstring>(it->second);
}

// The value given for `name`; empty when it is not given.
std::wstring Value(const ParsedArgs& p, const wchar_t* name) {
  const auto it = p.values.find(name);
  return it == p.values.end() ? std::wstring() : it->second;
}

}  // namespace

int RunManifestTool(const std::vector<std::wstring>& args, IToolOutput& out) {
  // Help is checked before any option parsing, so "help" ignores any arguments after it.
  if (args.empty()) return UsageError(out, L"no command given");
  const std::wstring& command = args[0];
  if (command == L"help" || command == L"--help" || command == L"-h") {
    for (const std::wstring& line : UsageText()) out.Line(line);
    return kToolOk;
  }
  if (command == L"make") {
    const ParsedArgs p = ParseOptions(args,
                                      {L"--root", L"--base-url", L"--setup", L"--out", L"--sign-key",
                                       L"--block-map-min", L"--block-size", L"--sub-block-size"},
                                      {L"--no-block-maps"});
    if (!p.error.empty()) return UsageError(out, p.error);
    // The values are passed in the order of the options struct that MakeManifests takes.
    // --no-block-maps is passed as a bool.
    return MakeManifests({Value(p, L"--root"), Value(p, L"--base-url"), Value(p, L"--setup"), Value(p, L"--out"),
                          Value(p, L"--sign-key"), Given(p, L"--block-map-min"), Given(p, L"--block-size"),
                          Given(p, L"--sub-block-size"), p.flags.count(L"--no-block-maps") != 0},
                         out);
  }
  if (command == L"verify") {
    const ParsedArgs p =
        ParseOptions(args, {L"--root", L"--manifest", L"--base-url", L"--pubkey"}, {L"--online"});
    if (!p.error.empty()) return UsageError(out, p.error);
    return VerifyManifest({Value(p, L"--root"), Value(p, L"--manifest"), Value(p, L"--base-url"),
                           p.flags.count(L"--online") != 0, Value(p, L"--pubkey")},
                          out);
  }
  if (command == L"keygen") {
    const ParsedArgs p = ParseOptions(args, {L"--out"}, {});
    if (!p.error.empty()) return UsageError(out, p.error);
    return GenerateKeyFile(Value(p, L"--out"), out);
  }
  if (command == L"sign") {
    const ParsedArgs p = ParseOptions(args, {L"--key", L"--dir"}, {});
    if (!p.error.empty()) return UsageError(out, p.error);
    return SignManifests(Value(p, L"--key"), Value(p, L"--dir"), out);
  }
  return UsageError(out, L"unknown command " + Quoted(command));
}

}  // namespace cv
