// The save step the settings pages share: rewrite the settings file under
// its lock, then show the page again from the file as written, with the
// result (or the refusal) on it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "web/admin/admin_request.h"
#include "web/admin/keyed_rewrite.h"
#include "web/admin/setup_files.h"

namespace kestrune::web {

// "admin/<page>" through the prefix replacement.
std::string setup_template(const AdminRequest& request, std::string_view page);

// What a saved change means for the running server.
enum class SaveEffect {
  kFilesOnly,     // read at the next start like every setting
  kOffersReload,  // listeners and limits: the page offers the reload
};

using ShowPage = std::function<std::string(AdminRequest&, int)>;

// Rewrites the settings file with `change`; then sets `msg` (or `error`)
// and shows the page through `show`. A file that cannot be read or written
// shows "error/error.tpl"; a refused value shows the page with the error.
std::string save_settings_text(AdminRequest& request, const TextChange& change, SaveEffect effect,
                               const ShowPage& show, int level);
// The keyed rewrite of `groups`.
std::string save_settings_groups(AdminRequest& request, std::vector<KeyedGroup> groups, SaveEffect effect,
                                 const ShowPage& show, int level);

}  // namespace kestrune::web
