// The replication settings page; see replicate_setup.h.
#include "web/admin/replicate_setup.h"

#include <array>
#include <cstdio>

#include "foundation/file_utils.h"
#include "foundation/ini_store.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "web/admin/commands.h"

namespace kestrune::web {
namespace {

constexpr std::array<std::string_view, 8> kPartnerNames = {"main", "back", "rep1", "rep2",
                                                           "rep3", "rep4", "rep5", "rep6"};
constexpr int kReplicateInLines = 39;
constexpr std::string_view kDefaultAllow = "127.0.0.1,10.0.0.*,192.168.1.*,192.168.0.*";
// Proposed on a server without the file. No password is proposed: without
// one the mirror login refuses every partner, so nothing replicates by
// accident with a guessable secret.
constexpr std::string_view kDefaultUsername = "mirror";

// A form value as one line's worth of text.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string form(const VariableSet& variables, std::string_view name) {
  return one_line(variables.get(name).value_or(""));
}

// An empty field counts as absent: a blank value would only hide the default.
bool present(const VariableSet& variables, std::string_view name) {
  const auto value = variables.get(name);
  return value.has_value() && !value->empty();
}

class Writer {
 public:
  void line(std::string_view text) {
    out_ += text;
    out_ += "\r\n";
  }
  // "<key> <value>" when the form has the variable, else the commented line.
  void value_or_comment(const VariableSet& variables, std::string_view key, std::string_view comment) {
    if (present(variables, key)) {
      line(std::string(key) + " " + form(variables, key));
    } else {
      line(comment);
    }
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

void write_through_lines(Writer& w, const VariableSet& v, const ReplicateSecrets& kept) {
  std::string password = form(v, "replicate_mgr_pass");
  if (password.empty()) password = kept.manager_password;
  const bool on = v.is_true("replicate_write_through") == 1 && present(v, "replicate_mgr_dn") && !password.empty() &&
                  present(v, "replicate_main_ip");
  static constexpr std::array<std::string_view, 4> kOperations = {"add", "modify", "delete", "modrn"};
  if (!on) {
    for (std::string_view op : kOperations) {
      w.line("# shell main \"*\" \"" + std::string(op) + "=127.0.0.1:389 manager_dn manager_password\" LDAP,PROCESS");
    }
    return;
  }
  w.line("replicate_write_through true");
  std::string target = form(v, "replicate_main_ip");
  const std::string backup = form(v, "replicate_backup_ip");
  if (present(v, "replicate_backup_ip") && !backup.empty()) target += "/" + backup;
  for (std::string_view op : kOperations) {
    w.line("shell main \"*\" \"" + std::string(op) + "=" + target + " " + form(v, "replicate_mgr_dn") + " " + password +
           "\" LDAP,PROCESS");
  }
}

// The words of a settings value, double quotes grouping blanks.
std::vector<std::string> words_of(std::string_view value) {
  std::vector<std::string> words;
  foundation::TokenCursor cursor(value);
  while (auto word = foundation::split_quoted(cursor, " \t")) words.emplace_back(*word);
  return words;
}

void set_from(VariableSet& variables, const foundation::IniStore& file, std::string_view name) {
  if (auto value = file.get(name)) variables.set(name, *value);
}

}  // namespace

std::string replicate_ini_text(const VariableSet& v, const std::string& work_area, std::string_view manual,
                               const ReplicateSecrets& kept) {
  Writer w;
  w.line("# Warning this file is written by Kestrune v2.0e (build 3)");
  w.line("# Do not modify this file directly");
  w.line("# ");
  w.line("");
  w.line("# ----------------------------------------------------------------------------------");
  w.line("# Replicate Settings");
  w.line("# ------------------");
  w.line("");
  w.line("# See manual");
  w.line("#       " + std::string(manual.empty() ? std::string_view("README.md of the Kestrune distribution") : manual));
  w.line("#       --> Administration Issues");
  w.line("#           ---> Backup and Mirroring");
  w.line("#");
  w.line("# Layout:   replicate uniquename match_wild_dn ldap_server");
  w.line("#");
  w.line("#           replicate_in match_wild_dn");
  w.line("#");
  w.line("#\tldap_server: Must point to a 'replicate' module if not this will not replicate the data.");
  w.line("#");
  w.line("#  WARNING: The 'dn/pass' cannot match any other replicate 'dn/pass'.");
  w.line("#           The 'uniquename' MUST be unique with in this LDAPSever");
  w.line("");
  if (!form(v, "replicate_tag").empty()) {
    w.line("module replicate all 6630 3600 10 rep " + form(v, "replicate_ip"));
    w.line("replicate_tag " + form(v, "replicate_tag"));
  } else {
    w.line("# module replicate all 6630 3600 10 rep " + std::string(kDefaultAllow));
    w.line("# replicate_tag main");
  }
  w.value_or_comment(v, "replicate_base_directory", "# replicate_base_directory " +
                                                         foundation::path_join(work_area, "replicate"));
  const std::string log_directory = foundation::path_join(work_area, "log");
  w.line((v.is_true("log_replicate") == 1 ? "log_replicate " : "# log_replicate ") + log_directory);
  w.value_or_comment(v, "replicate_username", "# replicate_username " + std::string(kDefaultUsername));
  std::string password = form(v, "replicate_password");
  if (password.empty()) password = kept.password;
  w.line(password.empty() ? "# replicate_password a_long_shared_secret" : "replicate_password " + password);
  w.line("");
  w.line("#");
  w.line("# Timing:");
  w.line("#");
  w.line("");
  w.value_or_comment(v, "replicate_min_send", "# replicate_min_send 10");
  w.value_or_comment(v, "replicate_max_check", "# replicate_max_check 300");
  // The mirror reads the checksum interval under this one key.
  if (present(v, "replicate_crc_time")) {
    w.line("replicate_crc_check " + form(v, "replicate_crc_time"));
  } else {
    w.line("# replicate_crc_check 300");
  }
  w.line("");
  w.line("#");
  w.line("# Replicating Database To:");
  w.line("#");
  w.line("");
  for (std::string_view name : kPartnerNames) {
    const std::string server = form(v, "rep_" + std::string(name) + "_ip");
    const std::string dn = form(v, "rep_" + std::string(name) + "_dn");
    if (!server.empty() && !dn.empty()) {
      w.line("replicate " + std::string(name) + " \"" + dn + "\" " + server);
    } else {
      w.line("# replicate " + std::string(name) + " \"*\" 127.0.0.1:6630");
    }
  }
  w.line("");
  w.line("#");
  w.line("# Allowed DN's to add to database");
  w.line("#");
  w.line("");
  for (int n = 1; n <= kReplicateInLines; ++n) {
    const std::string dn = form(v, "rep_dn_" + std::to_string(n));
    if (!dn.empty()) w.line("replicate_in \"" + dn + "\"");
  }
  w.line("");
  w.line("#");
  w.line("# Write Thought settings");
  w.line("#");
  w.line("");
  write_through_lines(w, v, kept);
  return w.take();
}

ReplicateSecrets load_replicate_setup(VariableSet& v, const std::string& work_area) {
  ReplicateSecrets secrets;
  foundation::IniStore file;
  // The known settings' slots, without their defaults: only what the file
  // says reaches the form.
  file.load_table(false);
  if (!file.load_file(work_area, kReplicateFile, "vhost")) {
    v.set("replicate_base_directory", foundation::path_join(work_area, "replicate"));
    v.set("replicate_ip", kDefaultAllow);
    v.set("replicate_username", kDefaultUsername);
    v.set("replicate_min_send", "10");
    v.set("replicate_max_check", "300");
    v.set("replicate_crc_time", "3600");
    v.set("rep_dn_1", "*");
    for (std::string_view name : kPartnerNames) v.set("rep_" + std::string(name) + "_dn", "*");
    v.set("replicate_mgr_dn", "manager");
    return secrets;
  }
  const std::vector<std::string> modules = file.values("module");
  const std::vector<std::string> module_words = modules.empty() ? std::vector<std::string>{} : words_of(modules.front());
  // "replicate all 6630 3600 10 rep <allow>": the seventh word.
  v.set("replicate_ip", module_words.size() > 6 ? module_words[6] : "");
  for (std::string_view name : {"replicate_tag", "replicate_base_directory", "log_replicate", "replicate_username",
                                "replicate_min_send", "replicate_max_check"}) {
    set_from(v, file, name);
  }
  if (auto interval = file.get("replicate_crc_check")) v.set("replicate_crc_time", *interval);
  secrets.password = file.get_or("replicate_password", "");
  for (std::string_view name : kPartnerNames) v.set("rep_" + std::string(name) + "_dn", "*");
  for (const std::string& line : file.values("replicate")) {
    const std::vector<std::string> words = words_of(line);
    if (words.size() < 3) continue;
    v.set("rep_" + words[0] + "_ip", words[2]);
    v.set("rep_" + words[0] + "_dn", words[1]);
  }
  int n = 0;
  for (const std::string& line : file.values("replicate_in")) {
    const std::vector<std::string> words = words_of(line);
    if (!words.empty() && n < kReplicateInLines) v.set("rep_dn_" + std::to_string(++n), words[0]);
  }
  v.set("replicate_mgr_dn", "manager");
  if (file.get_bool("replicate_write_through") == 1) {
    v.set("replicate_write_through", "true");
    const std::vector<std::string> shells = file.values("shell");
    const std::vector<std::string> words = shells.empty() ? std::vector<std::string>{} : words_of(shells.front());
    if (words.size() > 2) {
      const std::size_t equals = words[2].find('=');
      const std::vector<std::string> parts = words_of(equals == std::string::npos ? "" : words[2].substr(equals + 1));
      if (!parts.empty()) {
        const std::size_t slash = parts[0].find('/');
        v.set("replicate_main_ip", parts[0].substr(0, slash));
        if (slash != std::string::npos) v.set("replicate_backup_ip", parts[0].substr(slash + 1));
      }
      if (parts.size() > 1) v.set("replicate_mgr_dn", parts[1]);
      if (parts.size() > 2) secrets.manager_password = parts[2];
    }
  }
  return secrets;
}

std::string cmd_rep_setup(AdminRequest& request, int) {
  load_replicate_setup(request.variables, request.site.work_area);
  return prefix_replacement(request.site, "admin/rep_setup.tpl");
}

std::string cmd_rep_setup_save(AdminRequest& request, int level) {
  // The secrets of the file as it is, for the fields the form left empty;
  // the page's own variables are read from the form, not from this load.
  VariableSet scratch;
  const ReplicateSecrets kept = load_replicate_setup(scratch, request.site.work_area);
  const std::string path = foundation::path_join(request.site.work_area, kReplicateFile);
  std::string error;
  const std::string text = replicate_ini_text(request.variables, request.site.work_area, request.site.manual, kept);
  if (foundation::safe_write_file_with_mode(path, text, 0600u, &error)) {
    foundation::log_info("HTTP:%s: Replication settings written to '%s'", request.identity.c_str(), path.c_str());
    request.variables.set("msg", "Replication settings saved: they take effect at the next reload");
  } else {
    foundation::log_error("HTTP:%s: Cannot write '%s': %s", request.identity.c_str(), path.c_str(), error.c_str());
    request.variables.set("error", "Sorry the replication settings could not be written");
  }
  // The page shows the file as it now stands (or the old one on failure);
  // the form's own values go, the secrets never come back.
  for (std::string_view name : {"replicate_password", "replicate_mgr_pass"}) request.variables.remove_exact(name);
  return cmd_rep_setup(request, level);
}

}  // namespace kestrune::web
