/*
 * Turns a CLI11 command tree into a bash completion script. A recursive walk fills four maps keyed
 * by the command path as typed: subcommands, options, options that take a value, and the kind of
 * name the arguments are. The maps are printed as bash associative arrays, followed by fixed shell
 * functions that rebuild the same path from the words on the line and look it up. Names of
 * containers, images and networks are not stored in the script: it runs hullbayctl again at
 * completion time to list them.
 */
#include "cmd/hullbayctl/completion.h"

#include <CLI/CLI.hpp>
#include <map>
#include <set>
#include <vector>

namespace hullbay::hullbayctl {
namespace completion_detail {

// Commands whose arguments are containers or images.
const std::map<std::string, std::string>& namedArguments() {
  // The values are kinds that _hullbayctl_list in the script switches on, so a new kind needs a
  // case there too.
  static const std::map<std::string, std::string> m = {
      {"attach", "containers"}, {"exec", "containers"},   {"inspect", "containers"}, {"kill", "containers"},
      {"logs", "containers"},   {"pause", "containers"},  {"restart", "containers"}, {"rm", "containers"},
      {"start", "containers"},  {"stats", "containers"},  {"stop", "containers"},    {"top", "containers"},
      {"unpause", "containers"}, {"wait", "containers"},  {"create", "images"},      {"export", "containers"},
      {"push", "images"},       {"rmi", "images"},        {"run", "images"},         {"save", "images"},        {"tag", "images"},
      {"images rm", "images"},  {"images inspect", "images"}, {"images remove", "images"},
      {"rename", "containers"}, {"port", "containers"},
      {"network rm", "networks"}, {"network remove", "networks"}, {"network inspect", "networks"},
  };
  return m;
}

// Keys are typed paths such as "hullbayctl images rm". Values are words joined by single spaces,
// except in names, which holds one kind per path.
struct Tables {
  std::map<std::string, std::string> cmds, opts, vals, names;
};

// The script pads a list with a space on both sides before searching it, so that "--name" is not
// found inside "--namespace"; the single separator here makes that work.
void add(std::string& list, const std::string& w) { list += (list.empty() ? "" : " ") + w; }

// `canonical` is the path of names below the program (for namedArguments),
// `path` the path as typed (names or aliases).
void walk(const CLI::App& app, const std::string& path, const std::string& canonical, Tables& t) {
  std::string& opts = t.opts[path];
  std::string& vals = t.vals[path];
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_positional() || o->get_group().empty()) continue;  // hidden
    std::vector<std::string> names;
    for (const auto& s : o->get_snames()) names.push_back("-" + s);
    for (const auto& l : o->get_lnames()) names.push_back("--" + l);
    for (const auto& n : names) {
      add(opts, n);
      // The script skips the word after an option listed in vals. A plain flag expects no value
      // and must stay out, or the command name typed after it would be swallowed.
      if (o->get_expected_max() > 0) add(vals, n);  // takes a value
    }
  }
  // A verb under its noun ("container rm", "images tag") takes what the
  // verb takes.
  auto it = namedArguments().find(canonical);
  // The full path is tried first because the bare verb can mean something else: "images rm" has
  // its own entry (images), while "rm" alone gives containers. "container rm" has none, so it
  // falls back to "rm".
  if (it == namedArguments().end() && (canonical.starts_with("container ") || canonical.starts_with("images "))) {
    it = namedArguments().find(canonical.substr(canonical.find(' ') + 1));
  }
  if (it != namedArguments().end()) t.names[path] = it->second;
  // This reference is used again after the recursion has added entries to t.cmds. That works
  // because std::map does not move its elements on insertion.
  std::string& cmds = t.cmds[path];
  // A command of the empty group is hidden: hullbayctl's own use.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); })) {
    std::vector<std::string> names{sub->get_name()};
    for (const auto& a : sub->get_aliases()) names.push_back(a);
    std::string sub_canonical = canonical.empty() ? sub->get_name() : canonical + " " + sub->get_name();
    // Maps the singular noun to the spelling namedArguments uses: "image rm" loses its first 6
    // characters and becomes "images rm".
    if (sub_canonical.starts_with("image ")) sub_canonical = "images " + sub_canonical.substr(6);
    // Each alias gets its own copy of the subtree under its own path, since the script looks up
    // the words exactly as typed. The canonical path is the same for all of them, so an alias
    // completes the same kind of names.
    for (const auto& n : names) {
      add(cmds, n);
      walk(*sub, path + " " + n, sub_canonical, t);
    }
  }
}

std::string table(const char* name, const std::map<std::string, std::string>& m) {
  std::string out = std::string("declare -gA ") + name + "=(\n";
  for (const auto& [k, v] : m) {
    // A missing key expands to nothing in bash, just as an empty value would, so leaving it out
    // loses nothing.
    if (v.empty()) continue;
    out += "  [\"" + k + "\"]=\"" + v + "\"\n";
  }
  return out + ")\n";
}

}  // namespace completion_detail

