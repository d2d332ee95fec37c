// The text of "user.dat" as the users pages rewrite it: one line per user
// and DN pattern, "name:password:pattern:rights" ended by CR LF.
//
// Names compare without regard to case, as the users load compares them, so
// a save can never leave a second spelling of a user behind its first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::web {

// The rights of one row of the users form.
struct UserRightsRow {
  std::string dn;
  bool all = false;
  bool search = false;
  bool modify = false;
  bool add = false;
  bool del = false;
  bool modrn = false;
  bool extended = false;
  std::string hidden;  // decimal hidden level, "" for none
};

// ",ADMIN", ",ALL", ",SEARCH", ",MODIFY" (or ",ADD" and ",DEL"), ",MODRN",
// ",EXTENDED", ",HIDDEN<n>" as chosen; "" for none.
std::string user_rights_field(bool admin, const UserRightsRow& row);

// "name:password:pattern:rights" (no line end); the rights field begins
// with its comma, or is empty so that the line ends with ":".
std::string user_file_line(std::string_view name, std::string_view password, std::string_view pattern,
                           std::string_view rights);

// The password field of the first line of `name`, or nullopt when the file
// has no line of that name.
std::optional<std::string> user_stored_password(std::string_view text, std::string_view name);
// The name of the first line whose name equals `name` without case.
std::optional<std::string> user_stored_name(std::string_view text, std::string_view name);

// The first line of `name` replaced by `lines` (each written with CR LF),
// its later lines dropped; `lines` appended when the file has none. Comment
// and empty lines, and lines without ":", are copied.
std::string users_file_with(std::string_view text, std::string_view name, const std::vector<std::string>& lines);
// Every line of `name` dropped.
std::string users_file_without(std::string_view text, std::string_view name);

}  // namespace kestrune::web
