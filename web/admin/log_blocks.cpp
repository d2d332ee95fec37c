// The log viewers: the main log and the checksum and replication logs of
// one replication partner.
//
// Every byte shown is HTML-escaped: log lines carry request paths, DNs and
// values that any client chose, and a page that copied them unchanged would
// run a client's markup in the administrator's browser. The partner logs
// are found by a configured partner tag only; a form value never becomes
// part of a path.
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "replication/mirror.h"
#include "web/admin/status_blocks.h"
#include "web/http/http_settings.h"
#include "web/template/escapes.h"
#include "web/template/template_engine.h"
#include "web/template/variable_set.h"

namespace kestrune::web {
namespace {

constexpr std::size_t kPiece = 1023;

// Copies `path` into the page, escaped; false when it cannot be opened.
bool write_file_escaped(TemplateEngine& engine, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char piece[kPiece];
  std::size_t got = 0;
  while ((got = std::fread(piece, 1, sizeof piece, file)) > 0) {
    engine.write(html_escape(std::string_view(piece, got), false));
  }
  std::fclose(file);
  return true;
}

std::string main_log_path() {
  std::shared_ptr<foundation::LogFile> log = foundation::log_current();
  return log ? log->path() : std::string();
}

// The partner logs live where the mirror writes them (`log_replicate`),
// else in the web log directory.
std::string partner_log_directory(const replication::Mirror& mirror) {
  if (!mirror.settings.log_replicate.empty()) return mirror.settings.log_replicate;
  std::shared_ptr<const HttpSettings> settings = http_settings();
  return settings ? settings->log_path : std::string();
}

// The configured partner whose tag the variable `tagname` names, or "".
std::string configured_tag(const replication::Mirror& mirror, const VariableSet& variables) {
  const std::string asked(variables.get("tagname").value_or(""));
  for (const replication::MirrorPartner& partner : mirror.settings.partners) {
    if (partner.tag == asked) return partner.tag;
  }
  return {};
}

void partner_log(TemplateEngine& engine, const VariableSet& variables, const char* kind) {
  std::shared_ptr<replication::Mirror> mirror = replication::mirror_current();
  if (!mirror) return;
  const std::string directory = partner_log_directory(*mirror);
  if (directory.empty()) return;
  const std::string tag = configured_tag(*mirror, variables);
  if (!tag.empty() && write_file_escaped(engine, foundation::path_join(directory, std::string(kind) + "-" + tag + ".log"))) {
    return;
  }
  write_file_escaped(engine, foundation::path_join(directory, std::string(kind) + ".log"));
}

}  // namespace

void display_log(TemplateEngine& engine, VariableSet&, const BlockCall&) {
  const std::string path = main_log_path();
  if (path.empty()) {
    engine.write("No 'kestrune.log' setup");
    return;
  }
  if (!write_file_escaped(engine, path)) engine.write(html_escape("Failed to open logfile '" + path + "'", false));
}

void crc_log(TemplateEngine& engine, VariableSet& variables, const BlockCall&) { partner_log(engine, variables, "crc"); }
void rep_log(TemplateEngine& engine, VariableSet& variables, const BlockCall&) { partner_log(engine, variables, "rep"); }

}  // namespace kestrune::web