// The script is a snapshot of the tree, so every command and option must be registered on root
// before this is called.
std::string BashCompletion(const CLI::App& root) {
  using namespace completion_detail;
  Tables t;
  // Keys are the command path after the program's name ("hullbayctl
  // images rm"): bash has no empty key.
  walk(root, "hullbayctl", "", t);
  std::string out = "# bash completion for hullbayctl: eval \"$(hullbayctl completion bash)\"\n";
  // The array names here must match those the shell functions below read.
  out += table("_hullbayctl_cmds", t.cmds);
  out += table("_hullbayctl_opts", t.opts);
  out += table("_hullbayctl_vals", t.vals);
  out += table("_hullbayctl_names", t.names);
  // In the script, path starts at "hullbayctl" and grows only by words listed as subcommands of
  // the path so far. For "hullbayctl --address S images rm a", S is skipped as a value, path
  // becomes "hullbayctl images rm", and image names beginning with "a" are offered.
  out += R"SH(
# The names of containers (and their short IDs) or images, asked of the daemon with the address
# and namespace given on the line so far.
_hullbayctl_list() {
  local args=() addr="" ns="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${COMP_WORDS[i]}" in
      --address) addr="${COMP_WORDS[i + 1]}"; ((i++)) ;;
      -n | --namespace) ns="${COMP_WORDS[i + 1]}"; ((i++)) ;;
      --address=*) addr="${COMP_WORDS[i]#*=}" ;;
      --namespace=*) ns="${COMP_WORDS[i]#*=}" ;;
    esac
  done
  [[ -n "$addr" ]] && args+=(--address "$addr")
  [[ -n "$ns" ]] && args+=(--namespace "$ns")
  case "$1" in
    containers) "${COMP_WORDS[0]}" "${args[@]}" ps -a --format '{{.Names}}' 2>/dev/null
      "${COMP_WORDS[0]}" "${args[@]}" ps -a -q 2>/dev/null ;;
    images) "${COMP_WORDS[0]}" "${args[@]}" images --names 2>/dev/null ;;
    networks) "${COMP_WORDS[0]}" "${args[@]}" network ls -q 2>/dev/null ;;
    modes+networks) printf '%s\n' bridge none host; _hullbayctl_list networks ;;
  esac
}

# Offers each name read (one a line) that the word so far begins, quoted
# for the line. The daemon's names are anyone's to choose: never given to
# compgen -W, which expands them ($(...), backquotes, variables), nor split
# on blanks. Each is matched as text.
_hullbayctl_offer() {
  local name quoted
  while IFS= read -r name; do
    [[ -z "$name" ]] && continue
    printf -v quoted '%q' "$name"
    if [[ "$name" == "$cur"* || "$quoted" == "$cur"* ]]; then
      COMPREPLY+=("$quoted")
    fi
  done
}

_hullbayctl() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev="" path="hullbayctl" i w p j=$COMP_CWORD
  # ':' is a word break to bash: "127.0.0.1:5000/x" comes as the words
  # "127.0.0.1" ":" "5000/x". The word under the cursor is put together
  # again from the pieces that touch on the line.
  local line="${COMP_LINE:0:COMP_POINT}"
  while ((j > 1)); do
    p="${COMP_WORDS[j - 1]}"
    [[ "$p" == ":" || "$cur" == :* ]] || break
    [[ "$line" == *"$p$cur" ]] || break
    cur="$p$cur"
    ((j--))
  done
  ((j > 0)) && prev="${COMP_WORDS[j - 1]}"
  for ((i = 1; i < j; i++)); do
    w="${COMP_WORDS[i]}"
    if [[ " ${_hullbayctl_vals[$path]} ${_hullbayctl_vals[hullbayctl]} " == *" $w "* ]]; then
      ((i++))
      continue
    fi
    [[ "$w" == -* ]] && continue
    if [[ " ${_hullbayctl_cmds[$path]} " == *" $w "* ]]; then
      path="$path $w"
    fi
  done
  COMPREPLY=()
  if [[ "$prev" == --net || "$prev" == --network ]]; then
    _hullbayctl_offer < <(_hullbayctl_list modes+networks)
  elif [[ -n "$prev" && " ${_hullbayctl_vals[$path]} ${_hullbayctl_vals[hullbayctl]} " == *" $prev "* ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
  elif [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "${_hullbayctl_opts[$path]}" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "${_hullbayctl_cmds[$path]}" -- "$cur"))
    if [[ -n "${_hullbayctl_names[$path]}" ]]; then
      _hullbayctl_offer < <(_hullbayctl_list "${_hullbayctl_names[$path]}")
    fi
  fi
  # bash replaces only the piece after the word's last ':': each candidate
  # loses what comes before it.
  if [[ "$cur" == *:* && "$COMP_WORDBREAKS" == *:* ]]; then
    local colon="${cur%"${cur##*:}"}" k
    for k in "${!COMPREPLY[@]}"; do
      COMPREPLY[k]="${COMPREPLY[k]#"$colon"}"
    done
  fi
}
complete -F _hullbayctl hullbayctl
)SH";
  return out;
}

}  // namespace hullbay::hullbayctl
