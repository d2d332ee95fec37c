// The texts of the two raw editors: the whole settings file and the whole
// "user.dat" as a page shows them and as a save takes them back.
//
// The one idea: a secret never reaches the page. Each secret value (a
// password setting, a password field of "user.dat") is shown as the mask,
// and a save puts the stored value back wherever the mask still stands, so
// a text saved unchanged gives the file back byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::web {

inline constexpr std::string_view kSecretMask = "(secret kept)";

// The settings text with the value of every secret setting masked.
std::string masked_settings_text(std::string_view text);
// The submitted settings text with each masked setting replaced by the
// stored unit of the same name (the n-th masked "x" takes the n-th "x" of
// the stored file). False (`error` set) when a mask has no stored value.
bool unmasked_settings_text(std::string_view submitted, std::string_view stored, std::string& out,
                            std::string& error);

// "user.dat" with every non-empty password field masked.
std::string masked_users_text(std::string_view text);
// The submitted users text with each masked password replaced by the
// password of the stored line of the same name and rank.
bool unmasked_users_text(std::string_view submitted, std::string_view stored, std::string& out, std::string& error);

// Browsers send a text area's lines ended by CR LF: each line gets back the
// end its text had in the stored file, a new line the end most lines have.
std::string line_ends_like(std::string_view submitted, std::string_view stored);

}  // namespace kestrune::web
